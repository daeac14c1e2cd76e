/*
 * check_cpu_features: can this processor run a 64-bit kernel?
 *
 * 32-bit code, flat protected mode, paging off, on the small stack that
 * entry_32bit sets up. Returns 0 in EAX when the processor is usable and 1
 * when it is not. The caller's flags are restored on both returns; ESI,
 * EBP and ESP are kept; EBX, ECX, EDX and EDI may change.
 *
 * On Intel processors of family 6 model 0xD and later the firmware may
 * have hidden the no-execute feature with the XD-disable bit of
 * IA32_MISC_ENABLE; that bit is cleared before the features are read.
 */

/* EFLAGS_ID, MSR_MISC_ENABLE */
#include "tovak_asm_offsets.h"

#define LEAF1_EDX_REQUIRED      0x07008169  /* FPU PSE MSR PAE CX8 CMOV FXSR SSE SSE2 */
#define EXT1_EDX_LONG_MODE_BIT  29

#define VENDOR_INTEL_EBX        0x756E6547  /* "Genu" */
#define VENDOR_INTEL_EDX        0x49656E69  /* "ineI" */
#define VENDOR_INTEL_ECX        0x6C65746E  /* "ntel" */

#define MISC_ENABLE_XD_DISABLE_HIGH_BIT 2   /* bit 34 */

    .section .text.check_cpu_features, "ax"
    .code32
    .globl check_cpu_features
check_cpu_features:
    pushfl
    pushl $0
    popfl                               /* interrupts off, direction clear */

    /* CPUID exists when the ID flag can be toggled. */
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $EFLAGS_ID, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    xorl %ecx, %eax
    testl $EFLAGS_ID, %eax
    jz .Lunusable

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lunusable

    cmpl $VENDOR_INTEL_EBX, %ebx
    jne .Lbasic_features
    cmpl $VENDOR_INTEL_EDX, %edx
    jne .Lbasic_features
    cmpl $VENDOR_INTEL_ECX, %ecx
    jne .Lbasic_features

    movl $1, %eax
    cpuid
    movl %eax, %edi
    andl $0x0FF00F00, %eax
    shrl $8, %eax                       /* family, extended family in bits 12-19 */
    cmpl $6, %eax
    ja .Lclear_xd_disable
    jb .Lbasic_features
    andl $0x000F00F0, %edi
    shrl $4, %edi                       /* model, extended model in bits 12-15 */
    cmpl $0xD, %edi
    jb .Lbasic_features
.Lclear_xd_disable:
    movl $MSR_MISC_ENABLE, %ecx
    rdmsr
    btrl $MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
    jnc .Lbasic_features                /* already clear: no write */
    wrmsr

.Lbasic_features:
    movl $1, %eax
    cpuid
    andl $LEAF1_EDX_REQUIRED, %edx
    cmpl $LEAF1_EDX_REQUIRED, %edx
    jne .Lunusable

    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb .Lunusable

    movl $0x80000001, %eax
    cpuid
    btl $EXT1_EDX_LONG_MODE_BIT, %edx
    jnc .Lunusable

    xorl %eax, %eax
    popfl
    ret

.Lunusable:
    movl $1, %eax
    popfl
    ret
