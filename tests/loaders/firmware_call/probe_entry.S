/*
 * Call-routine probe: start-up into long mode, the firmware stand-ins that
 * firmware_call_64 and firmware_call_32 call, and the two case runners that
 * set registers before a call and record them after it (probe.cpp checks).
 *
 * Record layouts: probe.cpp's structs of the same names, whose offsets it
 * checks at compile time.
 */

#define CR0_TS          0x8

    .set MB_MAGIC, 0x1BADB002
    .set MB_FLAGS, 0x00010000          /* load addresses in the header */

    .section .multiboot, "a"
    .balign 4
multiboot_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)
    .long multiboot_header
    .long probe_load_start
    .long probe_load_end
    .long probe_bss_end
    .long probe_start

/* ------------------------------------------------------------ start-up */
    .text
    .code32
    .globl probe_start
probe_start:
    cli
    cld
    movl $probe_stack_top, %esp
    movb $0xFF, %al                     /* every PIC line masked */
    outb %al, $0x21
    outb %al, $0xA1

    lgdt probe_gdt_register
    ljmp $0x28, $1f
1:  movl $0x18, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    /* Identity map of the first 1 GiB, 2 MiB pages. */
    movl $probe_long_tables, %edi
    movl $(3 * 4096 / 4), %ecx
    xorl %eax, %eax
    rep stosl
    movl $(probe_long_tables + 0x1000 + 3), probe_long_tables
    movl $(probe_long_tables + 0x2000 + 3), probe_long_tables + 0x1000
    movl $probe_long_tables + 0x2000, %edi
    movl $0x83, %eax
    movl $512, %ecx
2:  movl %eax, (%edi)
    addl $8, %edi
    addl $0x200000, %eax
    loop 2b

    movl $0x620, %eax                   /* PAE, OSFXSR, OSXMMEXCPT */
    movl %eax, %cr4
    movl $probe_long_tables, %eax
    movl %eax, %cr3
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    movl $0x80000023, %eax              /* PG, NE, MP, PE */
    movl %eax, %cr0
    ljmp $0x10, $3f
    .code64
3:  movq $probe_stack_top, %rsp
    call probe_main
4:  hlt
    jmp 4b

/* ------------------------------------------------ 64-bit firmware stand-in
 * UEFI x64 convention. Records what it was given, clobbers XMM0-5 and the
 * volatile registers, returns fw64_status. */
    .globl fake_firmware_64
fake_firmware_64:
    movq %rcx, fw64_seen + 0x00(%rip)
    movq %rdx, fw64_seen + 0x08(%rip)
    movq %r8, fw64_seen + 0x10(%rip)
    movq %r9, fw64_seen + 0x18(%rip)
    movq 0x28(%rsp), %rax
    movq %rax, fw64_seen + 0x20(%rip)
    movq 0x30(%rsp), %rax
    movq %rax, fw64_seen + 0x28(%rip)
    movq %rsp, fw64_seen + 0x30(%rip)
    movq %cr0, %rax
    movq %rax, fw64_seen + 0x38(%rip)
    incq fw64_seen + 0x40(%rip)
    pcmpeqd %xmm0, %xmm0
    pcmpeqd %xmm1, %xmm1
    pcmpeqd %xmm2, %xmm2
    pcmpeqd %xmm3, %xmm3
    pcmpeqd %xmm4, %xmm4
    pcmpeqd %xmm5, %xmm5
    movq $-1, %rcx
    movq $-1, %rdx
    movq $-1, %r8
    movq $-1, %r9
    movq $-1, %r10
    movq $-1, %r11
    movq fw64_status(%rip), %rax
    ret

/* ------------------------------------------------ 32-bit firmware stand-in
 * 32-bit protected mode, arguments on the stack. Records the processor
 * state it runs in, reads the word at fw32_alias_address (a second mapping
 * that exists only under the firmware's own page tables), turns interrupts
 * on as firmware may, and returns fw32_status. Keeps EBX, ESI, EDI, EBP. */
    .code32
    .globl fake_firmware_32
fake_firmware_32:
    movl %cr0, %eax
    movl %eax, fw32_seen + 0x00
    movl %cr3, %eax
    movl %eax, fw32_seen + 0x04
    movl %cr4, %eax
    movl %eax, fw32_seen + 0x08
    movl $0xC0000080, %ecx
    rdmsr
    movl %eax, fw32_seen + 0x0C
    xorl %eax, %eax
    movw %cs, %ax
    movl %eax, fw32_seen + 0x10
    movw %ds, %ax
    movl %eax, fw32_seen + 0x14
    movw %es, %ax
    movl %eax, fw32_seen + 0x18
    movw %ss, %ax
    movl %eax, fw32_seen + 0x1C
    movl 4(%esp), %eax
    movl %eax, fw32_seen + 0x20
    movl 8(%esp), %eax
    movl %eax, fw32_seen + 0x24
    movl 12(%esp), %eax
    movl %eax, fw32_seen + 0x28
    movl 16(%esp), %eax
    movl %eax, fw32_seen + 0x2C
    movl 20(%esp), %eax
    movl %eax, fw32_seen + 0x30
    movl %esp, fw32_seen + 0x34
    sgdt fw32_seen + 0x38
    incl fw32_seen + 0x40
    movl fw32_alias_address, %eax
    testl %eax, %eax
    jz 1f
    movl (%eax), %eax
    movl %eax, fw32_seen + 0x44
1:  sti
    movl $-1, %ecx
    movl $-1, %edx
    movl fw32_status, %eax
    ret
    .code64

/* -------------------------------------------------------- case runners */
#define PATTERN_RBX 0x0B0B0B0B1B1B1B1B
#define PATTERN_RBP 0x0C0C0C0C1C1C1C1C
#define PATTERN_R12 0x1212121222222222
#define PATTERN_R13 0x1313131323232323
#define PATTERN_R14 0x1414141424242424
#define PATTERN_R15 0x1515151525252525

.macro set_patterns
    movabsq $PATTERN_RBX, %rbx
    movabsq $PATTERN_RBP, %rbp
    movabsq $PATTERN_R12, %r12
    movabsq $PATTERN_R13, %r13
    movabsq $PATTERN_R14, %r14
    movabsq $PATTERN_R15, %r15
.endm

.macro save_callers
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
.endm

.macro restore_callers
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
.endm

/* void run_call_64(const call64_case* c, call64_result* r) */
    .globl run_call_64
run_call_64:
    save_callers
    movq %rsi, result_pointer(%rip)
    movdqu 0x40(%rdi), %xmm0
    movdqu 0x50(%rdi), %xmm1
    movdqu 0x60(%rdi), %xmm2
    movdqu 0x70(%rdi), %xmm3
    movdqu 0x80(%rdi), %xmm4
    movdqu 0x90(%rdi), %xmm5
    movq %cr0, %rax
    andq $~CR0_TS, %rax
    orq 0x30(%rdi), %rax                /* CR0_TS or 0 */
    movq %rax, %cr0
    movq %rsp, 0xA8(%rsi)
    set_patterns
    pushq 0x28(%rdi)                    /* a6; 16-byte aligned at the call */
    movq 0x00(%rdi), %rsi
    movq 0x10(%rdi), %rcx
    movq 0x18(%rdi), %r8
    movq 0x20(%rdi), %r9
    movq 0x08(%rdi), %rdx
    leaq fake_firmware_64(%rip), %rdi
    call firmware_call_64
    addq $8, %rsp
    movq result_pointer(%rip), %rdi
    movq %rax, 0x00(%rdi)
    movq %cr0, %rax
    movq %rax, 0x08(%rdi)
    clts
    movdqu %xmm0, 0x10(%rdi)
    movdqu %xmm1, 0x20(%rdi)
    movdqu %xmm2, 0x30(%rdi)
    movdqu %xmm3, 0x40(%rdi)
    movdqu %xmm4, 0x50(%rdi)
    movdqu %xmm5, 0x60(%rdi)
    movq %rbx, 0x70(%rdi)
    movq %rbp, 0x78(%rdi)
    movq %r12, 0x80(%rdi)
    movq %r13, 0x88(%rdi)
    movq %r14, 0x90(%rdi)
    movq %r15, 0x98(%rdi)
    movq %rsp, 0xA0(%rdi)
    restore_callers
    ret

/* void run_call_32(const call32_case* c, call32_result* r)
 * ES holds selector 0x20 (a second data descriptor) during the call, so
 * that a routine that puts 0x18 everywhere shows. */
    .globl run_call_32
run_call_32:
    save_callers
    movq %rsi, result_pointer(%rip)
    movl $0x20, %eax
    movl %eax, %es
    sgdt 0x50(%rsi)
    movq %rsp, 0xA8(%rsi)
    set_patterns
    movq 0x00(%rdi), %rsi
    movq 0x08(%rdi), %rdx
    movq 0x10(%rdi), %rcx
    movq 0x18(%rdi), %r8
    movq 0x20(%rdi), %r9
    leaq fake_firmware_32(%rip), %rdi
    call firmware_call_32
    movq result_pointer(%rip), %rdi
    movq %rax, 0x00(%rdi)
    movq %rbx, 0x08(%rdi)
    movq %rbp, 0x10(%rdi)
    movq %r12, 0x18(%rdi)
    movq %r13, 0x20(%rdi)
    movq %r14, 0x28(%rdi)
    movq %r15, 0x30(%rdi)
    movl %ds, %eax
    movq %rax, 0x38(%rdi)
    movl %es, %eax
    movq %rax, 0x40(%rdi)
    movl %ss, %eax
    movq %rax, 0x48(%rdi)
    sgdt 0x60(%rdi)
    pushfq
    popq %rax
    movq %rax, 0x70(%rdi)
    movq %cr0, %rax
    movq %rax, 0x78(%rdi)
    movq %cr3, %rax
    movq %rax, 0x80(%rdi)
    movq %cr4, %rax
    movq %rax, 0x88(%rdi)
    movl $0xC0000080, %ecx
    rdmsr
    movq %rax, 0x90(%rdi)
    movl %cs, %eax
    movq %rax, 0x98(%rdi)
    movq %rsp, 0xA0(%rdi)
    movl $0x18, %eax
    movl %eax, %es
    restore_callers
    ret

/* ----------------------------------------------------------------- data */
    .data
    .balign 16
    .globl probe_gdt, probe_gdt_register
/* The stub side's table: 64-bit code at 0x10 as in the image's tables. */
probe_gdt:
    .quad 0                             /* 0x00 */
    .quad 0                             /* 0x08 */
    .quad 0x00AF9A000000FFFF            /* 0x10 64-bit code */
    .quad 0x00CF92000000FFFF            /* 0x18 flat data */
    .quad 0x00CF92000000FFFF            /* 0x20 flat data, a second one */
    .quad 0x00CF9A000000FFFF            /* 0x28 flat 32-bit code (start-up) */
probe_gdt_end:
    .balign 4
    .word 0
probe_gdt_register:
    .word probe_gdt_end - probe_gdt - 1
    .long probe_gdt

    .balign 8
result_pointer:
    .quad 0

    .bss
    .balign 4096
    .globl probe_long_tables
probe_long_tables:
    .skip 3 * 4096
    .balign 16
probe_stack:
    .skip 16384
    .globl probe_stack_top
probe_stack_top:

    .section .note.GNU-stack, "", @progbits
