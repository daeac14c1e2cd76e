// Processor instructions that the code above the seam needs: halting,
// the spin-wait hint, CPUID and model-specific registers. Host builds link
// fakes (tests/fakes) in place of the instructions.
#pragma once

#include <stdint.h>

namespace hw {

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

inline constexpr uint32_t msr_efer = 0xC0000080;
inline constexpr uint32_t msr_misc_enable = 0x1A0;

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

} // namespace hw
