/* Test loader: a multiboot ELF32 linked at 4 MiB, clear of the low
 * placements (1 MiB) and of every output area (16 MiB and up). QEMU puts the
 * multiboot modules right behind the loader's last byte. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS {
    . = 0x400000;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    }
    loader_end = .;

    /DISCARD/ : {
        *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
        *(.note.gnu.*) *(.gnu.*)
    }
}
