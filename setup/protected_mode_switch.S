// The switch from real mode to flat 32-bit protected mode and the first
// 32-bit code. Entered from protected_mode_enter with interrupts off, A20
// open and both descriptor tables loaded; CS = DS = the setup segment.
//
//   in:  EAX = entry address (entry32_address)
//        EDX = linear address of boot_params
//   out, at the entry: CS 0x10; DS ES FS GS SS 0x18; TR 0x20; LDT null;
//        EAX = entry, ESI = boot_params, ESP = linear setup stack,
//        EBX ECX EDX EBP EDI = 0.

// CODE_SELECTOR, DATA_SELECTOR, TASK_SELECTOR, CR0_PE
#include "tovak_asm_offsets.h"

    .code16
    .section .text.protected_mode_switch, "ax"

    .globl protected_mode_switch
    .type protected_mode_switch, @function
protected_mode_switch:
    movl    %edx, %esi

    // EBX = linear base of the setup segment.
    xorl    %ebx, %ebx
    movw    %cs, %bx
    shll    $4, %ebx

    // The far jump below was linked with pm32_landing's offset in the
    // segment; make it the linear address, then jump to the next
    // instruction so that the rewritten bytes are fetched afresh.
    addl    %ebx, pm32_jump_offset
    jmp     1f
1:
    movw    $DATA_SELECTOR, %cx
    movw    $TASK_SELECTOR, %di

    movl    %cr0, %edx
    orb     $CR0_PE, %dl
    movl    %edx, %cr0

    // ljmpl $CODE_SELECTOR, $pm32_landing (linear)
    .byte   0x66, 0xEA
pm32_jump_offset:
    .long   pm32_landing
    .word   CODE_SELECTOR
    .size protected_mode_switch, . - protected_mode_switch

    .code32
    .globl pm32_landing
    .type pm32_landing, @function
pm32_landing:
    movw    %cx, %ds
    movw    %cx, %es
    movw    %cx, %fs
    movw    %cx, %gs
    movw    %cx, %ss
    addl    %ebx, %esp              // setup-segment offset -> linear

    ltr     %di

    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %ebx, %ebx
    xorl    %ebp, %ebp
    xorl    %edi, %edi

    lldt    %cx

    jmpl    *%eax
    .size pm32_landing, . - pm32_landing

    .section .note.GNU-stack, "", @progbits
