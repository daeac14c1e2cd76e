/*
 * The EFI stub's entries, at fixed offsets of the protected-mode image.
 * head.S includes this file and expands each macro in its slot:
 *
 *   0x190  firmware_handover_32   32-bit hand-over (a loader on 32-bit firmware)
 *   0x210  uefi_image_entry       the PE entry point (64-bit firmware)
 *   0x260  handover_continue      where every path meets; runs efi_main
 *   0x390  firmware_handover_64   64-bit hand-over
 *
 * None returns to its caller. A NULL from create_boot_params or efi_main
 * ends in efi_halt. The slots are small (protected_mode_image.ld fails the
 * link when a routine outgrows its slot).
 *
 * Uses head.S's offsets (OFFSET_*, PAGE_TABLES_BYTES), what
 * tovak_asm_offsets.h gives (the records' BP_*, FI_* and FIRMWARE_PAGING_*,
 * CR0_PG), which head.S includes, and entry_32bit.
 */

/*
 * firmware_handover_32: flat 32-bit protected mode, boot services running,
 * on the stack a return address, the image handle, the system table and the
 * loader's boot_params. The active table is the firmware's, with code at
 * 0x10 and data at 0x18.
 *
 * Interrupts go off first, whatever the record's flags say: long mode must
 * never be entered with the firmware's 32-bit interrupt table live. The
 * rest (signature, page-table pages, paging state) is done by
 * firmware_handover_32_prepare, which has more room than this slot.
 */
.macro firmware_handover_32_body
    .code32
    .globl firmware_handover_32
firmware_handover_32:
    cli
    addl $4, %esp                       /* the return address: never used */
    popl %ecx                           /* image handle */
    popl %edx                           /* system table */
    popl %esi                           /* boot_params */
    /* The caller's stack stays in use: it is the firmware's, and the
     * firmware runs on it again at every call the stub makes. */
    call 1f
1:  popl %ebp
    subl $(1b - entry_32bit), %ebp      /* %ebp = run-time start of the image */

    movl %ecx, (firmware_interface_32 + FI_IMAGE_HANDLE)(%ebp)
    movl %edx, (firmware_interface_32 + FI_SYSTEM_TABLE)(%ebp)
    sgdt saved_firmware_gdt(%ebp)
    leal firmware_interface_32(%ebp), %eax
    movl %eax, entry_interface(%ebp)
    jmp firmware_handover_32_prepare
    .globl firmware_handover_32_end
firmware_handover_32_end:
.endm

/*
 * firmware_handover_32_prepare: still in the firmware's own mode, on its
 * stack; EBP = run-time start, ESI = boot_params, EDX = system table.
 *
 * A loader may give the image no more memory than its file: nothing here
 * or in entry_32bit writes past the file before efi_main has moved the
 * image into pages of its own. So the identity map that long mode needs
 * goes into pages claimed from the firmware (EfiLoaderData, below 4 GiB),
 * and the stack stays the caller's. A system table with the wrong
 * signature stops here, without a word and before any firmware call.
 *
 * 32-bit firmware may hand over with paging on (PAE, an identity map):
 * entry_32bit must start with paging off, so the firmware's CR0, CR3 and
 * CR4 are kept for firmware_call_32 (saved_firmware_paging) and paging is
 * switched off here; the code runs identity-mapped, so nothing moves under
 * it. Firmware that hands over with paging off keeps it off.
 *
 * Like firmware_handover_32 it addresses the image's data as link address
 * + EBP.
 */
.macro firmware_handover_32_prepare_body
    .pushsection .text.firmware_handover_32_prepare, "ax"
    .code32
    .globl firmware_handover_32_prepare
firmware_handover_32_prepare:
    cmpl $EFI_SYSTEM_TABLE_SIGNATURE_LOW, (%edx)
    jne efi_halt
    cmpl $EFI_SYSTEM_TABLE_SIGNATURE_HIGH, 4(%edx)
    jne efi_halt

    /* AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address):
     * the address variable holds the highest acceptable address on the
     * way in and the pages' start on the way out. */
    movl EFI32_SYSTEM_TABLE_BOOT_SERVICES(%edx), %eax
    leal handover_page_tables(%ebp), %ecx
    pushl %ecx
    pushl $(PAGE_TABLES_BYTES / 0x1000)
    pushl $EFI_LOADER_DATA
    pushl $EFI_ALLOCATE_MAX_ADDRESS
    call *EFI32_BOOT_ALLOCATE_PAGES(%eax)
    addl $16, %esp
    cli                                 /* the firmware may have turned them on */
    testl %eax, %eax
    jnz 3f

    movl %cr3, %ecx
    movl %ecx, (saved_firmware_paging + FIRMWARE_PAGING_CR3)(%ebp)
    movl %cr4, %ecx
    movl %ecx, (saved_firmware_paging + FIRMWARE_PAGING_CR4)(%ebp)
    movl %cr0, %eax
    movl %eax, (saved_firmware_paging + FIRMWARE_PAGING_CR0)(%ebp)
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    jmp entry_32bit

    /* No pages: the message on the firmware console, one OutputString
     * call per character ("\r" before "\n"), then the halt. */
3:  leal handover_page_tables_failed(%ebp), %ebx
4:  movzbl (%ebx), %eax
    testl %eax, %eax
    jz efi_halt
    cmpl $0x0A, %eax
    jne 5f
    movl $0x0D, %eax
    call 6f
    movl $0x0A, %eax
5:  call 6f
    incl %ebx
    jmp 4b

    /* OutputString(ConOut, {EAX, 0}): one push makes the two-unit text. */
6:  pushl %eax
    movl %esp, %ecx
    movl (firmware_interface_32 + FI_SYSTEM_TABLE)(%ebp), %edx
    movl EFI32_SYSTEM_TABLE_CON_OUT(%edx), %edx
    pushl %ecx
    pushl %edx
    call *EFI32_TEXT_OUTPUT_STRING(%edx)
    addl $12, %esp
    cli
    ret
    .globl firmware_handover_32_prepare_end
firmware_handover_32_prepare_end:

    .section .rodata.handover_page_tables_failed, "a"
handover_page_tables_failed:
    .asciz "EFI stub: ERROR: Failed to allocate memory for the page tables.\n"
    .popsection
.endm

/*
 * uefi_image_entry: 64-bit firmware, UEFI x64 convention: RCX = image
 * handle, RDX = system table. Builds boot_params, then joins
 * handover_continue after its rebasing step.
 */
.macro uefi_image_entry_body
    .code64
    .globl uefi_image_entry
uefi_image_entry:
    movq %rcx, (firmware_interface_64 + FI_IMAGE_HANDLE)(%rip)
    movq %rdx, (firmware_interface_64 + FI_SYSTEM_TABLE)(%rip)
    leaq firmware_interface_64(%rip), %rdi
    movq %rdi, entry_interface(%rip)
    leaq entry_32bit(%rip), %rbx        /* run-time start of the image */
    addq %rbx, FI_SERVICE_CALLER(%rdi)
    andq $-16, %rsp
    call create_boot_params
    testq %rax, %rax
    jz efi_halt
    movl %ebx, BP_ENTRY32_ADDRESS(%rax)
    movq %rax, %rsi
    jmp handover_run_efi_main
    .globl uefi_image_entry_end
uefi_image_entry_end:
.endm

/*
 * handover_continue: long mode, RSI = boot_params, entry_interface naming
 * the instance in use. Rebases its service_caller, runs efi_main and jumps
 * to move_image_up of the image where efi_main left it.
 */
.macro handover_continue_body
    .code64
    .globl handover_continue
handover_continue:
    leaq entry_32bit(%rip), %rax
    movq entry_interface(%rip), %rdi
    addq %rax, FI_SERVICE_CALLER(%rdi)
    .globl handover_run_efi_main
handover_run_efi_main:
    movq entry_interface(%rip), %rdi
    andq $-16, %rsp
    call efi_main
    testq %rax, %rax
    jz efi_halt
    movq %rax, %rsi
    movl BP_ENTRY32_ADDRESS(%rax), %eax
    addq $OFFSET_MOVE_IMAGE_UP, %rax
    jmp *%rax

/* Interrupts are left as they are. */
    .globl efi_halt
efi_halt:
    hlt
    jmp efi_halt
    .globl handover_continue_end
handover_continue_end:
.endm

/*
 * firmware_handover_64: long mode, boot services running; RDI = image
 * handle, RSI = system table, RDX = the loader's boot_params.
 */
.macro firmware_handover_64_body
    .code64
    .globl firmware_handover_64
firmware_handover_64:
    movq %rdi, (firmware_interface_64 + FI_IMAGE_HANDLE)(%rip)
    movq %rsi, (firmware_interface_64 + FI_SYSTEM_TABLE)(%rip)
    leaq firmware_interface_64(%rip), %rax
    movq %rax, entry_interface(%rip)
    movq %rdx, %rsi
    jmp handover_continue
    .globl firmware_handover_64_end
firmware_handover_64_end:
.endm
