/*
 * Protected-mode image, linked at address 0: every address is an offset
 * from the image's first byte.
 *
 *   0x000  entry_32bit ... 0x3B4 compressed_kernel      (.head, head.S with
 *          the EFI stub's entries, efi_stub/firmware_entries.S)
 *          run_moved_image, cpu_check_halt, check_cpu_features,
 *          64-bit code and read-only data                (.text)
 *          global offset table                           (.got)
 *          decompressor_gdt, the EFI stub's records
 *          (efi_stub/firmware_data.S), initialised data,
 *          image_checksum: the last 4 bytes, ending on
 *          a 16-byte boundary                            (.data)
 *   --- end of the file's bytes ---
 *          zero area from the next 64-byte boundary:
 *          decompressor_heap, decompressor_stack, globals (.bss)
 *          identity_page_tables, six 4 KiB pages          (.page_tables)
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_32bit)

SECTIONS
{
    . = 0;

    .head : {
        KEEP(*(.head.text))
    }

    .text : ALIGN(16) {
        KEEP(*(.text.run_moved_image))
        KEEP(*(.text.check_cpu_features))
        *(.text.unlikely .text.unlikely.*)
        *(.text.startup .text.startup.*)
        *(.text.hot .text.hot.*)
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    }

    .got : ALIGN(8) {
        got_start = .;
        *(.got)
        *(.igot)
        *(.got.plt)
        *(.igot.plt)
        got_end = .;
    }

    .data : ALIGN(16) {
        KEEP(*(.data.decompressor_gdt))
        *(.data.firmware_interface_32)
        *(.data .data.*)
        . = ALIGN(4);
        /* Pad so that the 4-byte checksum slot ends on a 16-byte
         * boundary: the image is a whole number of paragraphs. The
         * section starts on a 16-byte boundary, so the offset in it
         * has the address's low bits. */
        . = . + ((28 - (. % 16)) % 16);
        image_checksum = .;
        LONG(0)
        image_end = .;
    }

    .bss (NOLOAD) : ALIGN(64) {
        zero_area_start = .;
        decompressor_heap = .;
        . = . + 0x8000;
        decompressor_stack = .;
        . = . + 0x4000;
        decompressor_stack_end = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        zero_area_end = .;
    }

    .page_tables (NOLOAD) : ALIGN(4096) {
        identity_page_tables = .;
        . = . + 0x6000;
    }
    image_memory_end = .;

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

/* The fixed offsets of the first 0x3B4 bytes: a routine that grows into
 * the next slot breaks the link. */
ASSERT(entry_32bit == 0, "entry_32bit is not at image offset 0")
ASSERT(entry_32bit_end <= 0x190, "entry_32bit runs into firmware_handover_32 at 0x190")
ASSERT(firmware_handover_32 == 0x190, "firmware_handover_32 is not at image offset 0x190")
ASSERT(firmware_handover_32_end <= 0x200, "firmware_handover_32 runs into entry_64bit at 0x200")
ASSERT(entry_64bit == 0x200, "entry_64bit is not at image offset 0x200")
ASSERT(entry_64bit_end <= 0x210, "entry_64bit runs into uefi_image_entry at 0x210")
ASSERT(uefi_image_entry == 0x210, "uefi_image_entry is not at image offset 0x210")
ASSERT(uefi_image_entry_end <= 0x260, "uefi_image_entry runs into handover_continue at 0x260")
ASSERT(handover_continue == 0x260, "handover_continue is not at image offset 0x260")
ASSERT(handover_continue_end <= 0x2A0, "handover_continue runs into move_image_up at 0x2A0")
ASSERT(move_image_up == 0x2A0, "move_image_up is not at image offset 0x2A0")
ASSERT(move_image_up_end <= 0x390, "move_image_up runs into firmware_handover_64 at 0x390")
ASSERT(firmware_handover_64 == 0x390, "firmware_handover_64 is not at image offset 0x390")
ASSERT(firmware_handover_64_end <= 0x3B4, "firmware_handover_64 runs into compressed_kernel at 0x3B4")
ASSERT(firmware_interface_64 == firmware_interface_32 + 97, "firmware_interface_64 does not follow firmware_interface_32")
ASSERT(thunk_gdt_end - thunk_gdt == 0x30, "thunk_gdt is not 48 bytes")
ASSERT(compressed_kernel == 0x3B4, "compressed_kernel is not at image offset 0x3B4")
ASSERT(run_moved_image >= compressed_kernel_end, "run_moved_image overlaps the payload")
ASSERT(decompressor_gdt_end - decompressor_gdt == 0x30, "decompressor_gdt is not 48 bytes")
ASSERT((image_end % 16) == 0, "the image is not a whole number of paragraphs")
ASSERT(zero_area_start >= image_end, "the zero area overlaps the image's bytes")
