// An ordinary small kernel for the payload step's tests: entry code at the
// start of .text, more code after it, and 2.5 MiB of data that
// test_kernel.ld places where each test asks (DATA_ADDRESS).
    .section .text.entry, "ax"
    .globl kernel_entry
kernel_entry:
    cli
1:  hlt
    jmp 1b

    .text
    .globl kernel_later_code
kernel_later_code:
    .fill 0x1000, 1, 0x90
    ret

    .data
    .globl kernel_data
kernel_data:
    .rept 0x28000
    .quad 0x0123456789ABCDEF, 0xFEDCBA9876543210
    .endr

    .section .note.GNU-stack, "", @progbits
