/* Sample kernel: loaded at 16 MiB like the real kernel (p_paddr), linked
 * in the top 2 GiB (p_vaddr), with code and data in two PT_LOAD segments
 * whose p_paddr distance differs from their file offset distance. A loader
 * that copies the file image wholesale, or places by p_offset or p_vaddr,
 * leaves the data pattern where the code does not look for it. All code is
 * position-independent: it runs at any 2 MiB-aligned address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KERNEL_VIRTUAL_BASE;
    .text : AT(0x1000000) {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .note.tovak : { KEEP(*(.note.tovak)) } :text :note

    /* 64 KiB above the code: far more than the file distance. */
    . = KERNEL_VIRTUAL_BASE + 0x10000;
    .data : AT(0x1010000) {
        KEEP(*(.data.pattern))
        *(.data .data.*)
    } :data
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
    } :data
    /* The end of everything the kernel occupies once placed. */
    kernel_image_end = .;

    /DISCARD/ : {
        *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
        *(.note.gnu.*) *(.gnu.*) *(.dynamic) *(.dynsym) *(.dynstr) *(.interp)
    }
}
