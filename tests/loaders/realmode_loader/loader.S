/* A minimal 16-bit boot-protocol loader on a hard disk's first sector.
 *
 * Disk layout (made by make_loader_disk.py):
 *   LBA 0   this sector
 *   LBA 1   the parameter block: how to load and enter (see below) and the
 *           command line text
 *   LBA 2-  the boot image: its first sector, the setup sectors, then the
 *           protected-mode image
 *
 * It reads the first (setup_sector_count + 1) sectors of the image to the
 * setup segment, the protected-mode image through a bounce buffer and the
 * BIOS block move (int 15h AH=87h) to 1 MiB, fills the loader fields of the
 * header in the setup segment, copies the command line, loads DS = ES =
 * FS = GS = the setup segment and SS:SP as the parameter block says, and
 * jumps to setup segment + 0x20 : 0, the header's entry jump.
 */
    .code16
    .section .text
    .globl start

/* Parameter block, read to 0:0x7E00. */
    .set params, 0x7E00
    .set p_magic, params + 0          /* "TVKL" */
    .set p_setup_seg, params + 4      /* u16 */
    .set p_stack_seg, params + 6      /* u16 */
    .set p_stack_sp, params + 8       /* u16 */
    .set p_heap_end, params + 10      /* u16 heap_end_offset */
    .set p_flags_set, params + 12     /* u8 or-ed into load_flags */
    .set p_loader_id, params + 13     /* u8 */
    .set p_video_mode, params + 14    /* u16 video_mode_request, 0: keep */
    .set p_cmdline_addr, params + 16  /* u32 linear address */
    .set p_cmdline, params + 20       /* NUL-terminated text */

/* Boot header offsets in the setup segment. */
    .set h_setup_sects, 0x1F1
    .set h_paragraphs, 0x1F4
    .set h_video_mode, 0x1FA
    .set h_loader_id, 0x210
    .set h_load_flags, 0x211
    .set h_heap_end, 0x224
    .set h_cmdline, 0x228

    .set heap_valid_flag, 0x80
    .set bounce_seg, 0x1000           /* 0x10000: 64 sectors at a time */
    .set chunk_sectors, 64

start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $0x7C00, %sp
    ljmp $0, $1f
1:  sti
    cld
    movb %dl, drive

    /* The parameter block. */
    movl $1, %eax
    movw $1, %cx
    xorw %bx, %bx
    movw $params, %di
    call read_sectors
    cmpl $0x4C4B5654, p_magic
    jne fail

    /* First sector of the image, then the setup sectors after it. */
    movl $2, %eax
    movw $1, %cx
    movw p_setup_seg, %bx
    xorw %di, %di
    call read_sectors
    movw p_setup_seg, %fs
    movzbw %fs:h_setup_sects, %cx
    testw %cx, %cx
    jnz 2f
    movw $4, %cx
2:  movw %cx, setup_sects
    movl $3, %eax
    movw p_setup_seg, %bx
    movw $0x200, %di
    call read_sectors

    /* Protected-mode image: image_paragraphs x 16 bytes, in whole sectors,
     * from the sector after the setup sectors. */
    movl %fs:h_paragraphs, %eax
    addl $31, %eax
    shrl $5, %eax
    movl %eax, pm_left
    movzwl setup_sects, %eax
    addl $3, %eax
    movl %eax, pm_lba
pm_loop:
    movl pm_left, %ecx
    testl %ecx, %ecx
    jz pm_done
    cmpl $chunk_sectors, %ecx
    jbe 3f
    movl $chunk_sectors, %ecx
3:  movw %cx, pm_count
    movl pm_lba, %eax
    movw $bounce_seg, %bx
    xorw %di, %di
    call read_sectors
    /* Block move: CX words from the bounce buffer to pm_dest. */
    movl pm_dest, %eax
    movw %ax, gdt_dst + 2
    shrl $16, %eax
    movb %al, gdt_dst + 4
    movb %ah, gdt_dst + 7
    movw pm_count, %cx
    shlw $8, %cx
    movw $gdt, %si
    movb $0x87, %ah
    int $0x15
    jc fail
    movzwl pm_count, %eax
    addl %eax, pm_lba
    subl %eax, pm_left
    shll $9, %eax
    addl %eax, pm_dest
    jmp pm_loop
pm_done:

    /* Loader fields of the header. */
    movb p_loader_id, %al
    movb %al, %fs:h_loader_id
    movb %fs:h_load_flags, %al
    andb $~heap_valid_flag, %al
    orb p_flags_set, %al
    movb %al, %fs:h_load_flags
    movw p_heap_end, %ax
    movw %ax, %fs:h_heap_end
    movw p_video_mode, %ax
    testw %ax, %ax
    jz 4f
    movw %ax, %fs:h_video_mode
4:  movl p_cmdline_addr, %eax
    movl %eax, %fs:h_cmdline

    /* Command line to its linear address: ES:DI = addr >> 4 : addr & 15. */
    movl %eax, %edx
    shrl $4, %edx
    movw %dx, %es
    andw $15, %ax
    movw %ax, %di
    movw $p_cmdline, %si
5:  lodsb
    stosb
    testb %al, %al
    jnz 5b

    /* Enter the setup code. */
    movw p_setup_seg, %ax
    addw $0x20, %ax
    movw %ax, entry_far + 2
    movw p_stack_seg, %bx
    movw p_stack_sp, %cx
    movw p_setup_seg, %ax
    cli
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %bx, %ss
    movw %cx, %sp
    movw %ax, %ds
    ljmp *%cs:entry_far

/* read_sectors: EAX = first LBA, CX = count (at most 127), BX:DI = buffer.
 * Extended read; a failure ends in fail. */
read_sectors:
    movw %cx, dap_count
    movw %di, dap_offset
    movw %bx, dap_segment
    movl %eax, dap_lba
    movw $dap, %si
    movb drive, %dl
    movb $0x42, %ah
    int $0x13
    jc fail
    ret

fail:
    movw $fail_text, %si
6:  lodsb
    testb %al, %al
    jz 7f
    movb $0x0E, %ah
    movw $7, %bx
    int $0x10
    jmp 6b
7:  cli
8:  hlt
    jmp 8b

fail_text: .asciz "load failed\r\n"

    .balign 4
dap:
    .byte 16, 0
dap_count:   .word 0
dap_offset:  .word 0
dap_segment: .word 0
dap_lba:     .long 0, 0

entry_far:   .word 0, 0
drive:       .byte 0
    .balign 2
setup_sects: .word 0
pm_count:    .word 0
pm_left:     .long 0
pm_lba:      .long 0
pm_dest:     .long 0x100000

/* int 15h AH=87h descriptor table: two null slots, source, destination,
 * two slots for the BIOS. */
    .balign 8
gdt:
    .quad 0, 0
gdt_src:
    .word 0xFFFF, (bounce_seg << 4) & 0xFFFF
    .byte (bounce_seg >> 12) & 0xFF, 0x93, 0, 0
gdt_dst:
    .word 0xFFFF, 0
    .byte 0, 0x93, 0, 0
    .quad 0, 0

    .org 510
    .byte 0x55, 0xAA
