#include <gtest/gtest.h>

#include <cstdint>

#include "tovak/elf_load_rules.h"

namespace {

using tovak::elf::load_area;
using tovak::elf::load_rule;
using tovak::elf::load_segment;

constexpr uint64_t mib = 0x100000;
constexpr uint64_t base = tovak::elf::kernel_link_base;

// A 3 MiB kernel image at 16 MiB in a 20 MiB area whose last 4 MiB hold
// the decompressor's moved code.
constexpr load_area area{3 * mib, 16 * mib, 20 * mib, 16 * mib, base};

const char* name(load_rule r) {
    switch (r) {
    case load_rule::none: return "none";
    case load_rule::table_outside_image: return "table_outside_image";
    case load_rule::address_wraps: return "address_wraps";
    case load_rule::source_outside_image: return "source_outside_image";
    case load_rule::destination_outside_area: return "destination_outside_area";
    case load_rule::destination_over_decompressor: return "destination_over_decompressor";
    case load_rule::destination_above_source: return "destination_above_source";
    case load_rule::destination_over_later_source: return "destination_over_later_source";
    }
    return "?";
}

TEST(ElfLoadRules, ProgramHeaderTable) {
    struct row {
        const char* what;
        uint64_t phoff, phnum, image_size;
        load_rule expected;
    };
    const row rows[] = {
        {"right after the ELF header", 64, 4, 3 * mib, load_rule::none},
        {"no headers at the image end", 3 * mib, 0, 3 * mib, load_rule::none},
        {"last entry ends at the image end", 3 * mib - 2 * 56, 2, 3 * mib, load_rule::none},
        {"last entry one byte past the image end", 3 * mib - 2 * 56 + 1, 2, 3 * mib, load_rule::table_outside_image},
        {"table starts past the image end", 3 * mib + 8, 1, 3 * mib, load_rule::table_outside_image},
        {"offset near 2^64", UINT64_MAX - 40, 1, 3 * mib, load_rule::address_wraps},
        {"entry count times 56 wraps", 64, UINT64_MAX / 56 + 1, 3 * mib, load_rule::address_wraps},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_STREQ(name(tovak::elf::check_program_header_table(r.phoff, r.phnum, r.image_size)), name(r.expected));
    }
}

TEST(ElfLoadRules, OneLoadSegment) {
    struct row {
        const char* what;
        load_segment s;  // offset, filesz, paddr, memsz
        load_rule expected;
        load_area a = area;
    };
    const row rows[] = {
        {"moved down from 2 MiB to the output address", {2 * mib, mib, base, mib}, load_rule::none},
        {"left where it lies", {0, 3 * mib, base, 3 * mib}, load_rule::none},
        {"moved down over its own source (safe forward)", {0x1000, 0x10000, base, 0x10000}, load_rule::none},
        {"moved up past its source, not overlapping", {0x1000, 0x1000, base + 0x2000, 0x1000}, load_rule::none},
        {"moved up to right after its source", {0x1000, 0x1000, base + 0x2000, 0}, load_rule::none},
        {"nothing in the file, memory to the area end", {3 * mib, 0, base + 16 * mib, 4 * mib}, load_rule::none},
        {"source ends at the image end", {2 * mib, mib, base, mib}, load_rule::none},
        {"bytes written end at the write limit", {mib, mib, base + 15 * mib, mib}, load_rule::none},

        {"moved up over itself by one page", {0x1000, 0x3000, base + 0x2000, 0x3000},
         load_rule::destination_above_source},
        {"moved up by one byte", {0x1000, 2, base + 0x1001, 2}, load_rule::destination_above_source},
        {"2 MiB up in memory, right after the first segment in the file", {0x200000, 0x300000, base + 0x400000, 0x300000},
         load_rule::destination_above_source, {6 * mib, 16 * mib, 20 * mib, 16 * mib, base}},

        {"source one byte past the image end", {2 * mib + 1, mib, base, mib}, load_rule::source_outside_image},
        {"source starts past the image end", {4 * mib, 0x10, base, 0x10}, load_rule::source_outside_image},

        {"linked below the link base", {0x1000, 0x1000, base - 0x1000, 0x1000}, load_rule::destination_outside_area},
        {"memory one byte past the area end", {3 * mib, 0, base + 16 * mib, 4 * mib + 1},
         load_rule::destination_outside_area},
        {"file bytes past the area end, memory size smaller", {0, 0x10, base + 20 * mib - 8, 0},
         load_rule::destination_outside_area},
        {"bytes written one past the write limit", {mib, mib, base + 15 * mib + 1, mib},
         load_rule::destination_over_decompressor},

        {"offset plus file size wraps", {UINT64_MAX - 8, 0x10, base, 0x10}, load_rule::address_wraps},
        {"address plus memory size wraps", {0, 0x10, UINT64_MAX - 8, 0x10}, load_rule::address_wraps},
        {"output plus area size wraps", {0, 0x10, base, 0x10}, load_rule::address_wraps,
         {3 * mib, UINT64_MAX - mib, 20 * mib, 16 * mib, base}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_STREQ(name(tovak::elf::check_load_segment(r.s, r.a)), name(r.expected));
    }
}

TEST(ElfLoadRules, SegmentsInMoveOrder) {
    struct row {
        const char* what;
        load_segment earlier, later;
        load_rule expected;
    };
    const row rows[] = {
        {"both moved down, apart", {2 * mib, 0x3000, base, 0x3000}, {2 * mib + 0x4000, 0x1000, base + 0x4000, 0x1000},
         load_rule::none},
        {"first left in place, sharing the later one's source bytes", {0, 0x2000, base, 0x2000},
         {0x1000, 0x1000, base + 0x4000, 0x1000}, load_rule::none},
        {"first moved up onto the later one's source", {0x1000, 0x1000, base + 0x3000, 0x1000},
         {0x3800, 0x1000, base, 0x1000}, load_rule::destination_over_later_source},
        {"first ends right where the later source starts", {0x1000, 0x1000, base + 0x2000, 0x1000},
         {0x3000, 0x1000, base, 0x1000}, load_rule::none},
        {"first ends one byte into the later source", {0x1000, 0x1001, base + 0x2000, 0x1001},
         {0x3000, 0x1000, base, 0x1000}, load_rule::destination_over_later_source},
        {"later source empty", {0x1000, 0x1000, base + 0x3000, 0x1000}, {0x3800, 0, base, 0x1000}, load_rule::none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_STREQ(name(tovak::elf::check_load_order(r.earlier, r.later, base)), name(r.expected));
    }
}

} // namespace
