// The first 0x268 bytes of the image: the sector that a BIOS runs as a boot
// sector and UEFI reads as an MS-DOS stub in front of the PE header, and
// the boot header that loaders read and fill. The image tool writes the PE
// header (0x082-0x1D9) and the fields that follow from the finished image
// (setup_sector_count, image_paragraphs, version_text_offset,
// compressed_offset, compressed_length, init_area_size); they are 0 here.
//
// Linked at segment offset 0: a loader puts these bytes at offset 0 of the
// setup segment, so every offset below is also a file offset.

// IMAGE_LOAD_ALIGNMENT and its log2, LOWEST_OUTPUT_ADDRESS
#include "tovak_asm_offsets.h"

    .code16
    .section .header, "ax"

    .globl boot_sector_stub
    .globl setup_header_image
    .globl legacy_cmdline_magic
    .globl legacy_cmdline_offset

// Old command-line protocol: a loader that follows it writes these two
// words over the stub's code.
    .set legacy_cmdline_magic, 0x20
    .set legacy_cmdline_offset, 0x22

header_start:
    // "MZ", the MS-DOS magic; run as code: dec %bp, pop %dx.
    .ascii  "MZ"

// Booted as a boot sector at 0000:7C00: refuse, wait for a key, ask the
// BIOS for the next boot device, and restart if that returns.
boot_sector_stub:
    ljmp    $0x07C0, $(1f - header_start)   // CS = 0x07C0: our offsets hold
1:
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    xorw    %sp, %sp                        // first push at the segment's top
    sti
    cld
    movw    $(refusal_message - header_start), %si
2:
    lodsb
    andb    %al, %al
    jz      3f
    movb    $0x0E, %ah                      // teletype output
    movw    $7, %bx                         // page 0, colour 7
    int     $0x10
    jmp     2b
3:
    xorw    %ax, %ax                        // wait for a key
    int     $0x16
    int     $0x19                           // boot the next device
    ljmp    $0xF000, $0xFFF0                // int 19h came back: reset vector
boot_sector_stub_end:                       // 0x02F

    .org    0x03C
    .long   0x82                            // e_lfanew: the PE signature

    .org    0x040
refusal_message:
    .asciz  "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n"
    .org    0x082                           // (an error if the text ran past 0x081)

    // 0x082-0x1EE: the PE header and zeros (the image tool's).
    .org    0x1EF
    .byte   0xFF, 0xFF                      // clear_marker and the byte after it

// ------------------------------------------------------------- boot_header
    .org    0x1F1
setup_header_image:
setup_sector_count:         .byte   0       // image tool
root_read_only:             .word   1
image_paragraphs:           .long   0       // image tool
legacy_ramdisk_word:        .word   0
video_mode_request:         .word   0xFFFF  // normal mode
root_device:                .word   0
boot_signature:             .word   0xAA55
    .org    0x200
// A short jump to setup_entry; the linker script fixes setup_entry at 0x268
// and works out the displacement.
entry_jump:                 .byte   0xEB, entry_jump_displacement
header_magic:               .ascii  "HdrS"
protocol_version:           .word   0x020D
realmode_hook:              .long   0
legacy_load_segment:        .word   0x1000
version_text_offset:        .word   0       // image tool
loader_id:                  .byte   0
load_flags:                 .byte   0x01    // loaded high
setup_move_limit:           .word   0x8000
entry32_address:            .long   0x100000
initrd_address:             .long   0
initrd_size:                .long   0
legacy_bootsect_hook:       .long   0
heap_end_offset:            .word   setup_memory_end
loader_version_ext:         .byte   0
loader_id_ext:              .byte   0
command_line_address:       .long   0
initrd_address_limit:       .long   0x7FFFFFFF
load_alignment:             .long   IMAGE_LOAD_ALIGNMENT
relocatable:                .byte   1
min_alignment_log2:         .byte   IMAGE_LOAD_ALIGNMENT_LOG2
extended_load_flags:        .word   0x000F  // 64-bit entry, above 4 GiB, both handovers
command_line_max:           .long   2047
platform_kind:              .long   0
platform_data:              .quad   0
compressed_offset:          .long   0       // image tool
compressed_length:          .long   0       // image tool
setup_data:                 .quad   0
preferred_address:          .quad   LOWEST_OUTPUT_ADDRESS   // where the kernel is linked to run
init_area_size:             .long   0       // image tool
firmware_handover_offset:   .long   FIRMWARE_HANDOVER_OFFSET
    .org    0x268

    .section .note.GNU-stack, "", @progbits
