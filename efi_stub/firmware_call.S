/*
 * The two call routines of the EFI stub: every firmware service is reached
 * through the service_caller of the firmware interface record, which holds
 * one of these.
 *
 *   uint64_t firmware_call_64(fn, a1, a2, a3, a4, a5, a6)
 *   uint64_t firmware_call_32(fn, a1, a2, a3, a4, a5)
 *
 * The stub's code calls them in its own convention (fn in RDI, a1 to a5 in
 * RSI, RDX, RCX, R8, R9, a6 on the stack); the firmware's convention is the
 * 64-bit one of UEFI x64 (RCX, RDX, R8, R9, then the stack above a 32-byte
 * shadow area) or, for 32-bit firmware, arguments on the stack in 32-bit
 * protected mode.
 *
 * Both routines are position-independent: the image runs wherever it was
 * loaded (and firmware_call_32's 32-bit half learns its addresses from the
 * stack and from registers, never from a link address).
 */

/* The processor's bits (CR0_*, CR4_PAE, MSR_EFER, EFER_LME_BIT), the
 * selectors (CODE_SELECTOR and DATA_SELECTOR, in the firmware's table and
 * in thunk_gdt) and the layout of saved_firmware_paging (FIRMWARE_PAGING_*),
 * the firmware's CR0, CR3 and CR4 at the 32-bit hand-over. */
#include "tovak_asm_offsets.h"
#include "tovak/hw/long_mode_switch.inc"

    .text
    .code64

/*
 * firmware_call_64: UEFI x64 convention. The firmware may use the x87 and
 * SSE units, so CR0.TS is cleared for the call; XMM0 to XMM5, which the
 * convention lets the callee change, are kept for the caller as they were.
 */
    .globl firmware_call_64
    .type firmware_call_64, @function
firmware_call_64:
    pushq %rbp
    movq %rsp, %rbp                     /* a6 at 16(%rbp) */
    subq $0x70, %rsp                    /* XMM0-5 at 0x00-0x5F, CR0 at 0x60 */
    andq $-16, %rsp

    movq %cr0, %rax
    movq %rax, 0x60(%rsp)
    andq $~CR0_TS, %rax
    movq %rax, %cr0

    movdqa %xmm0, 0x00(%rsp)
    movdqa %xmm1, 0x10(%rsp)
    movdqa %xmm2, 0x20(%rsp)
    movdqa %xmm3, 0x30(%rsp)
    movdqa %xmm4, 0x40(%rsp)
    movdqa %xmm5, 0x50(%rsp)

    /* Shadow area (0x00-0x1F), a5 at 0x20, a6 at 0x28; 16-byte aligned. */
    subq $0x30, %rsp
    movq %r9, 0x20(%rsp)
    movq 16(%rbp), %rax
    movq %rax, 0x28(%rsp)
    movq %r8, %r9                       /* a4 */
    movq %rcx, %r8                      /* a3 */
    movq %rsi, %rcx                     /* a1; a2 stays in RDX */
    call *%rdi
    addq $0x30, %rsp

    movdqa 0x00(%rsp), %xmm0
    movdqa 0x10(%rsp), %xmm1
    movdqa 0x20(%rsp), %xmm2
    movdqa 0x30(%rsp), %xmm3
    movdqa 0x40(%rsp), %xmm4
    movdqa 0x50(%rsp), %xmm5
    movq 0x60(%rsp), %rdx
    movq %rdx, %cr0                     /* CR0.TS as it was */

    movq %rbp, %rsp
    popq %rbp
    ret
    .size firmware_call_64, . - firmware_call_64

/*
 * firmware_call_32: 32-bit firmware, reached from long mode. Runs on the
 * identity map and descriptor table of entry_32bit; the stub's code, its
 * stack, its data and the function all lie below 4 GiB.
 *
 * Out of long mode into the firmware's flat 32-bit protected mode (selectors
 * 0x10 and 0x18 of the firmware's own table, saved_firmware_gdt), in the
 * paging state the firmware handed over in: 32-bit firmware may run with
 * paging on (PAE, its own identity map), and then it is called with its own
 * CR0, CR3 and CR4 (saved_firmware_paging); firmware that handed over with
 * paging off is called with paging off. Back into long mode through
 * thunk_gdt, the 32-bit status widened to a 64-bit one.
 *
 * Stack while the firmware runs (offsets from the 32-bit stack pointer at
 * the call):
 *   0x00-0x13  a1..a5, low 32 bits each (the firmware's argument list)
 *   0x14       the function's address, then the firmware's status
 *   0x18-0x1F  unused
 *   0x20/0x28/0x30  SS, ES, DS of the caller
 *   0x38       address of thunk_gdt      0x3C  address of firmware_32_return
 *   0x40...    RBX, RBP, R12-R15 of the caller, the return address
 * Registers the firmware keeps across the call carry what the way back
 * needs: ESI = saved_firmware_paging, EDI = the stub's CR3, EBX = its CR4,
 * EBP = its CR0.
 *
 * Kept for the caller: RBX, RBP and R12-R15 (the upper halves of the
 * registers and R8-R15 are not preserved across a switch out of 64-bit
 * mode), DS, ES, SS and the descriptor-table register. Interrupts are off
 * after every call whatever the firmware did with them.
 */
    .globl firmware_call_32
    .type firmware_call_32, @function
firmware_call_32:
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx

    leaq thunk_gdt(%rip), %rax
    movl %eax, 2(%rax)                  /* the table's own base, low 32 bits */
    leaq firmware_32_return(%rip), %r10
    shlq $32, %r10
    movl %eax, %eax
    orq %rax, %r10
    pushq %r10                          /* thunk_gdt, firmware_32_return */

    movl %ds, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ss, %eax
    pushq %rax

    subq $0x20, %rsp
    movl %esi, 0x00(%rsp)
    movl %edx, 0x04(%rsp)
    movl %ecx, 0x08(%rsp)
    movl %r8d, 0x0C(%rsp)
    movl %r9d, 0x10(%rsp)
    movl %edi, 0x14(%rsp)               /* the function */

    sgdt saved_stub_gdt(%rip)
    leaq 1f(%rip), %rax
    movq %rax, saved_return(%rip)

    leaq saved_firmware_paging(%rip), %rsi
    movq %cr3, %rdi
    movq %cr4, %rbx
    movq %cr0, %rbp
    leaq firmware_32_trampoline(%rip), %rax

    lgdt saved_firmware_gdt(%rip)
    pushq $CODE_SELECTOR
    pushq %rax
    lretq                               /* to 32-bit code at selector 0x10 */

    /* Back in long mode on thunk_gdt (from firmware_32_return), RSP at
     * the argument slots, the firmware's status in the slot at 0x14. */
1:  movl 0x14(%rsp), %eax
    addq $0x20, %rsp
    lgdt saved_stub_gdt(%rip)
    popq %rcx
    movl %ecx, %ss
    popq %rcx
    movl %ecx, %es
    popq %rcx
    movl %ecx, %ds

    /* Bits 31-28 of the status (error and the three below) move to 63-60;
     * 0 stays 0. */
    movl %eax, %eax
    movl %eax, %edx
    andl $0x0FFFFFFF, %eax
    andl $0xF0000000, %edx
    shlq $32, %rdx
    orq %rdx, %rax

    addq $8, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    ret
    .size firmware_call_32, . - firmware_call_32

/* Runs as 32-bit code: compatibility mode first, then, once CR0.PG is
 * clear, plain 32-bit protected mode. */
    .code32
    .globl firmware_32_trampoline
    .type firmware_32_trampoline, @function
firmware_32_trampoline:
    movl $DATA_SELECTOR, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %cr3, %eax
    movl %eax, %cr3
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0                     /* out of long mode */
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    /* Firmware that runs with paging gets its own paging back. */
    testl $CR0_PG, FIRMWARE_PAGING_CR0(%esi)
    jz 2f
    movl FIRMWARE_PAGING_CR4(%esi), %eax
    movl %eax, %cr4
    movl FIRMWARE_PAGING_CR3(%esi), %eax
    movl %eax, %cr3
    movl FIRMWARE_PAGING_CR0(%esi), %eax
    movl %eax, %cr0
2:
    call *0x14(%esp)
    cli
    movl %eax, 0x14(%esp)               /* the status */

    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0                     /* the firmware's paging off again */

    movl 0x38(%esp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)                         /* thunk_gdt, 32-bit form */

    /* The stub's own CR4, CR3 and CR0 again: long mode, on to
     * firmware_32_return at thunk_gdt's 64-bit code. */
    movl 0x3C(%esp), %esi
    long_mode_enter cr4=%ebx, cr3=%edi, cr0=%ebp, target=%esi
    .size firmware_32_trampoline, . - firmware_32_trampoline

    .code64
    .globl firmware_32_return
    .type firmware_32_return, @function
firmware_32_return:
    movl %esp, %esp                     /* its upper half is undefined after 32-bit code */
    jmp *saved_return(%rip)
    .size firmware_32_return, . - firmware_32_return

    .section .note.GNU-stack, "", @progbits
