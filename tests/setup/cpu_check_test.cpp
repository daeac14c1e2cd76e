// The setup code's processor check against fake processors: flags-register
// behaviour, x87, CPUID leaves and the vendor MSRs that change them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu_check.h"
#include "fake_hw.h"

namespace {

// Bits 0, 3, 5, 6, 8, 15, 24, 25 and 26 of CPUID leaf 1 EDX: fpu, pse, msr, pae, cx8, cmov, fxsr,
// sse and sse2 in the names table. Long mode is not among them, since it is reported in extended
// leaf 0x80000001.
constexpr uint32_t all_required_edx = 0x07008169;
constexpr uint32_t lm = 1u << 29;
constexpr uint32_t fpu = 1u << 0, pae = 1u << 6, cx8 = 1u << 8, sse = 1u << 25, sse2 = 1u << 26;
// EFLAGS bits that the fake processor lets software change. Bit 18 (AC) and bit 21 (ID) are both
// fixed here, as on a 386; the next constant frees AC only, as on a 486 without CPUID.
constexpr uint32_t writable_no_ac_no_id = 0x00007FD5;
constexpr uint32_t writable_ac_no_id = 0x00047FD5;

// The BIOS teletype output, with print_char's CR before every LF.
struct teletype {
    std::string text;
    // The handler keeps a pointer to this object, so it must outlive the check whose output it
    // collects.
    explicit teletype(fake::machine& m) {
        m.bios[bios_int_video] = [this](bios_call_regs& r) {
            if (r.ah == 0x0E) text.push_back(char(r.al));
        };
    }
};

// Lets expected texts be written with plain LF: "a\n" becomes "a\r\n", which is what reaches the
// teletype.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// CPUID returns the vendor text in the order EBX, EDX, ECX: "GenuineIntel" is split into "Genu",
// "ineI" and "ntel". The array type accepts only literals of 12 characters plus the NUL.
hw::cpuid_result vendor_leaf(uint32_t max_leaf, const char (&name)[13]) {
    hw::cpuid_result r{max_leaf, 0, 0, 0};
    std::memcpy(&r.ebx, name + 0, 4);
    std::memcpy(&r.edx, name + 4, 4);
    std::memcpy(&r.ecx, name + 8, 4);
    return r;
}

// Packs leaf 1 EAX with stepping 1: family 6, model 0xA, extended model 3 gives 0x306A1. Nothing
// is masked, so each argument must fit its 4-bit field.
uint32_t signature(uint32_t family, uint32_t model, uint32_t ext_model = 0) {
    return (ext_model << 16) | (family << 8) | (model << 4) | 0x1;
}

// A processor with CPUID: leaf 0 (vendor, highest leaf), leaf 1, and the
// extended leaves when ext_max is nonzero.
void install_cpu(fake::machine& m, const char (&vendor)[13], uint32_t max_leaf, uint32_t leaf1_eax,
                 uint32_t leaf1_edx, uint32_t ext_max, uint32_t ext_edx, uint32_t leaf1_ecx = 0,
                 uint32_t ext_ecx = 0) {
    // Leaves 1 and 0x80000001 are filled even when the highest leaf given does not reach them.
    // Cases use this to show that the check honours the limit: a bit from a leaf out of range
    // would change the result.
    m.cpuid_leaves[{0, 0}] = vendor_leaf(max_leaf, vendor);
    m.cpuid_leaves[{1, 0}] = {leaf1_eax, 0, leaf1_ecx, leaf1_edx};
    m.cpuid_leaves[{0x80000000, 0}] = {ext_max, 0, 0, 0};
    m.cpuid_leaves[{0x80000001, 0}] = {0, 0, ext_ecx, ext_edx};
}

std::string require_x86_64(const char* detected) {
    return std::string("This kernel requires an x86-64 CPU, but only detected an ") + detected + " CPU.\n";
}
// Each name brings its own trailing blank, so a list of two reads "pae sse " before the line end.
std::string missing_list(const char* names) {
    return std::string("This kernel requires the following features not present on the CPU:\n") + names +
           "\n";
}

// `build` is a plain function pointer, so a case's lambda cannot capture anything. `level` is 64
// once long mode is found, otherwise the processor family, or 3 or 4 without CPUID. `msr_writes`
// lists the expected writes in order; an empty list demands that there are none.
struct check_case {
    const char* name;
    void (*build)(fake::machine& m);
    int32_t result;
    int32_t level;
    std::string text;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name instead of the
// object's raw bytes.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// The check's state lies in the setup code's zero area, cleared at entry.
void clear_zero_area_state() {
    detected_cpu = {};
    std::memset(cpu_vendor_id, 0, sizeof cpu_vendor_id);
    std::memset(missing_cpu_flags, 0, sizeof missing_cpu_flags);
}

class CpuRequirementsCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(CpuRequirementsCheck, ResultLevelReportAndMsrWrites) {
    const check_case& c = GetParam();
    fake::scope s;
    clear_zero_area_state();
    teletype tty(s.m);
    c.build(s.m);

    EXPECT_EQ(cpu_requirements_check(), c.result);
    EXPECT_EQ(detected_cpu.level, c.level);
    EXPECT_EQ(tty.text, crlf(c.text));
    EXPECT_EQ(s.m.msr_writes, c.msr_writes);
    // The processor check asks the BIOS for nothing but the teletype.
    for (const auto& call : s.m.bios_calls) EXPECT_EQ(call.interrupt, bios_int_video);
}

// HWCR bit 15 set hides SSE and SSE2 from CPUID leaf 1.
void amd_with_hwcr(fake::machine& m, uint32_t edx) {
    // The handler works out leaf 1 on each query from the MSR's present value, so SSE and SSE2
    // appear only if the check clears bit 15 and then reads the leaf again. The other MSR bits are
    // set so that the expected write can show they are kept.
    install_cpu(m, "AuthenticAMD", 1, signature(15, 4), edx, 0x80000008, lm);
    m.msrs[msr_amd_hwcr] = 0x1234567800008010ull;
    m.cpuid_handler = [&m, edx](uint32_t leaf, uint32_t) -> hw::cpuid_result {
        auto r = m.cpuid_leaves[{leaf, 0}];
        if (leaf == 1) r.edx = edx | ((m.msrs[msr_amd_hwcr] & 0x8000) ? 0 : sse | sse2);
        return r;
    };
}

// The feature mask MSR's low half filters CPUID leaf 1 EDX.
void transmeta_with_mask(fake::machine& m, uint32_t max_leaf) {
    install_cpu(m, "GenuineTMx86", max_leaf, signature(6, 4), 0, 0x80000001, lm);
    m.msrs[msr_transmeta_cpuid_mask] = 0xAABBCCDD00000011ull;
    m.cpuid_handler = [&m](uint32_t leaf, uint32_t) -> hw::cpuid_result {
        auto r = m.cpuid_leaves[{leaf, 0}];
        // The starting mask 0x11 leaves only bit 0 (fpu) of the required bits. With the low half
        // all ones, all nine come through.
        if (leaf == 1) r.edx = all_required_edx & uint32_t(m.msrs[msr_transmeta_cpuid_mask]);
        return r;
    };
}

// A level below 64 gives the "requires an x86-64 CPU" text, whatever else is missing. At level 64
// the missing features are listed in ascending bit order, and a processor that passes prints
// nothing.
const check_case check_cases[] = {
    {"NoCpuidNoAcFlag",
     [](fake::machine& m) { m.eflags_writable = writable_no_ac_no_id; },
     -1, 3, require_x86_64("i386"), {}},
    {"AcFlagButNoCpuid",
     [](fake::machine& m) { m.eflags_writable = writable_ac_no_id; },
     -1, 4, require_x86_64("i486"), {}},
    {"Family6WithoutLongMode",
     [](fake::machine& m) {
         install_cpu(m, "GenuineIntel", 2, signature(6, 8), all_required_edx, 0x80000004, 0);
     },
     -1, 6, require_x86_64("i686"), {}},
    {"Family15WithoutLongModeIsNamedI686",
     [](fake::machine& m) {
         install_cpu(m, "GenuineIntel", 2, signature(15, 2), all_required_edx, 0x80000004, 0);
     },
     -1, 15, require_x86_64("i686"), {}},
    {"NoExtendedLeavesMeansNoLongMode",
     [](fake::machine& m) {
         // The long-mode bit is present in leaf 0x80000001, but the highest extended leaf is
         // 0x80000000, so it must not be seen.
         install_cpu(m, "GenuineIntel", 2, signature(6, 8), all_required_edx, 0x80000000, lm);
     },
     -1, 6, require_x86_64("i686"), {}},
    {"Family6WithEverythingPasses",
     [](fake::machine& m) {
         // Bits beyond the required ones, in both leaves, must not disturb the result.
         install_cpu(m, "GenuineIntel", 0xD, signature(6, 0xA, 3), all_required_edx | 0xFF000000,
                     0x80000008, lm | (1u << 11));
     },
     0, 64, "", {}},
    {"OnlySse2Missing",
     [](fake::machine& m) {
         install_cpu(m, "GenuineIntel", 0xD, signature(6, 0xF), all_required_edx & ~sse2, 0x80000008, lm);
     },
     -1, 64, missing_list("sse2 "), {}},
    {"PaeAndSseMissingOnAnotherVendor",
     [](fake::machine& m) {
         // SSE is missing here too, but the vendor is not AMD, so no MSR may be written.
         install_cpu(m, "GenuineIntel", 0xD, signature(6, 0xF), all_required_edx & ~(pae | sse), 0x80000008,
                     lm);
     },
     -1, 64, missing_list("pae sse "), {}},
    {"MaxLeafZeroKeepsOnlyTheX87Bit",
     [](fake::machine& m) {
         // Leaf 1 holds all the required bits but lies above the highest leaf 0. Only fpu is
         // known, from the x87 probe. The extended leaves are judged by their own limit, so the
         // level is still 64.
         install_cpu(m, "GenuineIntel", 0, signature(6, 0xF), all_required_edx, 0x80000008, lm);
     },
     -1, 64, missing_list("pse msr pae cx8 cmov fxsr sse sse2 "), {}},
    {"MaxLeafZeroWithoutX87ListsFpu",
     [](fake::machine& m) {
         install_cpu(m, "GenuineIntel", 0, signature(6, 0xF), all_required_edx, 0x80000008, lm);
         m.x87_present = false;
     },
     -1, 64, missing_list("fpu pse msr pae cx8 cmov fxsr sse sse2 "), {}},
    {"MaxLeafAbove0xFFFFIsNotTrusted",
     [](fake::machine& m) {
         install_cpu(m, "GenuineIntel", 0x10000, signature(6, 0xF), all_required_edx, 0x80000008, lm);
     },
     -1, 64, missing_list("pse msr pae cx8 cmov fxsr sse sse2 "), {}},
    {"AmdHwcrClearedBringsSseBack",
     [](fake::machine& m) { amd_with_hwcr(m, all_required_edx & ~(sse | sse2)); },
     0, 64, "", {{msr_amd_hwcr, 0x1234567800000010ull}}},
    {"AmdWorkAroundThatDoesNotHelpLeavesSseMissing",
     [](fake::machine& m) {
         // No handler is installed, so leaf 1 stays the same after the MSR write. The write of 0
         // is still expected, and the feature remains missing.
         install_cpu(m, "AuthenticAMD", 1, signature(15, 4), all_required_edx & ~sse, 0x80000008, lm);
         m.msrs[msr_amd_hwcr] = 0;
     },
     -1, 64, missing_list("sse "), {{msr_amd_hwcr, 0}}},
    {"AmdMissingCx8TooGetsNoWorkAround",
     [](fake::machine& m) { amd_with_hwcr(m, all_required_edx & ~(sse | sse2 | cx8)); },
     -1, 64, missing_list("cx8 sse sse2 "), {}},
    {"AmdWithoutLongModeGetsNoWorkAround",
     [](fake::machine& m) {
         amd_with_hwcr(m, all_required_edx & ~(sse | sse2));
         // Without long mode the level stays at family 15, so the hidden SSE bits do not lead to
         // an MSR write.
         m.cpuid_leaves[{0x80000001, 0}].edx = 0;
     },
     -1, 15, require_x86_64("i686"), {}},
    {"CentaurModel5LacksCx8",
     [](fake::machine& m) {
         // The Centaur work-around starts at model 6, so the MSR is left alone for model 5.
         install_cpu(m, "CentaurHauls", 1, signature(6, 5), all_required_edx & ~cx8, 0x80000001, lm);
         m.msrs[msr_centaur_feature_control] = 0x0000000500000001ull;
     },
     -1, 64, missing_list("cx8 "), {}},
    {"CentaurModel6GetsCx8",
     [](fake::machine& m) {
         // The write sets bits 1 and 7 and keeps the rest: 0x01 | 0x82 = 0x83, upper half
         // unchanged. The fake's leaf 1 still lacks cx8 afterwards, so the pass does not come from
         // reading it again.
         install_cpu(m, "CentaurHauls", 1, signature(6, 6), all_required_edx & ~cx8, 0x80000001, lm);
         m.msrs[msr_centaur_feature_control] = 0x0000000500000001ull;
     },
     0, 64, "", {{msr_centaur_feature_control, 0x0000000500000083ull}}},
    {"CentaurExtendedModelCounts",
     [](fake::machine& m) {
         // Extended model 1 with model 0 makes model 0x10, which is past 6; the low field alone
         // would rule the work-around out.
         install_cpu(m, "CentaurHauls", 1, signature(6, 0, 1), all_required_edx & ~cx8, 0x80000001, lm);
     },
     0, 64, "", {{msr_centaur_feature_control, 0x82}}},
    {"CentaurMissingMoreThanCx8",
     [](fake::machine& m) {
         // Model 9 would qualify, but the work-around applies only when cx8 is the sole missing
         // feature.
         install_cpu(m, "CentaurHauls", 1, signature(6, 9), all_required_edx & ~(cx8 | sse2), 0x80000001, lm);
     },
     -1, 64, missing_list("cx8 sse2 "), {}},
    {"TransmetaReReadsLeaf1WithTheMaskOpen",
     [](fake::machine& m) { transmeta_with_mask(m, 1); },
     0, 64, "", {{msr_transmeta_cpuid_mask, 0xAABBCCDDFFFFFFFFull}, {msr_transmeta_cpuid_mask, 0xAABBCCDD00000011ull}}},
    {"TransmetaWithMaxLeafZeroToo",
     [](fake::machine& m) { transmeta_with_mask(m, 0); },
     0, 64, "", {{msr_transmeta_cpuid_mask, 0xAABBCCDDFFFFFFFFull}, {msr_transmeta_cpuid_mask, 0xAABBCCDD00000011ull}}},
};

// The case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Processors, CpuRequirementsCheck, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CpuRequirementsCheck, MissingListsOnlyWhatLacksAndClearsWhatIsPresent) {
    fake::scope s;
    clear_zero_area_state();
    teletype tty(s.m);
    install_cpu(s.m, "GenuineIntel", 1, signature(6, 0xF), all_required_edx & ~(fpu | sse), 0x80000001, lm);
    int32_t level = 0, required = 0;
    // Neither null nor a real address, so both later results, the array and null, must have been
    // written by the call.
    const uint32_t* missing = reinterpret_cast<const uint32_t*>(1);
    cpu_evaluate(&level, &required, &missing);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    ASSERT_EQ(missing, missing_cpu_flags);
    EXPECT_EQ(missing_cpu_flags[0], fpu | sse);
    for (int i = 1; i < cpu_feature_words; ++i) EXPECT_EQ(missing_cpu_flags[i], 0u) << i;
    // A second evaluation on a fit processor starts from zeroed words.
    install_cpu(s.m, "GenuineIntel", 1, signature(6, 0xF), all_required_edx, 0x80000001, lm);
    // The state is deliberately not cleared in between: the evaluation itself must drop the
    // missing bits of the first run.
    cpu_evaluate(&level, &required, &missing);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(tty.text.empty());
}

TEST(CpuFlagNames, SortedRecordsEndingInTheEmptyName) {
    struct record {
        int word, bit;
        std::string name;
        bool operator==(const record&) const = default;
    };
    std::vector<record> records;
    const char* p = cpu_flag_names;
    // A record is a word number, a bit number and a NUL-terminated name, so "fpu" takes 2 + 3 + 1
    // = 6 bytes. The end record is kept in the list, which lets the comparison check its word and
    // bit as well.
    for (;;) {
        record r{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), p + 2};
        p += 2 + r.name.size() + 1;
        records.push_back(r);
        if (r.name.empty()) break;
        ASSERT_LT(records.size(), 64u) << "no end record";
    }
    const std::vector<record> expected = {
        {0, 0, "fpu"}, {0, 3, "pse"},   {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},  {0, 15, "cmov"},
        {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {12, 31, ""},
    };
    EXPECT_EQ(records, expected);
    // The walk must stop exactly at the array's end, with nothing after the end record.
    EXPECT_EQ(size_t(p - cpu_flag_names), sizeof cpu_flag_names);
    // Every required bit has a name.
    for (int i = 0; i < cpu_feature_words; ++i)
        for (int j = 0; j < 32; ++j)
            if (required_cpu_flags[i] & (1u << j)) {
                bool named = false;
                // The end record does not count as a name, so a required bit at its position would
                // still be reported.
                for (const auto& r : records) named |= r.word == i && r.bit == j && !r.name.empty();
                EXPECT_TRUE(named) << i << ":" << j;
            }
}

TEST(CpuLevelName, LevelsAndTheFamily15Rule) {
    // The name is "i", the level and "86", as 14 gives "i1486". Level 15 is an exception that
    // shares "i686", and 64 has a name of its own.
    const std::pair<int32_t, const char*> cases[] = {
        {3, "i386"}, {4, "i486"}, {5, "i586"}, {6, "i686"}, {15, "i686"}, {14, "i1486"}, {64, "x86-64"},
    };
    for (const auto& [level, name] : cases) EXPECT_STREQ(cpu_level_name(level), name) << level;
}

TEST(CpuFeaturesRead, FillsWordsVendorAndModel) {
    fake::scope s;
    // The four feature registers hold different values, so a word filled from the wrong one is
    // noticed: leaf 1 EDX and ECX go to words 0 and 4, leaf 0x80000001 EDX and ECX to words 1 and
    // 6. The model joins both fields: 0x9 and 0xE give 0x9E.
    install_cpu(s.m, "GenuineIntel", 0x16, signature(6, 0xE, 0x9), 0xBFEBFBFF, 0x80000008, 0x2C100800,
                0x7FFAFBFF, 0x00000121);
    clear_zero_area_state();
    cpu_features_read();
    EXPECT_EQ(detected_cpu.flags[0], 0xBFEBFBFFu);
    EXPECT_EQ(detected_cpu.flags[1], 0x2C100800u);
    EXPECT_EQ(detected_cpu.flags[4], 0x7FFAFBFFu);
    EXPECT_EQ(detected_cpu.flags[6], 0x00000121u);
    EXPECT_EQ(detected_cpu.level, 6);
    EXPECT_EQ(detected_cpu.model, 0x9E);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cpu_vendor_id), 12), "GenuineIntel");
}

TEST(CpuFeaturesRead, ExtendedModelOnlyAboveFamily5) {
    fake::scope s;
    clear_zero_area_state();
    // The signature carries extended model 3, but family 5 must ignore it: the model is 0x8, not
    // 0x38.
    install_cpu(s.m, "AuthenticAMD", 1, signature(5, 0x8, 0x3), 0, 0, 0);
    cpu_features_read();
    EXPECT_EQ(detected_cpu.level, 5);
    EXPECT_EQ(detected_cpu.model, 0x8);
}

TEST(CpuFeaturesRead, ExtendedLeafRangeIsChecked) {
    // Values that must not open leaf 0x80000001: one just short of it, one above 0x8000FFFF and
    // one outside the extended range. The leaf holds nonzero EDX and ECX, so reading it would
    // show.
    const uint32_t ext_max[] = {0x80000000, 0x80010000, 0x00000004};
    for (uint32_t max : ext_max) {
        fake::scope s;
        clear_zero_area_state();
        install_cpu(s.m, "GenuineIntel", 1, signature(6, 1), all_required_edx, max, lm, 0, 0xFF);
        cpu_features_read();
        EXPECT_EQ(detected_cpu.flags[1], 0u) << std::hex << max;
        EXPECT_EQ(detected_cpu.flags[6], 0u) << std::hex << max;
    }
}

TEST(CpuFeaturesRead, ClearsEmAndTsAndLeavesTheRestOfCr0) {
    // EM is bit 2 and TS is bit 3: 0x6000001C loses 0xC and becomes 0x60000010, and 0x11 has
    // neither and stays as it is.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x6000001C, 0x60000010}, {0x00000014, 0x00000010}, {0x00000018, 0x00000010}, {0x00000011, 0x00000011},
    };
    for (const auto& [before, after] : cases) {
        fake::scope s;
        s.m.cr0 = before;
        cpu_features_read();
        EXPECT_EQ(s.m.cr0, after) << std::hex << before;
        EXPECT_EQ(s.m.x87_inits, 1u);
    }
}

TEST(CpuFeaturesRead, X87ProbeNeedsZeroStatusAndTheInitialControlBits) {
    struct probe {
        bool present;
        uint16_t status, control;
        uint32_t fpu_bit;
    };
    // The status must be 0. Control words 0x037F and 0x003F both pass, so bits 6, 8 and 9 do not
    // matter; 0x137F fails on bit 12 and 0x037E on bit 0.
    const probe cases[] = {
        {true, 0x0000, 0x037F, 1}, {true, 0x0000, 0x003F, 1}, {true, 0x0000, 0x137F, 0},
        {true, 0x0000, 0x037E, 0}, {true, 0x0001, 0x037F, 0}, {false, 0, 0, 0},
    };
    for (const auto& p : cases) {
        fake::scope s;
        s.m.eflags_writable = writable_ac_no_id; // no CPUID: word 0 is the probe's alone
        s.m.x87_present = p.present;
        s.m.x87_status_after_init = p.status;
        s.m.x87_control_after_init = p.control;
        clear_zero_area_state();
        cpu_features_read();
        EXPECT_EQ(detected_cpu.flags[0], p.fpu_bit) << std::hex << p.status << " " << p.control;
        // Without CPUID the vendor words must stay as cleared.
        EXPECT_EQ(cpu_vendor_id[0] | cpu_vendor_id[1] | cpu_vendor_id[2], 0u);
    }
}

TEST(EflagsBitWritable, ReportsToggleableBitsAndRestoresFlags) {
    struct flag_case {
        uint32_t writable, mask;
        int result;
    };
    // With a mask of two bits, one that can be toggled is enough: 0x00240000 gives 1 when only AC
    // is writable.
    const flag_case cases[] = {
        {0x00247FD5, 0x00200000, 1}, {0x00047FD5, 0x00200000, 0}, {0x00047FD5, 0x00040000, 1},
        {0x00007FD5, 0x00040000, 0}, {0x00007FD5, 0x00240000, 0}, {0x00047FD5, 0x00240000, 1},
    };
    for (const auto& c : cases) {
        fake::scope s;
        s.m.eflags_writable = c.writable;
        // Both tested bits start set, so a probe that left them toggled or cleared would fail the
        // comparison with the starting value.
        s.m.eflags = 0x00240203; // ID and AC set, IF, CF
        EXPECT_EQ(eflags_bit_writable(c.mask), c.result) << std::hex << c.writable << " " << c.mask;
        EXPECT_EQ(s.m.eflags, 0x00240203u);
    }
}

} // namespace
