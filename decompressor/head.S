/*
 * Protected-mode image: the two boot-protocol entries, the switch to long
 * mode, the move of the whole image into the output area and the code that
 * runs in the moved copy.
 *
 * The image is linked at address 0 (protected_mode_image.ld), so a link
 * address is also an offset from the image's first byte. None of this code
 * knows where it runs until it has asked: the 32-bit entry calls the next
 * instruction and reads the pushed return address, the 64-bit code uses
 * RIP-relative addresses. entry_32bit and the EFI stub's firmware_handover_32
 * (with its preparation step) alone use link addresses as offsets
 * (symbol(%ebp), %ebp = run-time start);
 * the build rejects absolute relocations anywhere else except in the
 * descriptor table's self-pointer and the two service_caller fields of the
 * firmware interface records (efi_stub/firmware_data.S), which the entry
 * code rebases.
 *
 * This file is assembled once per image, after a generated header that
 * defines PAYLOAD_FILE (the gzip member), MOVED_IMAGE_OFFSET,
 * COMPRESSED_LENGTH, KERNEL_IMAGE_SIZE and KERNEL_MEMORY_SIZE.
 */

#ifndef MOVED_IMAGE_OFFSET
#error "include the payload constants before head.S"
#endif

/* boot_params offsets and load_flags bits (BP_*, LOAD_FLAG_*), the
 * processor's bits (CR0_*, CR4_PAE, MSR_EFER, EFER_LME_BIT), the selectors
 * and descriptors, LOWEST_OUTPUT_ADDRESS and IMAGE_LOAD_ALIGNMENT */
#include "tovak_asm_offsets.h"
#include "tovak/long_mode_gdt.inc"
#include "tovak/hw/long_mode_switch.inc"

#define PAGE_TABLES_BYTES   0x6000
#define PTE_TABLE_FLAGS     0x7         /* present, writable, user */
#define PTE_LARGE_FLAGS     0x183       /* present, writable, 2 MiB, global */

/* Offsets that loaders and the EFI stub rely on. */
#define OFFSET_FIRMWARE_HANDOVER_32 FIRMWARE_HANDOVER_OFFSET   /* the header names it for loaders */
#define OFFSET_ENTRY_64BIT          0x200
#define OFFSET_UEFI_IMAGE_ENTRY     0x210
#define OFFSET_HANDOVER_CONTINUE    0x260
#define OFFSET_MOVE_IMAGE_UP        0x2A0
#define OFFSET_FIRMWARE_HANDOVER_64 0x390
#define OFFSET_COMPRESSED_KERNEL    0x3B4

/* The build constants, also as absolute symbols for the layout check and
 * for debuggers; the code below uses them as immediates only. */
    .globl moved_image_offset, compressed_length
    .globl kernel_image_size, kernel_memory_size
    .set moved_image_offset, MOVED_IMAGE_OFFSET
    .set compressed_length, COMPRESSED_LENGTH
    .set kernel_image_size, KERNEL_IMAGE_SIZE
    .set kernel_memory_size, KERNEL_MEMORY_SIZE

/* The EFI stub's entries, expanded in their slots below. */
#include "firmware_entries.S"

    .section .head.text, "ax"

/*
 * entry_32bit: flat 32-bit protected mode, paging off, ESI = boot_params.
 * Needs no stack: scratch_word in boot_params takes the one push that
 * finds the run-time start, and the processor check runs on the
 * decompressor_stack of the image where it lies (on the firmware's stack
 * under the EFI stub's 32-bit hand-over, see below).
 */
    .code32
    .globl entry_32bit
entry_32bit:
    cld
    movl %esp, %edi                     /* the EFI stub's hand-over keeps its caller's stack */
    testb $LOAD_FLAG_NO_SEGMENT_RELOAD, BP_LOAD_FLAGS(%esi)
    jnz 1f
    cli
    movl $DATA_SELECTOR, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
1:
    /* The return address lands in scratch_word and stays there. */
    leal (BP_SCRATCH_WORD + 4)(%esi), %esp
    call 2f
2:  popl %ebp
    subl $(2b - entry_32bit), %ebp      /* %ebp = run-time start of the image */

    /* The processor check runs on the decompressor_stack of the image
     * where it lies; under the EFI stub's 32-bit hand-over (an image
     * handle in firmware_interface_32) on the firmware's stack, since the
     * loader may have given the image no memory past its file. */
    leal decompressor_stack_end(%ebp), %esp
    cmpl $0, firmware_interface_32(%ebp)
    je 3f
    movl %edi, %esp
3:  call check_cpu_features
    testl %eax, %eax
    jnz cpu_check_halt

    /* Under the hand-over the identity map goes into the pages the EFI
     * stub claimed from the firmware (handover_page_tables). Otherwise
     * into the moved copy's page-table pages: the output address from the
     * image start and load_alignment, plus moved_image_offset. */
    movl handover_page_tables(%ebp), %edx
    cmpl $0, firmware_interface_32(%ebp)
    jne 9f
    movl BP_LOAD_ALIGNMENT(%esi), %eax
    leal -1(%eax), %ecx
    testl %eax, %ecx
    jnz 3f                              /* not a power of two */
    testl %eax, %eax
    jnz 4f
3:  movl $(IMAGE_LOAD_ALIGNMENT - 1), %ecx
4:  leal (%ebp,%ecx), %ebx
    notl %ecx
    andl %ecx, %ebx
    cmpl $LOWEST_OUTPUT_ADDRESS, %ebx
    jae 5f
    movl $LOWEST_OUTPUT_ADDRESS, %ebx
5:  leal (MOVED_IMAGE_OFFSET + identity_page_tables)(%ebx), %edx
9:
    /* Slot 0 of decompressor_gdt is its own descriptor-table register
     * image: point its base at the table where it lies, load it and the
     * task register. */
    leal decompressor_gdt(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl $TASK_SELECTOR, %eax
    ltr %ax

    /* Identity map of the first 4 GiB in the six pages at %edx: one
     * top-level entry, four third-level entries, 2048 2 MiB pages. Only
     * the low half of each entry is written. */
    movl %edx, %edi
    xorl %eax, %eax
    movl $(PAGE_TABLES_BYTES / 4), %ecx
    rep stosl

    leal (0x1000 + PTE_TABLE_FLAGS)(%edx), %eax
    movl %eax, 0(%edx)

    leal 0x1000(%edx), %edi
    leal (0x2000 + PTE_TABLE_FLAGS)(%edx), %eax
    movl $4, %ecx
6:  movl %eax, (%edi)
    addl $8, %edi
    addl $0x1000, %eax
    decl %ecx
    jnz 6b

    leal 0x2000(%edx), %edi
    movl $PTE_LARGE_FLAGS, %eax
    movl $2048, %ecx
7:  movl %eax, (%edi)
    addl $8, %edi
    addl $0x200000, %eax
    decl %ecx
    jnz 7b

    /* Continue at entry_64bit, or in the EFI stub when its 32-bit
     * hand-over entry brought us here with an image handle; both by way
     * of entry_32bit_long_mode. */
    leal OFFSET_ENTRY_64BIT(%ebp), %ebx
    cmpl $0, firmware_interface_32(%ebp)
    je 8f
    leal OFFSET_HANDOVER_CONTINUE(%ebp), %ebx
8:  leal entry_32bit_long_mode(%ebp), %edi

    /* PAE added to CR4 as it is; in CR0 protection and paging on, every
     * other bit clear. */
    long_mode_enter cr4=%cr4, cr3=%edx, cr0=$(CR0_PG | CR0_PE), target=%edi

/* The first 64-bit code. The processor leaves the upper halves of the
 * registers undefined across the switch; RSP, RSI (boot_params) and RBX
 * (where to go on) are used as 64-bit values from here on. */
    .code64
    .globl entry_32bit_long_mode
entry_32bit_long_mode:
    movl %esp, %esp
    movl %esi, %esi
    movl %ebx, %ebx
    jmp *%rbx
    .globl entry_32bit_end
entry_32bit_end:

    .org OFFSET_FIRMWARE_HANDOVER_32, 0
    firmware_handover_32_body

/*
 * entry_64bit: long mode, RSI = boot_params, the image and the output area
 * identity-mapped by the loader.
 */
    .org OFFSET_ENTRY_64BIT, 0
    .code64
    .globl entry_64bit
entry_64bit:
    .byte 0xE9                          /* jmp rel32, 5 bytes whatever the distance */
    .long move_image_up - (. + 4)
    nopl 0x0(%rax,%rax,1)
    .globl entry_64bit_end
entry_64bit_end:

    .org OFFSET_UEFI_IMAGE_ENTRY, 0
    uefi_image_entry_body
    .org OFFSET_HANDOVER_CONTINUE, 0
    handover_continue_body
    .code64

/*
 * move_image_up: RSI = boot_params. Copies the image's bytes (up to its
 * zero area) to output_address + moved_image_offset and continues there.
 * Leaves %r12 = output_address, %r13 = base of the copy for
 * run_moved_image.
 */
    .org OFFSET_MOVE_IMAGE_UP, 0
    .globl move_image_up
move_image_up:
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    leaq entry_32bit(%rip), %rbx        /* %rbx = run-time start */
    movl BP_LOAD_ALIGNMENT(%rsi), %eax
    leaq -1(%rax), %rcx
    testq %rax, %rcx
    jnz 1f                              /* not a power of two */
    testq %rax, %rax
    jnz 2f
1:  movl $(IMAGE_LOAD_ALIGNMENT - 1), %ecx
2:  leaq (%rbx,%rcx), %r12
    notq %rcx
    andq %rcx, %r12
    movl $LOWEST_OUTPUT_ADDRESS, %eax
    cmpq %rax, %r12
    cmovbq %rax, %r12                   /* %r12 = output_address */
    movabsq $MOVED_IMAGE_OFFSET, %r13
    addq %r12, %r13                     /* %r13 = B, base of the copy */

    /* The copy's stack, from B + offset of decompressor_stack_end. */
    leaq decompressor_stack_end(%rip), %rsp
    subq %rbx, %rsp
    addq %r13, %rsp
    pushq $0
    popfq                               /* interrupts off, direction clear */
    pushq %rsi

    /* Backwards, highest unit first: the copy lies above the source and
     * the two may overlap. */
    leaq zero_area_start(%rip), %rcx
    subq %rbx, %rcx                     /* bytes to copy, a multiple of 64 */
    leaq -8(%rbx,%rcx), %rsi
    leaq -8(%r13,%rcx), %rdi
    shrq $3, %rcx
    std
    rep movsq
    cld

    popq %rsi
    leaq run_moved_image(%rip), %rax
    subq %rbx, %rax
    addq %r13, %rax
    jmp *%rax
    .globl move_image_up_end
move_image_up_end:

    .org OFFSET_FIRMWARE_HANDOVER_64, 0
    firmware_handover_64_body

/* The gzip member holding the kernel image. */
    .org OFFSET_COMPRESSED_KERNEL, 0
    .globl compressed_kernel, compressed_kernel_end
compressed_kernel:
    .incbin PAYLOAD_FILE
compressed_kernel_end:
    .if compressed_kernel_end - compressed_kernel - COMPRESSED_LENGTH
    .error "the payload file and COMPRESSED_LENGTH disagree"
    .endif

/*
 * run_moved_image: runs in the copy; RSI = boot_params, %r12 =
 * output_address, %r13 = B, RSP = end of the copy's decompressor_stack,
 * nothing on the stack.
 */
    .section .text.run_moved_image, "ax"
    .code64
    .globl run_moved_image
run_moved_image:
    leaq zero_area_start(%rip), %rdi
    leaq zero_area_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq                           /* heap, stack and globals */

    /* The table holds link addresses: rebase them to the copy. */
    leaq got_start(%rip), %rax
    leaq got_end(%rip), %rdx
1:  cmpq %rdx, %rax
    jae 2f
    addq %r13, (%rax)
    addq $8, %rax
    jmp 1b
2:
    /* Where the kernel's segments may go, as offsets from the output
     * address: the whole area up to the end of the copy's page tables,
     * and the moves' bytes only below the code that runs them. */
    leaq (identity_page_tables + PAGE_TABLES_BYTES)(%rip), %rax
    subq %r12, %rax
    movq %rax, output_area_size(%rip)
    leaq run_moved_image(%rip), %rax
    subq %r12, %rax
    movq %rax, moved_code_offset(%rip)

    movq %rsi, %rbx                     /* boot_params, kept across the call */
    movq %rsi, %rdi
    leaq decompressor_heap(%rip), %rsi
    leaq compressed_kernel(%rip), %rdx
    movabsq $COMPRESSED_LENGTH, %rcx
    movq %r12, %r8
    movabsq $KERNEL_IMAGE_SIZE, %r9
    movabsq $KERNEL_MEMORY_SIZE, %rax
    subq $8, %rsp                       /* 16-byte aligned at the call */
    pushq %rax                          /* run size: the seventh argument */
    call decompress_kernel

    leaq decompressor_stack_end(%rip), %rsp
    movq %rbx, %rsi
    jmp *%rax
    .globl run_moved_image_end
run_moved_image_end:

/* The EFI stub's 32-bit hand-over, before entry_32bit. */
    firmware_handover_32_prepare_body

/* A processor that fails check_cpu_features stops here, without a word.
 * Reached from 32-bit code; the bytes mean the same in both modes. */
    .code32
    .globl cpu_check_halt
cpu_check_halt:
    hlt
    jmp cpu_check_halt
    .globl cpu_check_halt_end
cpu_check_halt_end:

/*
 * decompressor_gdt: slot 0 is the table's own descriptor-table register
 * image (limit = size of the table in bytes, base = link address until
 * entry_32bit writes the run-time one).
 */
    .section .data.decompressor_gdt, "aw"
    .balign 16
    .globl decompressor_gdt, decompressor_gdt_end
decompressor_gdt:
    .word decompressor_gdt_end - decompressor_gdt
    .long decompressor_gdt
    .word 0
    long_mode_gdt_descriptors decompressor_gdt
decompressor_gdt_end:
