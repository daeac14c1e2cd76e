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
 * Uses head.S's offsets (OFFSET_*, CR0_PG), the records' offsets of
 * tovak_asm_offsets.h (BP_*, FI_*), which head.S includes, and entry_32bit.
 */

/*
 * firmware_handover_32: flat 32-bit protected mode, boot services running,
 * on the stack a return address, the image handle, the system table and the
 * loader's boot_params. The active table is the firmware's, with code at
 * 0x10 and data at 0x18.
 *
 * 32-bit firmware may hand over with paging on (PAE, an identity map):
 * entry_32bit must start with paging off, so the firmware's CR0, CR3 and CR4
 * are kept for firmware_call_32 (saved_firmware_paging) and paging is
 * switched off here; the code runs identity-mapped, so nothing moves under
 * it. Firmware that hands over with paging off keeps it off.
 */
.macro firmware_handover_32_body
    .code32
    .globl firmware_handover_32
firmware_handover_32:
    addl $4, %esp                       /* the return address: never used */
    popl %ecx                           /* image handle */
    popl %edx                           /* system table */
    popl %esi                           /* boot_params */
    /* scratch_word takes the one push that finds the run-time start. */
    leal (BP_SCRATCH_WORD + 4)(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - entry_32bit), %ebp      /* %ebp = run-time start of the image */

    movl %ecx, (firmware_interface_32 + FI_IMAGE_HANDLE)(%ebp)
    movl %edx, (firmware_interface_32 + FI_SYSTEM_TABLE)(%ebp)
    sgdt saved_firmware_gdt(%ebp)
    leal firmware_interface_32(%ebp), %eax
    movl %eax, entry_interface(%ebp)

    movl %cr3, %ecx
    movl %ecx, (saved_firmware_paging + 4)(%ebp)
    movl %cr4, %ecx
    movl %ecx, (saved_firmware_paging + 8)(%ebp)
    movl %cr0, %eax
    movl %eax, saved_firmware_paging(%ebp)
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    jmp entry_32bit
    .globl firmware_handover_32_end
firmware_handover_32_end:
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
