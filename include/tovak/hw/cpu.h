// Processor instructions that the code above the seam needs: halting,
// the spin-wait hint, CPUID and model-specific registers. Host builds link
// fakes (tests/fakes) in place of the instructions.
#pragma once

#include <stdint.h>

namespace hw {

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

// Register numbers and bits that the assembly uses too: it takes them
// through tovak_asm_offsets.h (MSR_EFER, EFER_LME_BIT, CR0_*, CR4_PAE).
inline constexpr uint32_t msr_efer = 0xC0000080;
inline constexpr uint32_t msr_misc_enable = 0x1A0;
inline constexpr uint32_t efer_long_mode_enable_bit = 8; // LME, a bit number (bts/btr)

#if defined(TOVAK_HOST)
[[noreturn]] void halt_forever();
void cpu_relax();
cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t read_msr(uint32_t msr);
void write_msr(uint32_t msr, uint64_t value);
#else
// HLT in an endless loop; an interrupt or NMI that wakes the processor
// lands straight back on the HLT. The interrupt flag is left as it is.
[[noreturn]] static inline void halt_forever() {
    for (;;) asm volatile("hlt");
}
static inline void cpu_relax() { asm volatile("pause" ::: "memory"); }
static inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    cpuid_result r;
    asm volatile("cpuid"
                 : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}
static inline uint64_t read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}
static inline void write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}
#endif

// ------------------------------------------------ flags, CR0, x87, IF, tables
// The flags register, CR0 and the x87 probe are used by the setup code's
// processor check (16-bit code with 32-bit operands); interrupts_off and the
// 6-byte descriptor-table loads by its switch to protected mode.
inline constexpr uint32_t eflags_alignment_check = 0x00040000; // AC, bit 18
inline constexpr uint32_t eflags_cpuid = 0x00200000;           // ID, bit 21
// The switches to long mode and back (assembly) use PE, TS, PG and PAE.
inline constexpr uint32_t cr0_protection_enable = 0x1;           // PE
inline constexpr uint32_t cr0_emulation = 0x4;                   // EM
inline constexpr uint32_t cr0_task_switched = 0x8;               // TS
inline constexpr uint32_t cr0_paging = 0x80000000;               // PG
inline constexpr uint32_t cr4_physical_address_extension = 0x20; // PAE

// A descriptor-table register image as 16- and 32-bit code loads it: a
// 16-bit limit and a 32-bit base.
struct __attribute__((packed)) descriptor_table_register32 {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(descriptor_table_register32) == 6);

#if defined(TOVAK_HOST)
uint32_t read_eflags();
void write_eflags(uint32_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
// FNINIT, then FNSTSW into *status and FNSTCW into *control. Without an x87
// unit the stores do not happen and both words keep what the caller put
// there.
void x87_init_and_store(uint16_t* status, uint16_t* control);
void interrupts_off();
void load_idt32(const descriptor_table_register32* image);
void load_gdt32(const descriptor_table_register32* image);
#else
#if defined(__x86_64__)
static inline uint32_t read_eflags() {
    uint64_t f;
    asm volatile("pushfq\n\tpopq %0" : "=r"(f));
    return uint32_t(f);
}
static inline void write_eflags(uint32_t value) {
    uint64_t f = value;
    asm volatile("pushq %0\n\tpopfq" : : "r"(f) : "cc", "memory");
}
#else
static inline uint32_t read_eflags() {
    uint32_t f;
    asm volatile("pushfl\n\tpopl %0" : "=r"(f));
    return f;
}
static inline void write_eflags(uint32_t value) {
    asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "cc", "memory");
}
#endif
static inline uint32_t read_cr0() {
    unsigned long v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return uint32_t(v);
}
static inline void write_cr0(uint32_t value) {
    unsigned long v = value;
    asm volatile("mov %0, %%cr0" : : "r"(v) : "memory");
}
static inline void x87_init_and_store(uint16_t* status, uint16_t* control) {
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}
static inline void interrupts_off() { asm volatile("cli" ::: "memory"); }
#if !defined(__x86_64__)
// The l suffix loads all 32 bits of the base also from 16-bit code.
static inline void load_idt32(const descriptor_table_register32* image) {
    asm volatile("lidtl %0" : : "m"(*image) : "memory");
}
static inline void load_gdt32(const descriptor_table_register32* image) {
    asm volatile("lgdtl %0" : : "m"(*image) : "memory");
}
#endif
#endif

// ------------------------------------------------ 64-bit descriptor table
// The descriptor-table register image as long-mode code loads it: a 16-bit
// limit and a 64-bit base. The EFI stub loads its hand-off table this way
// after it has turned interrupts off with interrupts_off().
struct __attribute__((packed)) descriptor_table_register64 {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(descriptor_table_register64) == 10);
static_assert(__builtin_offsetof(descriptor_table_register64, base) == 2);

#if defined(TOVAK_HOST)
void load_gdt64(const descriptor_table_register64* image);
#elif defined(__x86_64__)
static inline void load_gdt64(const descriptor_table_register64* image) {
    asm volatile("lgdtq %0" : : "m"(*image) : "memory");
}
#endif

// The stack pointer of the moment (the setup code keeps room below it when
// it grants itself a heap). Host builds read a value that the test sets.
#if defined(TOVAK_HOST)
uint32_t read_stack_pointer();
#else
static inline uint32_t read_stack_pointer() {
    unsigned long sp;
    asm volatile("mov %%esp, %k0" : "=r"(sp));
    return uint32_t(sp);
}
#endif

} // namespace hw
