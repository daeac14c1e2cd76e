// The check of the output area before the switch to protected mode: the
// BIOS memory map must call all of it usable RAM, and the loader's initial
// RAM disk and command line must lie outside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hw.h"
#include "memory_check.h"
#include "setup_runtime_interface.h"

namespace {

using tovak::address_range_entry;

// Pins down how check_output_area accepts or refuses the place the kernel will be unpacked to, and
// the address arithmetic beneath it. One plain test gives expected_output_address pairs of start
// and alignment. The fixture tests write a boot header and a memory map into the global
// boot_params, run the check on the fake machine and compare the captured teletype output with the
// expected text, where an empty string means acceptance. Their table rows share that global state
// and the captured screen, so a row has to clear the screen and set its fields again before it
// calls run().
constexpr uint64_t mib = 0x100000;

// The result is at least 0x1000000 and a multiple of the alignment in force. For 0x1234000 with
// 0x200000: adding 0x1FFFFF gives 0x1433FFF, and clearing the low 21 bits leaves 0x1400000.
TEST(ExpectedOutputAddress, FollowsTheDecompressorsRule) {
    struct row {
        uint32_t start, alignment;
        // 64 bits wide because 0xFFF00000 rounds up to 0x100000000, which 32 bits would cut to 0.
        uint64_t output;
    };
    const row rows[] = {
        {0x100000, 0x200000, 0x1000000},      // below 16 MiB: raised
        {0x1234000, 0x200000, 0x1400000},     // rounded up to the alignment
        {0x1400000, 0x200000, 0x1400000},     // already aligned
        {0x1234000, 0x1000000, 0x2000000},    // a larger alignment
        {0x1234000, 0, 0x1400000},            // 0: the image's 2 MiB
        {0x1234000, 0x300000, 0x1400000},     // not a power of two: 2 MiB
        {0xFFF00000, 0x200000, 0x100000000},  // past 4 GiB, without wrapping
    };
    for (const auto& r : rows)
        EXPECT_EQ(expected_output_address(r.start, r.alignment), r.output)
            << std::hex << r.start << " " << r.alignment;
}

class CheckOutputArea : public ::testing::Test {
protected:
    // Sets up a header that passes: the area comes out as 0x1000000 up to 0x102BFFF (0x1000000 +
    // 0x2C000 - 1), and the command line at 0x20000 is far below it. The tests then change one
    // thing at a time.
    void SetUp() override {
        boot_params = {};
        s.m.ds = 0x1000;
        s.m.bios[bios_int_video] = [this](bios_call_regs& r) {
            if (r.ah == 0x0E) screen.push_back(char(r.al));
        };
        auto& h = boot_params.boot_header;
        h.entry32_address = 0x100000;
        h.load_alignment = 0x200000;
        h.init_area_size = 0x2C000;
        h.command_line_address = 0x20000;
        h.command_line_max = 0x7FF;
    }
    void TearDown() override { boot_params = {}; }
    // Entries left from a longer earlier map stay in the table; only the count hides them. An
    // empty vector sets the count to 0, which is the "no map" case.
    void map(const std::vector<address_range_entry>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) boot_params.address_range_table[i] = entries[i];
        boot_params.address_range_count = uint8_t(entries.size());
    }
    // "" when the check returned; else what it printed before the halt.
    std::string run() {
        try {
            check_output_area();
        } catch (const fake::halted&) {
            // A halt with nothing printed gets a text of its own, as an empty string would look
            // like acceptance.
            return screen.empty() ? "(halted without a message)" : screen;
        }
        return screen;
    }
    fake::scope s;
    std::string screen;
};

// SeaBIOS's map for `ram` bytes of memory.
std::vector<address_range_entry> bios_map(uint64_t ram) {
    // The top 128 KiB of RAM are reserved, so with 16 MiB the usable part ends at 0xFE0000, below
    // the area's start. `ram` must be larger than 0x120000, or the length of the fourth entry
    // wraps around.
    return {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0xF0000, 0x10000, 2}, {mib, ram - mib - 0x20000, 1},
            {ram - 0x20000, 0x20000, 2}, {0xFFFC0000, 0x40000, 2}};
}

TEST_F(CheckOutputArea, MemoryMapMustCallTheWholeAreaUsable) {
    // The printed end is the last byte of the area, not the one after it: 0x102C000 - 1.
    const std::string too_little =
        "Unable to boot - not enough memory: the kernel's output area 0x01000000-0x0102bfff is not all usable "
        "RAM.\r\n";
    struct row {
        const char* what;
        std::vector<address_range_entry> map;
        std::string printed;
        // Rows that leave out the last two members get the same values as SetUp, so only the rows
        // about size or load address name them.
        uint32_t init_area_size = 0x2C000;
        uint32_t entry32_address = 0x100000;
    };
    // The limit is 0x102C000: an entry from 1 MiB with length 0x102C000 - mib covers the last byte
    // 0x102BFFF, and one byte less is refused. Adjacent entries count together in either order,
    // while a non-usable entry wins over usable RAM that it overlaps unless its length is 0.
    const row rows[] = {
        {"512 MiB", bios_map(512 * mib), ""},
        {"no map at all: not checked", {}, ""},
        {"16 MiB", bios_map(16 * mib), too_little},
        {"usable RAM ending one byte short", {{mib, 0x102C000 - mib - 1, 1}}, too_little},
        {"usable RAM ending exactly at the area's end", {{mib, 0x102C000 - mib, 1}}, ""},
        {"the area made of two adjacent entries, out of order",
         {{0x1010000, 0x100000, 1}, {mib, 0x1010000 - mib, 1}}, ""},
        {"a one-byte hole between two entries", {{mib, 0x1010000 - mib, 1}, {0x1010001, 0x100000, 1}}, too_little},
        {"a reserved range inside usable RAM", {{mib, 511 * mib, 1}, {0x1020000, 0x1000, 2}}, too_little},
        {"ACPI data over the area", {{mib, 15 * mib, 1}, {16 * mib, mib, 3}}, too_little},
        {"a zero-length reserved entry inside", {{mib, 511 * mib, 1}, {0x1020000, 0, 2}}, ""},
        {"init_area_size beyond the end of RAM", bios_map(128 * mib),
         "Unable to boot - not enough memory: the kernel's output area 0x01000000-0x08ffffff is not all usable "
         "RAM.\r\n",
         0x8000000},
        {"an image near 4 GiB: the area above it", bios_map(512 * mib),
         "Unable to boot - not enough memory: the kernel's output area 0x100000000-0x10002bfff is not all usable "
         "RAM.\r\n",
         0x2C000, 0xFFF00000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The video handler only appends, so without this a refused row's message would show up in
        // the next row's result.
        screen.clear();
        boot_params.boot_header.init_area_size = r.init_area_size;
        boot_params.boot_header.entry32_address = r.entry32_address;
        map(r.map);
        EXPECT_EQ(run(), r.printed);
    }
}

TEST_F(CheckOutputArea, LoaderRangesMustLieOutsideTheArea) {
    struct row {
        const char* what;
        // initrd_high holds bits 32 and up of the RAM disk's address: 1 with 0x1010000 means
        // 0x101010000, well clear of the area although the low half alone would fall inside.
        uint32_t initrd, initrd_size, initrd_high, command_line;
        std::string printed;
        uint32_t entry32_address = 0x100000;
    };
    const std::string area = "the kernel's output area 0x01000000-0x0102bfff.\r\n";
    // Ranges may touch the area but not share a byte with it: 0xF00000 + 0x100000 ends at
    // 0x1000000 and passes, one byte more fails. The 100 MiB row has both ends outside and covers
    // the whole area, so testing the end points alone would miss it. A command line counts as
    // command_line_max + 1 bytes, here 0x800, whatever its real length; address 0 means there is
    // none.
    const row rows[] = {
        {"initial RAM disk far above", 0x7000000, 0x100000, 0, 0x20000, ""},
        {"initial RAM disk ending right at the area", 0xF00000, 0x100000, 0, 0x20000, ""},
        {"initial RAM disk starting right after it", 0x102C000, 0x100000, 0, 0x20000, ""},
        {"initial RAM disk over the area's first byte", 0xF00000, 0x100001, 0, 0x20000,
         "Unable to boot - the initial RAM disk at 0x00f00000-0x01000000 lies inside " + area},
        {"100 MiB just below the top of 116 MiB", 0xFDF000, 0x6400000, 0, 0x20000,
         "Unable to boot - the initial RAM disk at 0x00fdf000-0x073defff lies inside " + area},
        {"initial RAM disk over the area's last byte", 0x102BFFF, 0x10, 0, 0x20000,
         "Unable to boot - the initial RAM disk at 0x0102bfff-0x0102c00e lies inside " + area},
        {"initial RAM disk of size 0 inside: none", 0x1010000, 0, 0, 0x20000, ""},
        {"initial RAM disk above 4 GiB", 0x1010000, 0x1000, 1, 0x20000, ""},
        {"command line inside", 0, 0, 0, 0x1020000,
         "Unable to boot - the command line at 0x01020000-0x010207ff lies inside " + area},
        {"command line whose longest form reaches the area", 0, 0, 0, 0x1000000 - 0x7FF,
         "Unable to boot - the command line at 0x00fff801-0x01000000 lies inside " + area},
        {"command line whose longest form ends just below", 0, 0, 0, 0x1000000 - 0x800, ""},
        {"no command line", 0, 0, 0, 0, ""},
        {"an image loaded higher moves the area past the initial RAM disk", 0x1000000, 0x100000, 0, 0x20000, "",
         0x1234000},
        {"an image loaded higher moves the area onto it", 0x1400000, 0x1000, 0, 0x20000,
         "Unable to boot - the initial RAM disk at 0x01400000-0x01400fff lies inside the kernel's output area "
         "0x01400000-0x0142bfff.\r\n",
         0x1234000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        screen.clear();
        boot_params.boot_header.entry32_address = r.entry32_address;
        boot_params.boot_header.initrd_address = r.initrd;
        boot_params.boot_header.initrd_size = r.initrd_size;
        boot_params.initrd_address_high = r.initrd_high;
        boot_params.boot_header.command_line_address = r.command_line;
        // With 512 MiB the usable RAM reaches 0x1FFE0000, beyond each area in this table, so a
        // refusal here can only come from the loader's ranges.
        map(bios_map(512 * mib));
        EXPECT_EQ(run(), r.printed);
    }
}

} // namespace
