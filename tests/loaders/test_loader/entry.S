/* Test loader: multiboot header, start-up, and the two ways into the boot
 * image (32-bit protected mode at entry_32bit, long mode at entry_64bit). */

    .set MB_MAGIC, 0x1BADB002
    .set HANDOVER_IMAGE_HANDLE, 0x7A11     /* any nonzero handle */
    .set MB_FLAGS, 0x00000003          /* page-aligned modules, memory info */

    .section .multiboot, "a"
    .balign 4
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)

    .code32
    .text
    .globl loader_start
loader_start:
    cli
    cld
    movl $loader_stack_top, %esp
    pushl %ebx                          /* multiboot information */
    pushl %eax                          /* multiboot magic */
    call loader_main
1:  hlt
    jmp 1b

/* uint64_t read_tsc(void) */
    .globl read_tsc
read_tsc:
    rdtsc
    ret

/* Loads the loader's descriptor table, reloads CS with 0x10 and DS, ES,
 * FS, GS and SS with the data selector in AX. */
load_loader_gdt:
    lgdt loader_gdt_register
    ljmp $0x10, $1f
1:
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    ret

/* void enter_32bit(uint32_t entry, uint32_t params, uint32_t data_selector,
 *                  uint32_t cr0_bits)
 * Flat 32-bit protected mode, paging off, ESI = params. The data selector
 * goes into DS, ES, SS, FS and GS before the jump; cr0_bits are set in CR0
 * as well. */
    .globl enter_32bit
enter_32bit:
    movl 4(%esp), %edi                  /* entry */
    movl 8(%esp), %esi                  /* boot_params */
    movl 12(%esp), %edx                 /* data selector */
    movl 16(%esp), %ecx                 /* extra CR0 bits */
    movl %cr0, %eax
    orl %ecx, %eax
    movl %eax, %cr0
    movl %edx, %eax
    call load_loader_gdt
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebp, %ebp
    jmp *%edi

/* void enter_handover32(uint32_t entry, uint32_t params, uint32_t system_table,
 *                       uint32_t pdpt)
 * The 32-bit EFI hand-over convention: flat 32-bit protected mode, on the
 * stack a return address (0: never used), the image handle, the system
 * table and boot_params. With a nonzero pdpt, PAE paging on through it
 * first, as 32-bit firmware runs. */
    .globl enter_handover32
enter_handover32:
    movl 4(%esp), %edi                  /* entry */
    movl 8(%esp), %esi                  /* boot_params */
    movl 12(%esp), %edx                 /* system table */
    movl 16(%esp), %ebx                 /* PAE page-directory-pointer table */
    movl $0x18, %eax
    call load_loader_gdt
    testl %ebx, %ebx
    jz 1f
    movl %cr4, %eax
    orl $0x20, %eax                     /* PAE */
    movl %eax, %cr4
    movl %ebx, %cr3
    movl %cr0, %eax
    orl $0x80000000, %eax               /* paging */
    movl %eax, %cr0
1:  pushl %esi
    pushl %edx
    pushl $HANDOVER_IMAGE_HANDLE
    pushl $0
    jmp *%edi

/* void enter_64bit(uint32_t entry, uint32_t params, uint32_t pml4,
 *                  uint32_t stack_top)
 * Long mode on the loader's identity map, CS 0x28, RSI = params. */
    .globl enter_64bit
enter_64bit:
    movl 4(%esp), %edi                  /* entry */
    movl 8(%esp), %esi                  /* boot_params */
    movl 12(%esp), %ebx                 /* top-level page table */
    movl 16(%esp), %ebp                 /* stack */
    movl $0x18, %eax
    call load_loader_gdt
    movl %cr4, %eax
    orl $0x20, %eax                     /* PAE */
    movl %eax, %cr4
    movl %ebx, %cr3
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax                    /* long mode enable */
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax               /* paging, protection */
    movl %eax, %cr0
    ljmp $0x28, $2f
    .code64
2:  movl %esi, %esi                     /* upper halves zero */
    movl %edi, %edi
    movl %ebp, %esp
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebp, %ebp
    jmpq *%rdi
    .code32

    .data
    .balign 16
    .globl loader_gdt
loader_gdt:
    .quad 0                             /* 0x00 */
    .quad 0                             /* 0x08 */
    .quad 0x00CF9A000000FFFF            /* 0x10 flat 32-bit code */
    .quad 0x00CF92000000FFFF            /* 0x18 flat data */
    .quad 0x00CF92000000FFFF            /* 0x20 flat data, a second one */
    .quad 0x00AF9A000000FFFF            /* 0x28 64-bit code */
loader_gdt_end:
    .balign 4
    .word 0
loader_gdt_register:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .bss
    .balign 16
    .globl loader_stack_top
loader_stack:
    .skip 16384
loader_stack_top:

    .section .note.GNU-stack, "", @progbits
