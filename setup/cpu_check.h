// The setup code's processor check: decides, before any BIOS query, whether
// this processor can run the 64-bit kernel, and names what it lacks when it
// cannot. Runs in real mode with 32-bit registers; for three vendors it
// first tries the model-specific-register switch that brings back features
// the firmware left off.
#pragma once

#include <stdint.h>

inline constexpr int cpu_feature_words = 13;

// The level is 3 (no AC flag), 4 (AC but no CPUID), the CPUID family, or 64
// (long mode). Feature word 0 is CPUID leaf 1 EDX, word 1 leaf 0x80000001
// EDX, word 4 leaf 1 ECX, word 6 leaf 0x80000001 ECX; the others stay 0.
struct cpu_description {
    int32_t level;
    int32_t model;
    uint32_t flags[cpu_feature_words];
};

inline constexpr int32_t cpu_level_x86_64 = 64;

extern cpu_description detected_cpu;
// EBX, EDX, ECX of CPUID leaf 0: the vendor text. 0 without CPUID.
extern uint32_t cpu_vendor_id[3];
extern const uint32_t required_cpu_flags[cpu_feature_words];
extern uint32_t missing_cpu_flags[cpu_feature_words];
// Records of (word, bit, NUL-terminated name), sorted by word and bit,
// ending with (12, 31, "").
extern const char cpu_flag_names[72];

// Model-specific registers of the vendor work-arounds.
inline constexpr uint32_t msr_amd_hwcr = 0xC0010015;
inline constexpr uint32_t msr_centaur_feature_control = 0x1107;
inline constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

// 0 when the processor is fit; -1 after the report of what it lacks.
int32_t cpu_requirements_check();
// Fills *detected_level, *required_level (always 64) and *missing
// (missing_cpu_flags, or null when nothing required is missing).
void cpu_evaluate(int32_t* detected_level, int32_t* required_level, const uint32_t** missing);
// Fills detected_cpu's level, model and feature words and cpu_vendor_id.
void cpu_features_read();
// 1 when at least one bit of `mask` can be changed in EFLAGS, else 0.
// EFLAGS is restored before it returns.
int eflags_bit_writable(uint32_t mask);
// "x86-64" for 64, else "i<level>86" (level 15 counts as 6) in a static
// buffer that the next call reuses.
const char* cpu_level_name(int32_t level);
