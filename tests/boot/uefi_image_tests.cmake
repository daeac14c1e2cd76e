# The whole image started by UEFI firmware (OVMF x64) at its PE entry, to
# the sample kernel, in the three ways that firmware starts it:
#   - the UEFI shell runs it from the boot volume as an EFI application
#     (startup.nsh) with a command line that names two initial RAM disk
#     files, one in a directory and with a leading "/";
#   - the firmware's boot manager runs it as the removable-media boot file
#     \EFI\BOOT\BOOTX64.EFI, with no load options at all;
#   - OVMF's own loader, given QEMU's -kernel, -append and -initrd.
# Each boot checks what the EFI stub handed over (the check set firmware64
# and the kernel's own firmware checks: firmware_info, the address ranges
# against the final memory map, e801, the record's and the files' places),
# the frame buffer that OVMF's graphics output describes, the record's
# header as the image path builds it, the command line and the initial RAM
# disk byte for byte (FNV-1a of the files back to back). One boot also
# carries a network card with a known option ROM, whose record must reach
# the kernel; so does a boot on 32-bit firmware (OVMF ia32, the 32-bit
# hand-over), with the frame buffer. A named file that is missing ends in
# the stub's messages on the firmware console and a halt, with the firmware
# still there.
if(NOT TARGET boot_image OR NOT TARGET protected_mode_image OR NOT TARGET efi_stub_target)
    message(WARNING "UEFI image-path boot tests: not registered (no boot image with the EFI stub)")
    return()
endif()

get_target_property(uefi_image boot_image TOVAK_BOOT_IMAGE_FILE)
get_target_property(uefi_layout protected_mode_image TOVAK_IMAGE_LAYOUT)
get_target_property(uefi_elf protected_mode_image TOVAK_IMAGE_ELF)

# The record's header on the image path: the image's bytes from 0x200 on,
# the first header bytes not copied (0), the four fields the stub sets, and
# the loader fields of the boot.
set(uefi_header_fields
    setup_sector_count image_paragraphs legacy_ramdisk_word root_device root_read_only
    video_mode_request loader_id command_line_address initrd_address initrd_size
    entry32_address preferred_address setup_data)
string(REPLACE ";" "', '" uefi_header_fields "'${uefi_header_fields}'")
set(uefi_common
    --layout ${uefi_layout} --symbols ${uefi_elf} --image ${uefi_image}
    --expect-exit pass --check-set firmware64 --check-set frame-buffer
    --expect-field loader_id=0x21
    --check "k.e801_memory_kib == 32768 and k.fw_signature == 'EL64'"
    # setup_sector_count, image_paragraphs, legacy_ramdisk_word, root_device
    # stay 0; root_read_only 1, video_mode_request 0xFFFF, boot_signature
    # 0xAA55 (offsets in the header from 0x1F1).
    --check "(le(hexbytes(k.header_bytes), 0, 1), le(hexbytes(k.header_bytes), 3, 6),
              le(hexbytes(k.header_bytes), 11, 2)) == (0, 0, 0)"
    --check "le(hexbytes(k.header_bytes), 0x1F2 - 0x1F1, 2) == 1"
    --check "le(hexbytes(k.header_bytes), 0x1FA - 0x1F1, 2) == 0xFFFF"
    --check "le(hexbytes(k.header_bytes), 0x1FE - 0x1F1, 2) == 0xAA55")
set(uefi_image_header
    --check "set(header_changes(k, image)) <= {${uefi_header_fields}}")

# The shell counts 5 s down before it runs startup.nsh; any key but ESC
# ends the wait.
set(uefi_shell_key --sendkey "serial:any other key to continue" spc)

set(uefi_decompressor_serial
    --expect-serial "early console in decompress_kernel\\r\\n\\r\\nDecompressing Tovak... Parsing ELF... done.\\r\\nBooting the kernel.\\r\\n"
    --expect-serial "tovak-kernel: report=begin")

# (a) From the UEFI shell: the shell passes what was typed, the program's
# name first, as the load options.
set(uefi_shell_line
    "tovak.efi earlyprintk=serial,ttyS0,115200 initrd=/initrd/first.img tovak.check=shell initrd=second.img")
tovak_boot_test(NAME uefi_shell_two_initrd_files FIRMWARE uefi64 TIMEOUT 120 LABELS uefi
    ARGS ${uefi_common} ${uefi_image_header} ${uefi_decompressor_serial}
         --fat-file ${uefi_image}=tovak.efi
         --fat-pattern initrd/first.img=0x12345 --fat-pattern second.img=0x3001
         --fat-text "startup.nsh=fs0:\\r\\n${uefi_shell_line}\\r\\n" ${uefi_shell_key}
         --expect-field "command_line=\"${uefi_shell_line}\""
         --check "k.initrd_size == len(fat_file('initrd/first.img')) + len(fat_file('second.img'))"
         --check "k.initrd_sum == fnv1a(fat_file('initrd/first.img') + fat_file('second.img'))"
         --check "k.initrd_address % 4096 == 0 and k.initrd_address_high == 0 and k.initrd_size_high == 0"
         --check "k.initrd_address + k.initrd_size <= le(hexbytes(k.header_bytes), 0x22C - 0x1F1, 4) + 1")

# (b) The removable-media boot file, with a network card whose option ROM
# is a known file: no load options, so an empty command line and no initial
# RAM disk; the card's ROM record on the chain, at the card's PCI address.
# The ROM file comes with QEMU (package ipxe-qemu, a dependency of
# qemu-system-x86).
set(uefi_rom /usr/lib/ipxe/qemu/efi-e1000.rom)
set(uefi_rom_device e1000,romfile=${uefi_rom},addr=0x6)
set(uefi_rom_checks
    --qemu-arg=-device --qemu-arg=${uefi_rom_device}
    --check "pci_rom(k, *rom_ids('${uefi_rom}')) is not None"
    --check "(pci_rom(k, *rom_ids('${uefi_rom}')).segment, pci_rom(k, *rom_ids('${uefi_rom}')).bus,
              pci_rom(k, *rom_ids('${uefi_rom}')).slot, pci_rom(k, *rom_ids('${uefi_rom}')).function) == (0, 0, 6, 0)"
    # The whole ROM image that the file holds, byte for byte.
    --check "pci_rom(k, *rom_ids('${uefi_rom}')).length == len(rom_file('${uefi_rom}'))"
    --check "pci_rom(k, *rom_ids('${uefi_rom}')).head == rom_file('${uefi_rom}')[:64]"
    --check "pci_rom(k, *rom_ids('${uefi_rom}')).sum == fnv1a(rom_file('${uefi_rom}'))"
    --check "k.setup_data != 0")
tovak_boot_test(NAME uefi_removable_media FIRMWARE uefi64 TIMEOUT 120 LABELS uefi
    ARGS ${uefi_common} ${uefi_image_header}
         --fat-file ${uefi_image}=EFI/BOOT/BOOTX64.EFI
         ${uefi_rom_checks}
         --expect-field "command_line=\"\""
         --expect-field initrd_size=0 --expect-field initrd_address=0 --expect-field initrd_sum=none
         --forbid-serial "Decompressing")

# (c) OVMF's own loader: the load options are -append's text and, with
# -initrd, " initrd=initrd" that names the file it serves. The loaded image
# already holds the loader fields that QEMU wrote into its header.
set(uefi_kernel_line "earlyprintk=serial,ttyS0,115200 tovak.check=ovmf-loader")
tovak_boot_test(NAME uefi_ovmf_loader FIRMWARE uefi64 TIMEOUT 120 LABELS uefi
    ARGS ${uefi_common} ${uefi_decompressor_serial}
         --kernel ${uefi_image} --append "${uefi_kernel_line}" --make-initrd 0x2345F
         --expect-field "command_line=\"${uefi_kernel_line} initrd=initrd\""
         --check "k.initrd_size == initrd.size and k.initrd_sum == initrd.sum")

# 32-bit firmware (OVMF ia32) through its loader and the 32-bit hand-over
# entry: the same frame buffer and option ROM record, read by the stub
# through the firmware's 32-bit protocol layouts, and the kernel's checks
# of what the firmware handed over (EL32).
tovak_boot_test(NAME uefi32_frame_buffer_and_option_rom FIRMWARE uefi32 TIMEOUT 120 LABELS uefi
    ARGS --layout ${uefi_layout} --symbols ${uefi_elf} --image ${uefi_image}
         --kernel ${uefi_image} --append "console=ttyS0"
         --expect-exit pass --check-set firmware32 --check-set frame-buffer ${uefi_rom_checks})

# A named file that is missing: the file loader's messages on the firmware
# console, once below the ceiling and once more above it (the image allows
# files above 4 GiB), then the halt loop with the firmware still running:
# no reset, no fault, no kernel.
tovak_boot_test(NAME uefi_shell_missing_initrd_file FIRMWARE uefi64 TIMEOUT 120 LABELS uefi
    ARGS --fat-file ${uefi_image}=tovak.efi --fat-pattern present.img=0x1000
         --fat-text "startup.nsh=fs0:\\r\\ntovak.efi initrd=present.img initrd=absent.img\\r\\n"
         ${uefi_shell_key}
         --expect-halted
         --expect-serial "FS0:\\\\> tovak.efi initrd=present.img initrd=absent.img\\r\\n"
         --expect-serial "Failed to open file: absent.img\\r\\n"
         --expect-serial "Trying to load files to higher address\\r\\n"
         --expect-serial "Failed to open file: absent.img\\r\\n"
         --forbid-serial "tovak-kernel:" --forbid-serial "Decompressing" --forbid-serial "efi_main"
         # Still the firmware's machine: long mode on its page tables, its
         # timer interrupt still taken (the halt loop leaves IF as it was).
         --check "reg.RFL & 0x200 == 0x200"
         --check "reg.EFER & 0x500 == 0x500 and reg.CR0 & 0x80000001 == 0x80000001")

# A name that opens a directory: "." is the volume's root, whose FileSize
# the firmware's FAT driver gives as 0, so only its directory attribute
# tells it from an empty file. The load fails with the name shown, below
# the ceiling and again above it, and the image halts as for a missing file
# instead of booting without an initial RAM disk.
tovak_boot_test(NAME uefi_shell_directory_as_initrd FIRMWARE uefi64 TIMEOUT 120 LABELS uefi
    ARGS --fat-file ${uefi_image}=tovak.efi --fat-pattern present.img=0x1000
         --fat-text "startup.nsh=fs0:\\r\\ntovak.efi initrd=present.img initrd=.\\r\\n"
         ${uefi_shell_key}
         --expect-halted
         --expect-serial "FS0:\\\\> tovak.efi initrd=present.img initrd=.\\r\\n"
         --expect-serial "EFI stub: ERROR: Failed to read file: . is a directory\\r\\n"
         --expect-serial "Trying to load files to higher address\\r\\n"
         --expect-serial "EFI stub: ERROR: Failed to read file: . is a directory\\r\\n"
         --forbid-serial "tovak-kernel:" --forbid-serial "Decompressing" --forbid-serial "efi_main"
         --forbid-serial "Failed to open file")
