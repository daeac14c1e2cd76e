/*
 * The EFI stub's initialised data in the protected-mode image: the two
 * firmware interface records back to back (the 32-bit one first; entry_32bit
 * reads its first four bytes), the entry's choice among them, and what the
 * mixed-mode call routine keeps between its two halves.
 *
 * service_caller holds the call routine's link address, its offset from the
 * image start; the entry code adds the run-time start once per boot. These
 * two 8-byte fields are the image's only absolute data relocations.
 */

/* firmware_interface: FI_SIZE bytes, FI_* offsets; saved_firmware_paging:
 * FIRMWARE_PAGING_SIZE bytes; the descriptors and selectors of thunk_gdt */
#include "tovak_asm_offsets.h"
#include "tovak/long_mode_gdt.inc"

/*
 * One firmware interface record, FI_SIZE bytes: zero but for service_caller
 * (the link address of the call routine `caller`) and is_64bit; the rest is
 * filled in at boot.
 */
.macro firmware_interface_record name:req, caller:req, is_64bit:req
    .globl \name
    .type \name, @object
\name:
    .fill FI_SERVICE_CALLER, 1, 0
    .quad \caller                       /* service_caller */
    .if . - \name - FI_IS_64BIT
    .error "is_64bit does not follow service_caller"
    .endif
    .byte \is_64bit                     /* is_64bit */
    .size \name, . - \name
    .if . - \name - FI_SIZE
    .error "\name is not the record's size"
    .endif
.endm

    .section .data.firmware_interface_32, "aw"
    .balign 8

/* Address of the instance the entry chose; 0 in the file. */
    .globl entry_interface
entry_interface:
    .quad 0

    firmware_interface_record firmware_interface_32, firmware_call_32, 0
    firmware_interface_record firmware_interface_64, firmware_call_64, 1

/* The firmware's descriptor-table register: stored in 32-bit form (limit,
 * 4-byte base) by the 32-bit hand-over, loaded in 64-bit form (the upper
 * half of the base stays 0). */
    .globl saved_firmware_gdt
saved_firmware_gdt:
    .word 0
    .quad 0

/* The firmware's CR0, CR3 and CR4 at the 32-bit hand-over: 32-bit firmware
 * that runs with paging is called with it. */
    .globl saved_firmware_paging
saved_firmware_paging:
    .fill FIRMWARE_PAGING_SIZE, 1, 0

/* The pages of the 32-bit hand-over's identity map: the highest address
 * AllocatePages may give them (below 4 GiB) until it has written their
 * start here. */
    .balign 8
    .globl handover_page_tables
handover_page_tables:
    .quad 0xFFFFFFFF

/* The stub's descriptor-table register while the firmware runs (limit,
 * 8-byte base). */
    .globl saved_stub_gdt
saved_stub_gdt:
    .word 0
    .quad 0

/* Where firmware_call_32 resumes in long mode. */
    .globl saved_return
saved_return:
    .quad 0

/*
 * thunk_gdt: the table firmware_call_32 re-enters long mode with, the same
 * descriptors as decompressor_gdt. Slot 0 is its own register image; the
 * base is written before each use.
 */
    .balign 8
    .globl thunk_gdt, thunk_gdt_end
thunk_gdt:
    .word thunk_gdt_end - thunk_gdt
    .long 0
    .word 0
    long_mode_gdt_descriptors thunk_gdt
thunk_gdt_end:

    .section .note.GNU-stack, "", @progbits
