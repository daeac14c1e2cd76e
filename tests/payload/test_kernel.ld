/* Code at 16 MiB, data at DATA_ADDRESS (given with --defsym), one PT_LOAD
 * each; the page size (-z max-page-size) decides the file offsets. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry)

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS {
    . = 0x1000000;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) } :text
    . = DATA_ADDRESS;
    .data : { *(.data .data.*) } :data
    /DISCARD/ : { *(.note.gnu.property) *(.comment) *(.eh_frame) }
}
