// void bios_call(uint8_t interrupt, const bios_call_regs* in, bios_call_regs* out)
//
// Called from the compiled code with -mregparm=3: AL = interrupt number,
// EDX = in, ECX = out (or 0); 32-bit return address. Both records lie in
// the setup segment; SS = DS = ES = CS.
//
// The record (BIOS_CALL_REGS_SIZE, 44 bytes) is laid out so that it can be popped into the
// registers as one block: EDI ESI EBP (ESP) EBX EDX ECX EAX as pop-all takes
// them, then GS FS ES DS and EFLAGS. After the interrupt the registers are
// pushed back in the same order, which rebuilds the record on the stack.

#include "tovak_asm_offsets.h"

    .code16
    .section .text.bios_call, "ax"
    .globl bios_call
    .type bios_call, @function
bios_call:
    // The INT below carries its vector in its second byte. Rewrite it only
    // when it changes, then jump to discard what the processor may already
    // have fetched of it.
    cmpb    %al, bios_call_vector
    je      1f
    movb    %al, bios_call_vector
    jmp     1f
1:
    // The caller's flags, FS, GS and general registers.
    pushfl
    pushw   %fs
    pushw   %gs
    pushal

    // A copy of the input record on the stack, popped into the registers.
    subw    $BIOS_CALL_REGS_SIZE, %sp
    movw    %dx, %si
    movw    %sp, %di
    movw    $(BIOS_CALL_REGS_SIZE / 4), %cx
    rep movsl
    popal                       // the ESP slot is skipped
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popfl

    .byte   0xCD                // int $n
bios_call_vector:
    .byte   0x00

    // The registers as the BIOS left them, as a record.
    pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal

    cld
    movzwl  %sp, %esp           // whatever the BIOS left in the upper half
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es

    // The output pointer: the caller's ECX, in its saved registers above
    // the record (pop-all order: ECX at +24).
    movl    (BIOS_CALL_REGS_SIZE + 24)(%esp), %edi
    testl   %edi, %edi
    jz      2f
    movw    %sp, %si
    movw    $(BIOS_CALL_REGS_SIZE / 4), %cx
    rep movsl
2:
    addw    $BIOS_CALL_REGS_SIZE, %sp
    popal
    popw    %gs
    popw    %fs
    popfl                       // the caller's IF and DF come back
    retl
    .size bios_call, . - bios_call

    .section .note.GNU-stack, "", @progbits
