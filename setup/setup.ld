/* The setup code, linked at offset 0 of its real-mode segment: an offset
 * in the segment is an offset in the file. The binary (objcopy -O binary)
 * runs from the first byte of the image to setup_signature, the last
 * initialised word; the zero-filled data (setup_zero_area, up to
 * setup_memory_end) follows it in memory only. The image tool adds the
 * .reloc block in the last 32 bytes of the last setup sector. */

OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    ASSERT(. == 0x268, "the boot header must end at 0x267")

    /* setup_entry first, at 0x268 where entry_jump lands; then everything
     * that the "no setup signature" path runs, so that it lies in the first
     * setup sectors and is loaded even when the last ones are missing. */
    .text : {
        KEEP(*(.text.entry))
        *(.text.print_string)
        *(.text.print_char)
        *(.text.bios_regs_init)
        *(.text.bios_call)
        *(.text.setup_halt)
        *(.text.setup_main)
        *(.text .text.*)
    }
    entry_jump_displacement = setup_entry - 0x202;
    ASSERT(setup_entry == 0x268, "setup_entry must follow the boot header")

    .rodata : ALIGN(16) { *(.rodata .rodata.*) }
    .data : ALIGN(4) { *(.data .data.*) }

    /* Constructors would need code to run them; there is none. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "the setup code must not need static constructors")

    /* Read by loaders (version_text_offset), not by the code. The NUL in
     * front of it marks where the text starts, whatever the data before
     * it ends with (the image checker relies on that). */
    .version_text : { BYTE(0) KEEP(*(.version_text)) }

    .signature : ALIGN(4) { KEEP(*(.signature)) }
    setup_data_end = .;

    .bss (NOLOAD) : ALIGN(16) {
        setup_zero_area = .;
        *(.bss .bss.* COMMON)
        /* Stack room below setup_memory_end. A loader that neither keeps
         * our stack (SS != DS) nor grants a heap gets a stack top of
         * setup_memory_end + 0x200; print_formatted alone puts a 1 KiB
         * buffer on the stack, which would otherwise run down into
         * boot_params and the other zero-filled variables. Nothing else
         * uses these bytes; with a heap, the heap simply starts above them. */
        . = ALIGN(16);
        setup_stack_reserve = .;
        . += 0x600;
        setup_memory_end = .;
    }
    setup_zero_area_dwords = (setup_memory_end + 3 - setup_zero_area) / 4;
    ASSERT(setup_memory_end <= 0x8000, "the setup code and its data must stay below 0x8000")

    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
        *(.rel.* .rela.*)
        *(.got .got.plt .plt .dynamic .interp)
    }
}
