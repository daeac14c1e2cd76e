/* Call-routine probe: a flat binary that QEMU's multiboot loader places at
 * 1 MiB through the header's load addresses (it takes no ELF64). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_start)

SECTIONS {
    . = 0x100000;
    probe_load_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    probe_load_end = .;
    .bss (NOLOAD) : ALIGN(4096) {
        *(.bss .bss.*)
        *(COMMON)
    }
    probe_bss_end = .;

    /DISCARD/ : {
        *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note .note.*)
    }
}
