// Real-mode entry of the setup code, its signature word and the heap words.
//
// A loader jumps to entry_jump (offset 0x200) with DS = the setup segment;
// CS may be anything that reaches it, SS:SP is the loader's. Linked at
// offset 0x268, right behind the boot header (the linker script puts
// .text.entry first).
//
// The compiled code (gcc -m16) pushes 32-bit return addresses and addresses
// its data and stack with 32-bit offsets, so the upper half of ESP must be
// 0 before the first call, and calls into it are calll.

// The header lies at the same offsets in the setup segment as in
// boot_params: BP_LOAD_FLAGS and BP_HEAP_END_OFFSET are also DS offsets.
#include "tovak_asm_offsets.h"

    .code16

    .section .text.entry, "ax"
    .globl setup_entry
    .type setup_entry, @function
setup_entry:
    movw    %ds, %ax
    movw    %ax, %es
    cld

    // Stack top: the loader's SP when it set SS = DS; else 512 bytes above
    // the heap end it granted (or above our data), 0 when that passes
    // 0xFFFF. Rounded down to a dword; 0 becomes 0xFFFC. The real-mode
    // loader boots check the rule case by case at setup_stack_set.
    movw    %ss, %dx
    cmpw    %ax, %dx
    movw    %sp, %dx
    je      2f
    movw    $setup_memory_end, %dx
    testb   $LOAD_FLAG_HEAP_VALID, BP_LOAD_FLAGS
    jz      1f
    movw    BP_HEAP_END_OFFSET, %dx
1:
    addw    $0x200, %dx
    jnc     2f
    xorw    %dx, %dx
2:
    andw    $~3, %dx
    jnz     3f
    movw    $0xFFFC, %dx
3:
    movw    %ax, %ss
    movzwl  %dx, %esp           // (no interrupt between the two: SS load)
    .globl  setup_stack_set
setup_stack_set:                // SS:ESP are the setup code's stack from here
    sti

    // CS = DS: far return to the next instruction.
    pushw   %ds
    pushw   $4f
    lretw
4:
    cmpl    $0x5A5AAA55, setup_signature
    jne     no_signature

    // Clear setup_zero_area up to setup_memory_end, in dwords.
    movw    $setup_zero_area, %di
    movw    $setup_zero_area_dwords, %cx
    xorl    %eax, %eax
    rep stosl

    calll   setup_main
    calll   setup_halt          // setup_main does not return

// The loader loaded too few sectors. Nothing of the zero-filled data is
// defined yet: no serial port, only the BIOS teletype. The message lives
// here, in the first setup sector, so that it is loaded whatever else is
// missing (print_string and what it calls come right behind this code).
no_signature:
    movl    $0, serial_port_base
    movl    $no_signature_message, %eax
    calll   print_string
    calll   setup_halt
no_signature_message:
    .byte   0x07
    .asciz  "No setup signature found...\n"
    .size setup_entry, . - setup_entry

// ------------------------------------------------------------------- heap
    .section .data.setup_heap, "aw"
    .balign 4
    .globl setup_heap_top
    .globl setup_heap_limit
setup_heap_top:
    .long   setup_memory_end
setup_heap_limit:
    .long   setup_memory_end

// -------------------------------------------------------------- signature
// The last initialised bytes of the setup code (the linker script places
// this section last): present only when every setup sector was loaded.
    .section .signature, "a"
    .balign 4
    .globl setup_signature
setup_signature:
    .long   0x5A5AAA55

    .section .note.GNU-stack, "", @progbits
