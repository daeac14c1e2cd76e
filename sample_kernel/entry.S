/* Sample kernel entry: the first bytes of the first PT_LOAD segment.
 * Records the machine state exactly as the boot image left it, before any
 * instruction that could change it, then runs the report on a stack of its
 * own. Everything is addressed relative to RIP. */

    .code64
    .section .text.entry, "ax"
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    /* MOV changes no flags: RSP, RSI and the segment registers first, the
     * flags register right after them. */
    movq %rsp, entry_rsp(%rip)
    movq %rsi, entry_rsi(%rip)
    movw %cs, entry_cs(%rip)
    movw %ds, entry_ds(%rip)
    movw %es, entry_es(%rip)
    movw %ss, entry_ss(%rip)
    movw %fs, entry_fs(%rip)
    movw %gs, entry_gs(%rip)
    pushfq
    popq entry_rflags(%rip)
    rdtsc
    shlq $32, %rdx
    orq %rdx, %rax
    movq %rax, entry_tsc(%rip)
    leaq kernel_entry(%rip), %rax
    movq %rax, entry_rip(%rip)
    movq %cr0, %rax
    movq %rax, entry_cr0(%rip)
    movq %cr3, %rax
    movq %rax, entry_cr3(%rip)
    movq %cr4, %rax
    movq %rax, entry_cr4(%rip)
    movl $0xC0000080, %ecx
    rdmsr
    shlq $32, %rdx
    orq %rdx, %rax
    movq %rax, entry_efer(%rip)

    cli
    cld
    leaq kernel_stack_top(%rip), %rsp
    xorl %ebp, %ebp
    call kernel_main
1:  hlt
    jmp 1b
    .size kernel_entry, . - kernel_entry

    .section .data, "aw"
    .balign 8
    .globl entry_rip, entry_rsi, entry_rsp, entry_rflags, entry_tsc
    .globl entry_cr0, entry_cr3, entry_cr4, entry_efer
    .globl entry_cs, entry_ds, entry_es, entry_ss, entry_fs, entry_gs
    .hidden entry_rip, entry_rsi, entry_rsp, entry_rflags, entry_tsc
    .hidden entry_cr0, entry_cr3, entry_cr4, entry_efer
    .hidden entry_cs, entry_ds, entry_es, entry_ss, entry_fs, entry_gs
entry_rip:    .quad 0
entry_rsi:    .quad 0
entry_rsp:    .quad 0
entry_rflags: .quad 0
entry_tsc:    .quad 0
entry_cr0:    .quad 0
entry_cr3:    .quad 0
entry_cr4:    .quad 0
entry_efer:   .quad 0
entry_cs:     .word 0
entry_ds:     .word 0
entry_es:     .word 0
entry_ss:     .word 0
entry_fs:     .word 0
entry_gs:     .word 0

    /* The kernel's own stack; not in the file, so never cleared by anyone
     * and never needing to be. */
    .section .bss, "aw", @nobits
    .balign 16
kernel_stack:
    .skip 16384
kernel_stack_top:

    /* A note segment, skipped by the placement code. */
    .section .note.tovak, "a", @note
    .balign 4
    .long 6f - 5f           /* name size */
    .long 8f - 7f           /* descriptor size */
    .long 1                 /* type */
5:  .asciz "Tovak"
6:  .balign 4
7:  .asciz "sample kernel"
8:  .balign 4

    .section .note.GNU-stack, "", @progbits
