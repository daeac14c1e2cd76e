/* The large sample kernel: the sample kernel's code and data
 * (sample_kernel/), with the generated bulk data after the code in the
 * first PT_LOAD segment, as a kernel's read-only data follows its code.
 * The data segment keeps the sample kernel's shape: its p_paddr lies
 * 64 KiB further from the code's than its file offset does, so a loader
 * that copies the file image wholesale, or places by p_offset, leaves the
 * data pattern where the code does not look for it. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry)

KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
KERNEL_LOAD_BASE = 0x1000000;

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KERNEL_VIRTUAL_BASE;
    .text : AT(KERNEL_LOAD_BASE) {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text
    .rodata : { *(.rodata .rodata.*) } :text
    .note.tovak : { KEEP(*(.note.tovak)) } :text :note
    .bulk : { KEEP(*(.bulk)) } :text

    . = ALIGN(0x1000) + 0x10000;
    .data : AT(ADDR(.data) - KERNEL_VIRTUAL_BASE + KERNEL_LOAD_BASE) {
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
