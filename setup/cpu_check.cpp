/*
 * Decides whether the processor can run a 64-bit kernel and prints the reason if it cannot.
 * cpu_requirements_check is the way in: it has cpu_evaluate collect the feature words, compare
 * them with the required ones and, for some vendors, switch hidden features on and compare again.
 * The results pass through the shared globals detected_cpu, cpu_vendor_id and missing_cpu_flags,
 * so the feature words must be read before the comparison, and compared again after each change.
 * The report then walks the missing bits and the sorted name table side by side.
 */
#include "cpu_check.h"

#include "tovak/hw/cpu.h"

#include "setup_runtime_interface.h"

cpu_description detected_cpu;
uint32_t cpu_vendor_id[3];
uint32_t missing_cpu_flags[cpu_feature_words];

// Words without an initialiser are zero and so require nothing.
const uint32_t required_cpu_flags[cpu_feature_words] = {
    // fpu, pse, msr, pae, cx8, cmov, fxsr, sse, sse2
    (1u << 0) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 15) | (1u << 24) |
        (1u << 25) | (1u << 26),
    1u << 29, // lm
};
static_assert((1u << 0 | 1u << 3 | 1u << 5 | 1u << 6 | 1u << 8 | 1u << 15 | 1u << 24 |
               1u << 25 | 1u << 26) == 0x07008169);

// The string literal's own NUL is the end record's empty name. Its size
// must match the declaration in the header.
const char cpu_flag_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x03" "pse\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x0c\x1f";

namespace {

// Each word holds four characters, lowest byte first: 0x68747541 is "Auth". The order is EBX, EDX,
// ECX, the same as in cpu_vendor_id.
constexpr uint32_t vendor_amd[3] = {0x68747541, 0x69746E65, 0x444D4163};      // AuthenticAMD
constexpr uint32_t vendor_centaur[3] = {0x746E6543, 0x48727561, 0x736C7561};  // CentaurHauls
constexpr uint32_t vendor_transmeta[3] = {0x756E6547, 0x54656E69, 0x3638784D}; // GenuineTMx86

constexpr uint32_t cpuid_leaf1_std_max = 0xFFFF;
constexpr uint32_t cpuid_ext_base = 0x80000000;
constexpr uint32_t cpuid_ext_max = 0x8000FFFF;
constexpr uint32_t long_mode_bit = 1u << 29;

// "i1486" and its NUL are the longest.
char level_name_buffer[6];

bool vendor_is(const uint32_t (&v)[3]) {
    return cpu_vendor_id[0] == v[0] && cpu_vendor_id[1] == v[1] && cpu_vendor_id[2] == v[2];
}

// missing_cpu_flags from the detected words; bit i of the result is set
// when word i lacks a required bit.
uint32_t compute_missing() {
    // The result tells which words fall short: 1 if only SSE is missing, 2 if only long mode is, 3
    // for both.
    uint32_t summary = 0;
    for (int i = 0; i < cpu_feature_words; ++i) {
        missing_cpu_flags[i] = required_cpu_flags[i] & ~detected_cpu.flags[i];
        if (missing_cpu_flags[i]) summary |= 1u << i;
    }
    return summary;
}

// One record of cpu_flag_names: word, bit, name.
const char* next_record(const char* record) {
    // The word and bit bytes are skipped unread because either may be zero, which the scan would
    // take for the end of the name.
    const char* p = record + 2;
    while (*p) ++p;
    return p + 1;
}

bool record_before(const char* record, int word, int bit) {
    const int w = static_cast<uint8_t>(record[0]);
    const int b = static_cast<uint8_t>(record[1]);
    return w < word || (w == word && b < bit);
}

} // namespace

int eflags_bit_writable(uint32_t mask) {
    const uint32_t saved = hw::read_eflags();
    const uint32_t f0 = hw::read_eflags();
    // A flag that the processor does not implement keeps its old value, so f0 and f1 then agree in
    // that bit.
    hw::write_eflags(f0 ^ mask);
    const uint32_t f1 = hw::read_eflags();
    hw::write_eflags(saved);
    return ((f0 ^ f1) & mask) != 0;
}

void cpu_features_read() {
    // An emulated or switched-off x87 would trap on the probe.
    const uint32_t cr0 = hw::read_cr0();
    if (cr0 & (hw::cr0_emulation | hw::cr0_task_switched))
        hw::write_cr0(cr0 & ~(hw::cr0_emulation | hw::cr0_task_switched));

    // Without an x87 the stores do not happen and the words keep 0xFFFF.
    uint16_t status = 0xFFFF, control = 0xFFFF;
    hw::x87_init_and_store(&status, &control);
    // After initialisation an x87 has status 0 and control word 0x037F, and 0x037F & 0x103F is
    // 0x003F. If CPUID leaf 1 can be read, its EDX replaces this bit further down.
    if (status == 0 && (control & 0x103F) == 0x003F) detected_cpu.flags[0] |= 1;

    // Without CPUID the level set by cpu_evaluate, 3 or 4, stands.
    if (!eflags_bit_writable(hw::eflags_cpuid)) return;

    const hw::cpuid_result leaf0 = hw::cpuid(0);
    cpu_vendor_id[0] = leaf0.ebx;
    cpu_vendor_id[1] = leaf0.edx;
    cpu_vendor_id[2] = leaf0.ecx;

    // The upper bound rejects answers that are not a plausible highest leaf; the extended range
    // below is checked in the same way.
    if (leaf0.eax >= 1 && leaf0.eax <= cpuid_leaf1_std_max) {
        const hw::cpuid_result leaf1 = hw::cpuid(1);
        detected_cpu.flags[4] = leaf1.ecx;
        detected_cpu.flags[0] = leaf1.edx;
        const int32_t family = (leaf1.eax >> 8) & 0xF;
        detected_cpu.level = family;
        detected_cpu.model = (leaf1.eax >> 4) & 0xF;
        // Bits 16 to 19 of EAX become the model's high digit. EAX 0x000306A9 gives family 6 and
        // model 0x0A + 0x30 = 0x3A.
        if (family > 5) detected_cpu.model += (leaf1.eax >> 12) & 0xF0;
    }

    const hw::cpuid_result ext = hw::cpuid(cpuid_ext_base);
    if (ext.eax >= cpuid_ext_base + 1 && ext.eax <= cpuid_ext_max) {
        const hw::cpuid_result ext1 = hw::cpuid(cpuid_ext_base + 1);
        detected_cpu.flags[6] = ext1.ecx;
        detected_cpu.flags[1] = ext1.edx;
    }
}

void cpu_evaluate(int32_t* detected_level, int32_t* required_level, const uint32_t** missing) {
    // The words are cleared because cpu_features_read leaves those it cannot obtain untouched.
    for (int i = 0; i < cpu_feature_words; ++i) detected_cpu.flags[i] = 0;
    detected_cpu.level = 3;
    if (eflags_bit_writable(hw::eflags_alignment_check)) detected_cpu.level = 4;

    cpu_features_read();

    uint32_t summary = compute_missing();
    // This replaces the CPUID family, so level 64 always means that long mode was found.
    if (detected_cpu.flags[1] & long_mode_bit) detected_cpu.level = cpu_level_x86_64;

    // Only when word 0 alone lacks bits (long mode is there); one at most.
    if (summary == 1) {
        // The mask leaves out bits 25 and 26: the branch is taken only if nothing but SSE or SSE2
        // is missing.
        if ((missing_cpu_flags[0] & 0xF9FFFFFF) == 0 && vendor_is(vendor_amd)) {
            // HWCR bit 15 hides SSE and SSE2.
            const uint64_t hwcr = hw::read_msr(msr_amd_hwcr);
            hw::write_msr(msr_amd_hwcr, hwcr & ~uint64_t(1u << 15));
            // CPUID is read again because its answer depends on the register just written.
            detected_cpu.flags[0] = hw::cpuid(1).edx;
            summary = compute_missing();
        } else if ((missing_cpu_flags[0] & 0xFFFFFEFF) == 0 && vendor_is(vendor_centaur) &&
                   detected_cpu.model > 5) {
            // These processors hide CX8 unless told otherwise.
            const uint64_t fcr = hw::read_msr(msr_centaur_feature_control);
            hw::write_msr(msr_centaur_feature_control, fcr | 0x82);
            // The bit is set by hand here, without asking CPUID again.
            detected_cpu.flags[0] |= 1u << 8;
            summary = compute_missing();
        } else if (vendor_is(vendor_transmeta)) {
            // Open the CPUID feature mask for one read of leaf 1.
            const uint64_t mask = hw::read_msr(msr_transmeta_cpuid_mask);
            hw::write_msr(msr_transmeta_cpuid_mask, (mask & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFull);
            detected_cpu.flags[0] = hw::cpuid(1).edx;
            // The old mask goes back once the leaf has been read; the full feature word survives
            // in detected_cpu.
            hw::write_msr(msr_transmeta_cpuid_mask, mask);
            summary = compute_missing();
        }
    }

    *detected_level = detected_cpu.level;
    *required_level = cpu_level_x86_64;
    *missing = summary ? missing_cpu_flags : nullptr;
}

const char* cpu_level_name(int32_t level) {
    if (level == cpu_level_x86_64) return "x86-64";
    // Level 5 gives "i586" and level 15 gives "i686". The buffer has room for two digits at most.
    format_string(level_name_buffer, "i%d86", level == 15 ? 6 : level);
    return level_name_buffer;
}

int32_t cpu_requirements_check() {
    int32_t level, required;
    const uint32_t* missing;
    cpu_evaluate(&level, &required, &missing);

    // Past this test long mode is present, so whatever is still missing can only be in word 0.
    if (level < required) {
        print_formatted("This kernel requires an %s CPU, ", cpu_level_name(required));
        print_formatted("but only detected an %s CPU.\n", cpu_level_name(level));
        return -1;
    }
    if (missing) {
        print_string("This kernel requires the following features not present on the CPU:\n");
        const char* record = cpu_flag_names;
        for (int i = 0; i < cpu_feature_words; ++i) {
            for (int j = 0; j < 32; ++j) {
                // One step per bit is enough, since the records are sorted and no two share a
                // position. The end record (12, 31) is never before the current bit, so the walk
                // cannot leave the table.
                if (record_before(record, i, j)) record = next_record(record);
                if (!(missing[i] & (1u << j))) continue;
                if (static_cast<uint8_t>(record[0]) == i && static_cast<uint8_t>(record[1]) == j &&
                    record[2] != '\0')
                    print_formatted("%s ", record + 2);
                else
                    print_formatted("%d:%d ", i, j);
            }
        }
        print_string("\n");
        return -1;
    }
    return 0;
}
