# The whole image on the legacy BIOS path: QEMU's own boot-protocol loader
# (-kernel, -append, -initrd) on SeaBIOS enters the setup code in real mode
# (CS 0x1020, the setup segment 0x1000, SP 0xFFF0, command line at
# 0x20000, heap up to 0xFE00), which hands over to entry_32bit at 1 MiB;
# the sample kernel then reports what it was handed.
#
# A hardware breakpoint at entry32_address (through QEMU's gdbstub, see
# breakpoint_stops.py) records the protected-mode hand-over state and the
# first 1 MiB of memory there: the BIOS data area and the F segment give
# facts to check boot_params against that do not come from the setup code.
if(NOT TARGET boot_image OR NOT TARGET setup_elf)
    message(WARNING "BIOS path boot tests: not registered (no boot image)")
    return()
endif()

get_target_property(bios_image boot_image TOVAK_BOOT_IMAGE_FILE)
set(bios_setup_elf $<TARGET_FILE:setup_elf>)
set(bios_image_args --kernel ${bios_image} --image ${bios_image} --setup-symbols ${bios_setup_elf})

# The decompressor's messages, on the serial port and on the screen.
set(bios_decompressor_serial
    "early console in decompress_kernel\\r\\n\\r\\nDecompressing Tovak... Parsing ELF... done.\\r\\nBooting the kernel.\\r\\n")
set(bios_decompressor_screen
    "early console in decompress_kernel\\n\\nDecompressing Tovak... Parsing ELF... done.\\nBooting the kernel.")
set(bios_refusal "Unable to boot - please use a kernel appropriate for your CPU.")

# ------------------------------------------------------- what the kernel gets
# One boot with a command line, a generated initial RAM disk of an odd size
# and 512 MiB; the kernel halts at the end so that the screen can be read.
set(bios_command_line "earlyprintk=serial,ttyS0,115200 root=/dev/vda1 tovak.check=e2e")
set(bios_loader_fields
    loader_id heap_end_offset load_flags command_line_address initrd_address initrd_size
    video_mode_request setup_data)
string(REPLACE ";" "', '" bios_loader_fields "'${bios_loader_fields}'")
tovak_boot_test(NAME bios_handover LABELS bios
    ARGS ${bios_image_args} --append "${bios_command_line}" --make-initrd 0x4B2C7
         --gdb-break entry32=0x100000
         --no-debug-exit --expect-halted --expect-debug "tovak-kernel: report=end"
         # The setup code prints nothing on a sound boot without "debug":
         # COM1 carries the decompressor's messages, then the kernel's.
         "--expect-serial-head=${bios_decompressor_serial}"
         --expect-field self_check=pass --expect-field entry=0x1000000
         # The loader's fields in the header copy, and the rest of the header
         # exactly as the image has it.
         --expect-field loader_id=0xb0 --expect-field heap_end_offset=0xfe00
         --expect-field command_line_address=0x20000 --expect-field command_line_address_high=0
         "--expect-field=command_line=\"${bios_command_line}\""
         --check "k.load_flags == image[0x211] | 0x80"
         --check "set(header_changes(k, image)) <= {${bios_loader_fields}}"
         --check "k.entry32_address == le(image, 0x214, 4) == 0x100000"
         # The initial RAM disk: the whole file, intact at the kernel's entry,
         # page-aligned in the usable RAM from 1 MiB, near its top.
         --check "(k.initrd_size, k.initrd_sum) == (initrd.size, initrd.sum)"
         --check "(k.initrd_address_high, k.initrd_size_high) == (0, 0)"
         --check "k.initrd_address % 4096 == 0 and k.initrd_address >= 16 * MIB"
         --check "0 <= memory_map(k).high_end - (k.initrd_address + k.initrd_size) < 64 * KIB"
         # SeaBIOS's E820 map for 512 MiB: usable RAM from 0 to below
         # 0xA0000 and from 1 MiB to just below 512 MiB, the BIOS area
         # reserved, entries in order; the count covers every entry reported.
         --check "memory_map(k).ordered"
         --check "4 <= k.address_range_count <= 128 and not k.has('e820.' + str(k.address_range_count))"
         --check "within(memory_map(k).low_end, 0x80000, 0xA0000)"
         --check "memory_map(k).bios_area_reserved and not memory_map(k).legacy_hole_usable"
         --check "within(memory_map(k).high_end, 510 * MIB, 512 * MIB)"
         --check "memory_map(k).usable_below_4g <= 512 * MIB"
         # The decompressor hands the table and the header on as the setup
         # code left them at entry32_address.
         --check "k.address_range_sum == fnv1a(at.entry32.mem[at.entry32.esi + 0x2D0:at.entry32.esi + 0xCD0])"
         --check "k.header_sum == fnv1a(at.entry32.mem[at.entry32.esi + 0x1F1:at.entry32.esi + 0x268])"
         # E801h and 88h agree with that map.
         --check "k.e801_memory_kib == e801_reply_kib(memory_map(k).high_end)"
         --check "k.extended_memory_kib == int15_88_reply_kib(memory_map(k).high_end)"
         # The keyboard flags and the screen state as the BIOS data area held
         # them at the hand-over; the cursor four lines further on, where the
         # decompressor's messages end on the screen.
         --check "k.keyboard_flags == at.entry32.mem[0x417]"
         --expect-field video_mode=3 --expect-field text_columns=80 --expect-field text_rows=25
         --check "k.video_mode == at.entry32.mem[0x449] and k.text_columns == le(at.entry32.mem, 0x44A, 2)"
         --check "k.text_rows == at.entry32.mem[0x484] + 1 and k.font_height == le(at.entry32.mem, 0x485, 2)"
         --check "at.entry32.mem[at.entry32.esi:at.entry32.esi + 2] == at.entry32.mem[0x450:0x452]"
         --check "(k.cursor_column, k.cursor_row) == (0, at.entry32.mem[at.entry32.esi + 1] + 4)"
         --expect-screen "SeaBIOS (version" --expect-screen "Booting from ROM..."
         --expect-screen "${bios_decompressor_screen}"
         --check "screen_lines[k.cursor_row - 4] == 'early console in decompress_kernel'"
         --check "screen_lines[k.cursor_row - 1] == 'Booting the kernel.'"
         --check "all(line == '' for line in screen_lines[k.cursor_row:])"
         # The system configuration table: SeaBIOS's length word (8) and the
         # bytes of its table in the F segment, 8 bytes in all, the rest 0.
         --check "le(hexbytes(k.system_config_table), 0, 2) == 8 and hexbytes(k.system_config_table)[2] == 0xFC"
         --check "hexbytes(k.system_config_table)[8:] == bytes(8)"
         --check "0xF0000 <= at.entry32.mem.find(hexbytes(k.system_config_table)[:8], 0xF0000)"
         # The protected-mode hand-over at entry32_address.
         --check "at.entry32.pc == at.entry32.eax == k.entry32_address"
         --check "at.entry32.cs == 0x10 and (at.entry32.cs_base, at.entry32.cs_limit) == (0, 0xFFFFFFFF)"
         --check "(at.entry32.ds, at.entry32.es, at.entry32.ss, at.entry32.fs, at.entry32.gs) == (0x18,) * 5"
         --check "(at.entry32.ds_base, at.entry32.ds_limit) == (0, 0xFFFFFFFF)"
         --check "(at.entry32.tr, at.entry32.ldtr) == (0x20, 0)"
         --check "(at.entry32.idt_base, at.entry32.idt_limit) == (0, 0)"
         --check "at.entry32.gdt_limit == 0x27 and at.entry32.gdt_base == 0x10000 + setup_sym.setup_code_gdt"
         --check "at.entry32.mem[at.entry32.gdt_base:at.entry32.gdt_base + 0x28] == bytes(16) + hexbytes('ffff0000009bcf00ffff00000093cf006700001000' + '8b0000')"
         --check "at.entry32.eflags & 0x200 == 0"
         --check "at.entry32.cr0 & 0x80000001 == 1"
         --check "at.entry32.a20 == 1"
         --check "(at.entry32.pic_master_mask, at.entry32.pic_slave_mask) == (0xFB, 0xFF)"
         --check "at.entry32.esi == k.rsi == 0x10000 + setup_sym.boot_params"
         --check "(at.entry32.ebx, at.entry32.ecx, at.entry32.edx, at.entry32.ebp, at.entry32.edi) == (0,) * 5"
         --check "within(at.entry32.esp, 0x10000 + 0xFE00 - 0x200, 0x10000 + 0xFFF0)")

# ------------------------------------------------------------ refused CPUs
# bios_cpu_refused(<name> <-cpu model> <report line>...): the report and the
# closing line on the screen and on COM1, then the processor halts in the
# setup code: no protected mode, no decompressor.
function(bios_cpu_refused name cpu)
    set(serial "")
    set(screen "")
    foreach(line ${ARGN} "${bios_refusal}")
        string(APPEND serial "${line}\\r\\n")
        # The screen is read with the blanks at the ends of rows cut off.
        string(REGEX REPLACE " +$" "" row "${line}")
        if(screen STREQUAL "")
            set(screen "${row}")
        else()
            string(APPEND screen "\\n${row}")
        endif()
    endforeach()
    tovak_boot_test(NAME bios_cpu_${name} LABELS bios
        ARGS ${bios_image_args} --append "earlyprintk=serial,ttyS0,115200" --cpu ${cpu}
             --expect-halted "--expect-serial-exact=${serial}" --expect-screen "${screen}"
             --forbid-screen "early console in decompress_kernel" --forbid-debug "tovak-kernel:")
endfunction()
set(bios_no_long_mode "This kernel requires an x86-64 CPU, but only detected an")
bios_cpu_refused(i686 pentium3 "${bios_no_long_mode} i686 CPU.")
bios_cpu_refused(i486 486 "${bios_no_long_mode} i486 CPU.")
set(bios_missing "This kernel requires the following features not present on the CPU:")
# qemu64 is an "AuthenticAMD" processor: the sse/sse2 work-around runs
# (HWCR written) and does not bring sse2 back.
bios_cpu_refused(no_sse2 qemu64,-sse2 "${bios_missing}" "sse2 ")
bios_cpu_refused(no_pae_sse qemu64,vendor=GenuineIntel,-pae,-sse "${bios_missing}" "pae sse ")

# ------------------------------------------------- where the kernel will go
# The setup code checks the output area (16 MiB on, init_area_size bytes)
# against the BIOS memory map and the loader's ranges before it leaves real
# mode: a refusal is its message and a halt, never a reset (-no-reboot ends
# QEMU on one) and never the decompressor.
set(bios_area_refused --expect-halted --forbid-screen "early console in decompress_kernel"
    --forbid-serial "Decompressing" --forbid-debug "tovak-kernel:")
# 16 MiB of RAM end below the output address.
tovak_boot_test(NAME bios_too_little_memory LABELS bios
    ARGS ${bios_image_args} --memory 16M --append "earlyprintk=serial,ttyS0,115200"
         --expect-serial "Unable to boot - not enough memory: the kernel's output area 0x01000000-0x"
         --expect-serial " is not all usable RAM.\\r\\n"
         --expect-screen "Unable to boot - not enough memory: the kernel's output area"
         ${bios_area_refused})
# QEMU's loader puts the initial RAM disk just below the top of RAM: 100 MiB
# of it in 116 MiB cover the output area. The file is sparse; its bytes do
# not matter.
set(bios_large_initrd ${CMAKE_CURRENT_BINARY_DIR}/initrd-100m.bin)
add_custom_command(OUTPUT ${bios_large_initrd}
    COMMAND ${Python3_EXECUTABLE} -c "import sys; open(sys.argv[1], 'wb').truncate(100 << 20)" ${bios_large_initrd}
    VERBATIM)
add_custom_target(bios_large_initrd ALL DEPENDS ${bios_large_initrd})
tovak_boot_test(NAME bios_initrd_over_output_area LABELS bios
    ARGS ${bios_image_args} --memory 116M --initrd ${bios_large_initrd} --append "earlyprintk=serial,ttyS0,115200"
         --expect-serial "Unable to boot - the initial RAM disk at 0x0"
         --expect-serial " lies inside the kernel's output area 0x01000000-0x"
         --expect-screen "Unable to boot - the initial RAM disk at"
         ${bios_area_refused})

# ------------------------------------------------------------ setup console
# "debug": the setup code's line on its own serial console, then the
# decompressor's messages.
tovak_boot_test(NAME bios_debug_serial LABELS bios
    ARGS ${bios_image_args} --append "debug earlyprintk=serial,ttyS0,115200"
         --expect-exit pass
         "--expect-serial-head=early console in setup code\\r\\n${bios_decompressor_serial}"
         "--expect-field=command_line=\"debug earlyprintk=serial,ttyS0,115200\"")

# No command line at all: QEMU's loader always gives one, so the breakpoint
# at the setup code's entry takes it away again (command_line_address 0)
# before the setup code reads the header. The line is printed, on the
# screen only.
tovak_boot_test(NAME bios_no_command_line LABELS bios
    ARGS ${bios_image_args} --append "earlyprintk=serial,ttyS0,115200"
         --gdb-break setup=0x10200 --gdb-write setup:0x10228=00000000
         --no-debug-exit --expect-halted --expect-debug "tovak-kernel: report=end"
         --expect-screen "Booting from ROM...\\nearly console in setup code\\n${bios_decompressor_screen}"
         --expect-serial-head= --expect-field command_line_address=0
         --expect-field command_line=none --expect-field self_check=pass
         --check "at.setup.cs == 0x1020 and at.setup.esp == 0xFFF0")

# ---------------------------------------------------------- the mode menu
# vga=ask: the prompt and the list read off the screen, answered with keys
# through the monitor; "0" picks 80x25, which the kernel finds in
# screen_info.
tovak_boot_test(NAME bios_vga_ask_screen LABELS bios
    ARGS ${bios_image_args} --append "vga=ask"
         --sendkey "screen:Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec" ret
         --sendkey "screen:Mode: Resolution:  Type:\\n0 F00   80x25      VGA\\n1 F01   80x50      VGA\\n" "0 ret"
         --expect-exit pass --expect-field self_check=pass
         # The entered mode's id or the menu value typed: either may be left.
         --check "k.video_mode_request in (0x0F00, 0)"
         --expect-field video_mode=3 --expect-field text_columns=80 --expect-field text_rows=25)

# ---------------------------------------------------------------- make run
# scripts/run_image.sh on a terminal (script(1) gives it one): the serial console
# on the terminal, ending by itself on the sample kernel's report.
find_program(TOVAK_SCRIPT_PROGRAM script)
if(TOVAK_SCRIPT_PROGRAM)
    add_test(NAME boot.bios_make_run
        COMMAND ${TOVAK_SCRIPT_PROGRAM} -qefc "${TOVAK_RUN_SCRIPT} ${CMAKE_BINARY_DIR}" /dev/null)
    set_tests_properties(boot.bios_make_run PROPERTIES
        PASS_REGULAR_EXPRESSION "Booting the kernel\\..*tovak-kernel: self_check=pass.*sample kernel reported: checks passed"
        ENVIRONMENT "TOVAK_RUN_TIMEOUT=60"
        TIMEOUT 90 LABELS "boot;bios")
endif()
