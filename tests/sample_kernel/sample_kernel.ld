/* Sample kernel: linked at 16 MiB like the real kernel, with code and data
 * in two PT_LOAD segments whose p_paddr distance differs from their file
 * offset distance, so a loader that copies the file image wholesale (or
 * places by p_offset) leaves the data pattern where the code does not look
 * for it. All code is position-independent: it runs at any 2 MiB-aligned
 * address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry)

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = 0x1000000;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .note.tovak : { KEEP(*(.note.tovak)) } :text :note

    /* 64 KiB above the code: far more than the file distance. */
    . = 0x1010000;
    .data : {
        KEEP(*(.data.pattern))
        *(.data .data.*)
    } :data
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
    } :data

    /DISCARD/ : {
        *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
        *(.note.gnu.*) *(.gnu.*) *(.dynamic) *(.dynsym) *(.dynstr) *(.interp)
    }
}
