// boot_params on the image path (64-bit firmware): the header copy, the
// command line from the load options, "efi=", the "initrd=" files with the
// retry without a ceiling, and what every failure frees.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "image_path_fixture.h"

namespace {

using stub_test::console_lines;

// Drives create_boot_params, load_options_to_utf8 and parse_firmware_options against simulated
// firmware and a simulated disk, then checks what they produce and what stays allocated. Most
// tests build a fresh ImagePathFixture, arrange load options, files or failing calls on it, and
// then make the call. Success is judged by the bytes of the record, the command line and the RAM
// disk, failure by the console text and the order of the FreePages calls. The stub keeps state in
// globals, the read chunk among them, so they are reset around the tests.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t image_size = 0x40000;

class ImagePathFixture {
public:
    ImagePathFixture() {
        // The globals outlive a test, so they are reset here and again in the destructor. A read
        // chunk left over from "efi=nochunk" would change how the next test's files are read.
        stub_test::reset_stub_variables();
        // Low memory first in the map, as firmware lists it: the record and
        // the command line come from here.
        fw.memory_map.push_back(
            {fake::efi::conventional_memory, low.base, low.size / 4096});
        image = fw.alloc(image_size, 4096);
        // The pattern covers the first 0x4000 bytes of the 0x40000-byte image, which includes the
        // header range 0x200 to 0x3FF that the record is compared with.
        image_bytes = stub_test::pattern_bytes(0x4000, 3);
        std::memcpy(reinterpret_cast<void*>(image), image_bytes.data(), image_bytes.size());
        // By default the RAM disk has to stay below 0x7FFFFFFF and the flag that permits the retry
        // is off, so a failed load is final unless a test calls this again.
        set_image_header(0x7FFFFFFF, 0);
        disk.set_image(image, image_size);
    }
    ~ImagePathFixture() { stub_test::reset_stub_variables(); }

    // The image's own initrd_address_limit and extended_load_flags.
    void set_image_header(uint32_t limit, uint16_t flags) {
        // image_bytes is the copy that the record is checked against, so the fields are patched
        // there and the whole copy is written over the image. Patching the image alone would make
        // the two differ. Call it before run().
        std::memcpy(&image_bytes[0x22C], &limit, 4);
        std::memcpy(&image_bytes[0x236], &flags, 2);
        std::memcpy(reinterpret_cast<void*>(image), image_bytes.data(), image_bytes.size());
    }

    tovak::boot_params* run() { return create_boot_params(&record); }

    std::string command_line(const tovak::boot_params* p) const {
        // The cast comes before the shift because a 32-bit value cannot be shifted by 32.
        const uint64_t at = uint64_t(p->command_line_address_high) << 32 |
                            p->boot_header.command_line_address;
        return reinterpret_cast<const char*>(at);
    }

    // Members are constructed in this order and destroyed in reverse. The interface record and the
    // disk are both built from fw, so fw has to stand before them.
    fake::scope machine;
    fake::uefi_firmware fw{true};
    tovak::firmware_interface record = fw.interface_record();
    fake::uefi_files disk{fw};
    stub_test::low_memory low{4 * MiB, 4096, 0x77};
    uint64_t image = 0;
    std::vector<uint8_t> image_bytes;
};

uint64_t ramdisk_address(const tovak::boot_params* p) {
    return uint64_t(p->initrd_address_high) << 32 | p->boot_header.initrd_address;
}
uint64_t ramdisk_size(const tovak::boot_params* p) {
    return uint64_t(p->initrd_size_high) << 32 | p->boot_header.initrd_size;
}

// ---------------------------------------------------------- the record

struct record_case {
    const char* name;
    std::u16string options;
    std::vector<std::pair<std::u16string, size_t>> files;
    std::string line;
    std::vector<std::u16string> ramdisk; // the files that make up the initial RAM disk
};

const record_case record_cases[] = {
    {"NoFiles", u"quiet root=/dev/x", {}, "quiet root=/dev/x", {}},
    {"TwoFilesBackToBack", u"\u00e9t\u00e9 initrd=\\one initrd=two", {{u"one", 5000}, {u"two", 77}},
     "\xC3\xA9t\xC3\xA9 initrd=\\one initrd=two", {u"one", u"two"}},
};

// GoogleTest finds PrintTo by argument type and uses it in failure messages; without it the
// parameter would be dumped as raw bytes.
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

class CreateBootParams : public ::testing::TestWithParam<record_case> {};

TEST_P(CreateBootParams, BuildsTheRecordFromTheLoadedImage) {
    const record_case& c = GetParam();
    ImagePathFixture f;
    f.disk.set_load_options(c.options);
    uint32_t seed = 11;
    // Each file gets its own seed, 11 and then 12, so files joined in the wrong order fail the
    // comparison.
    for (const auto& [name, size] : c.files) f.disk.files[name] = stub_test::pattern_bytes(size, seed++);

    tovak::boot_params* p = f.run();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(f.fw.console_text(), "");
    const uint64_t record = reinterpret_cast<uintptr_t>(p);
    EXPECT_EQ(record >> 32, 0u) << "the record lies below 4 GiB";
    ASSERT_EQ(f.fw.page_allocations.count(record), 1u);
    // Four pages of 4096 bytes are the 0x4000 bytes of the record, the same range that the zero
    // check below walks through.
    EXPECT_EQ(f.fw.page_allocations.at(record), 4u);

    // Image bytes 0x200..0x3FF, but for what the stub writes there.
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    std::vector<uint8_t> expected(f.image_bytes.begin() + 0x200, f.image_bytes.begin() + 0x400);
    // Offsets are those within the record, while expected starts at 0x200, hence the subtraction.
    auto put = [&](size_t offset, uint64_t value, size_t width) {
        std::memcpy(&expected[offset - 0x200], &value, width);
    };
    put(0x210, 0x21, 1);
    // Where these land is up to the allocator, so the values are taken from the result itself. The
    // checks further down follow them to the line and the files.
    put(0x228, p->boot_header.command_line_address, 4);
    put(0x218, p->boot_header.initrd_address, 4);
    put(0x21C, p->boot_header.initrd_size, 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 0x200, bytes + 0x400), expected);
    EXPECT_EQ(p->boot_header.root_read_only, 1u);
    EXPECT_EQ(p->boot_header.video_mode_request, 0xFFFFu);
    EXPECT_EQ(p->boot_header.boot_signature, 0xAA55u);
    // The offsets missing from this list, 0x1F2, 0x1F3, 0x1FA, 0x1FB, 0x1FE and 0x1FF, belong to
    // the three fields just checked.
    for (size_t at : {0x1F1, 0x1F4, 0x1F5, 0x1F6, 0x1F7, 0x1F8, 0x1F9, 0x1FC, 0x1FD})
        EXPECT_EQ(bytes[at], 0u) << "offset " << at;
    // Everything else of the 16 KiB is zero but for the high halves.
    for (size_t at = 0; at < 0x4000; ++at) {
        // The twelve bytes from 0xC0 hold the three high halves: RAM disk address, RAM disk size
        // and command line address. The second range has been checked above.
        if ((at >= 0xC0 && at < 0xCC) || (at >= 0x1F1 && at < 0x400)) continue;
        ASSERT_EQ(bytes[at], 0u) << "offset " << at;
    }

    EXPECT_EQ(f.command_line(p), c.line);
    std::vector<uint8_t> ramdisk;
    for (const auto& n : c.ramdisk)
        ramdisk.insert(ramdisk.end(), f.disk.files[n].begin(), f.disk.files[n].end());
    ASSERT_EQ(ramdisk_size(p), ramdisk.size());
    if (ramdisk.empty()) {
        EXPECT_EQ(ramdisk_address(p), 0u);
    } else {
        // The end of the RAM disk, not just its start, has to respect the ceiling that the fixture
        // put into the header.
        EXPECT_LE(ramdisk_address(p) + ramdisk.size(), 0x7FFFFFFFu);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(ramdisk_address(p)), ramdisk.data(),
                              ramdisk.size()),
                  0);
    }
    EXPECT_TRUE(f.disk.open_files.empty());
    // Pool memory is temporary and must be gone even on success. Page allocations are not expected
    // to be empty here, since the record and the line live in them.
    EXPECT_TRUE(f.fw.live_pool.empty());
}

// The name becomes part of the test's name, so it has to be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(cases, CreateBootParams, ::testing::ValuesIn(record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Options that are empty from the start give an empty line in its own page.
TEST(CreateBootParamsOptions, EmptyOptionsGiveAnEmptyLineAndNoFiles) {
    // Three of these still carry "initrd=a" behind the point where the options end: a size of 0, a
    // zero unit, a line feed. The explicit length 9 keeps the text after the zero unit; the bare
    // literal would give an empty string.
    const std::function<void(fake::uefi_files&)> empties[] = {
        [](fake::uefi_files& d) { d.set_load_options(u"initrd=a", 0); },
        [](fake::uefi_files& d) { d.set_load_options_raw(0, 16); },
        [](fake::uefi_files& d) { d.set_load_options(std::u16string(u"\0initrd=a", 9)); },
        [](fake::uefi_files& d) { d.set_load_options(u"\ninitrd=a"); },
    };
    int row = 0;
    for (const auto& arrange : empties) {
        SCOPED_TRACE(row++);
        ImagePathFixture f;
        // The file exists, so text wrongly read past the end of the options would load it and show
        // up in the checks below.
        f.disk.files[u"a"] = {1, 2, 3};
        arrange(f.disk);
        tovak::boot_params* p = f.run();
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->boot_header.command_line_address, 0u);
        EXPECT_EQ(f.command_line(p), "");
        const uint64_t line = uint64_t(p->command_line_address_high) << 32 |
                              p->boot_header.command_line_address;
        ASSERT_EQ(f.fw.page_allocations.count(line), 1u);
        EXPECT_EQ(f.fw.page_allocations.at(line), 1u);
        EXPECT_EQ(f.fw.count("OpenVolume"), 0u);
        EXPECT_EQ(ramdisk_address(p), 0u);
        EXPECT_EQ(ramdisk_size(p), 0u);
    }
}

TEST(CreateBootParamsOptions, NochunkInTheOptionsMakesEachFileOneRead) {
    ImagePathFixture f;
    // The file is 2.5 MiB and the default chunk 1 MiB, so reading in chunks would show up as more
    // than one request. This also proves that "efi=" takes effect before the files are read.
    f.disk.files[u"big"] = stub_test::pattern_bytes(5 * MiB / 2, 9);
    f.disk.set_load_options(u"efi=nochunk initrd=big");
    ASSERT_NE(f.run(), nullptr);
    EXPECT_EQ(f.disk.read_requests, (std::vector<uint64_t>{5 * MiB / 2}));
}

// The first load finds no room below the image's ceiling; with the flag the
// retry without a ceiling puts the files above 4 GiB.
TEST(CreateBootParamsRetry, AboveTheCeilingWhenTheHeaderAllowsIt) {
    ImagePathFixture f;
    f.fw.add_backed_conventional(8 * MiB); // above 4 GiB on 64-bit firmware
    // The file's 70000 bytes exceed the 65536 below this ceiling, so the first load cannot succeed
    // whatever memory is free.
    f.set_image_header(0x10000, tovak::above_4gib_flag);
    f.disk.files[u"a"] = stub_test::pattern_bytes(70000, 5);
    f.disk.set_load_options(u"initrd=a");

    tovak::boot_params* p = f.run();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(f.fw.console_text(), console_lines("EFI stub: ERROR: Failed to alloc highmem for files\n"
                                                 "Trying to load files to higher address\n"));
    EXPECT_NE(p->initrd_address_high, 0u);
    EXPECT_EQ(p->initrd_size_high, 0u);
    ASSERT_EQ(ramdisk_size(p), 70000u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(ramdisk_address(p)),
                          f.disk.files[u"a"].data(), 70000),
              0);
    EXPECT_EQ(f.fw.calls_to("Open").size(), 2u) << "the files are opened again for the retry";
    EXPECT_TRUE(f.disk.open_files.empty());
}

// ---------------------------------------------------------------- failures

struct failure_case {
    const char* name;
    std::function<void(ImagePathFixture&)> arrange;
    std::string messages;
    std::vector<uint64_t> freed_pages; // page counts of the FreePages calls, in order
};

// In freed_pages, 4 is the record and 1 the command line. An empty list means that the call failed
// before it held either, and empty messages mean that the console has to stay silent.
const failure_case failure_cases[] = {
    {"WrongSignature",
     [](ImagePathFixture& f) { *reinterpret_cast<uint8_t*>(f.fw.system_table) ^= 0x40; }, "", {}},
    {"NoLoadedImage",
     [](ImagePathFixture& f) { f.fw.fail("HandleProtocol", 1, fake::efi::unsupported); },
     "Failed to get handle for LOADED_IMAGE_PROTOCOL\n", {}},
    {"NoLowMemoryForTheRecord",
     [](ImagePathFixture& f) { f.fw.fail("AllocatePages", 0, fake::efi::out_of_resources); },
     "Failed to alloc lowmem for boot params\n", {}},
    {"MapOfZeroByteDescriptors",
     [](ImagePathFixture& f) { f.fw.reported_descriptor_size = 0; },
     "Failed to alloc lowmem for boot params\n", {}},
    {"NoLowMemoryForTheCommandLine",
     [](ImagePathFixture& f) {
         f.disk.set_load_options(u"quiet");
         // The record's allocation has to get through and the next one fail: the four pages freed
         // are the record's.
         f.fw.fail("GetMemoryMap", 2, fake::efi::device_error);
     },
     "", {4}},
    {"FileMissingWithoutTheFlag",
     [](ImagePathFixture& f) { f.disk.set_load_options(u"initrd=x"); },
     "Failed to open file: x\n", {1, 4}},
    {"FileMissingWithTheFlagFailsBothLoads",
     [](ImagePathFixture& f) {
         // The flag permits the retry even though a missing file caused the failure, so the same
         // error appears twice. The line and the record are still freed once each.
         f.set_image_header(0x7FFFFFFF, tovak::above_4gib_flag);
         f.disk.set_load_options(u"initrd=x");
     },
     "Failed to open file: x\nTrying to load files to higher address\nFailed to open file: x\n",
     {1, 4}},
    {"NoRoomBelowTheCeilingWithoutTheFlag",
     [](ImagePathFixture& f) {
         f.fw.add_backed_conventional(8 * MiB);
         f.set_image_header(0x10000, 0);
         // Three bytes would fit under 0x10000 by size, so the load fails for want of free memory
         // there. The 8 MiB added above must stay unused while the flag is off.
         f.disk.files[u"a"] = {1, 2, 3};
         f.disk.set_load_options(u"initrd=a");
     },
     "EFI stub: ERROR: Failed to alloc highmem for files\n", {1, 4}},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class CreateBootParamsFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(CreateBootParamsFailure, PrintsFreesWhatItTookAndReturnsNull) {
    const failure_case& c = GetParam();
    ImagePathFixture f;
    c.arrange(f);

    EXPECT_EQ(f.run(), nullptr);
    EXPECT_EQ(f.fw.console_text(), console_lines(c.messages));
    std::vector<uint64_t> freed;
    // FreePages takes the address first and the page count second, so arg[1] is the count.
    for (const auto& call : f.fw.calls_to("FreePages")) freed.push_back(call.arg[1]);
    EXPECT_EQ(freed, c.freed_pages) << "the command line first, then the record";
    EXPECT_TRUE(f.fw.page_allocations.empty());
    EXPECT_TRUE(f.fw.live_pool.empty());
    EXPECT_TRUE(f.disk.open_files.empty());
}

INSTANTIATE_TEST_SUITE_P(cases, CreateBootParamsFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ UTF-16 to UTF-8

struct utf8_case {
    const char* name;
    std::u16string units;
    int64_t size_bytes; // -1: two bytes per unit
    // Reading into the tail would change the result: in PairCutByTheSize the \xDE00 here would
    // complete the pair begun by \xD83D.
    std::u16string tail; // beyond LoadOptionsSize
    std::string text;
    // The bytes reserved, with the terminating zero: 17 ASCII characters give 18. A surrogate pair
    // counts 3 for each half, so it gives 7 although 4 bytes and the zero are written.
    int32_t count;
};

const utf8_case utf8_cases[] = {
    {"Ascii", u"root=/dev/x quiet", -1, u"", "root=/dev/x quiet", 18},
    {"EAcuteTwoBytes", u"\u00e9", -1, u"", "\xC3\xA9", 3},
    {"LastTwoByteValue", u"\u07ff", -1, u"", "\xDF\xBF", 3},
    {"FirstThreeByteValue", u"\u0800", -1, u"", "\xE0\xA0\x80", 4},
    {"EuroThreeBytes", u"\u20ac", -1, u"", "\xE2\x82\xAC", 4},
    {"SurrogatePairFourBytesCountsSix", u"\xD83D\xDE00", -1, u"", "\xF0\x9F\x98\x80", 7},
    {"LoneLowSurrogate", u"\xDC00", -1, u"", "\xEF\xBF\xBD", 4},
    {"HighSurrogateAsTheLastUnit", u"a\xD800", -1, u"", "a\xEF\xBF\xBD", 5},
    {"HighSurrogateBeforeALineFeed", u"a\xD800\nb", -1, u"", "a\xEF\xBF\xBD", 5},
    {"HighSurrogateThenAnotherUnit", u"\xD800x", -1, u"", "\xEF\xBF\xBDx", 5},
    {"PairCutByTheSize", u"\xD83D", -1, u"\xDE00", "\xEF\xBF\xBD", 4},
    {"LineFeedCuts", u"ab\ncd", -1, u"", "ab", 3},
    {"ZeroUnitCuts", std::u16string(u"ab\0cd", 5), -1, u"", "ab", 3},
    {"NoTerminatorWithinTheSize", u"abc", -1, u"XYZ", "abc", 4},
    {"OddSizeSevenIsThreeUnits", u"abcd", 7, u"", "abc", 4},
    {"EmptySize", u"abc", 0, u"", "", 1},
    {"OneByteSizeIsNoUnit", u"abc", 1, u"", "", 1},
    {"FirstUnitZero", std::u16string(u"\0abc", 4), -1, u"", "", 1},
    {"FirstUnitLineFeed", u"\nabc", -1, u"", "", 1},
};

void PrintTo(const utf8_case& c, std::ostream* os) { *os << c.name; }

class LoadOptionsToUtf8 : public ::testing::TestWithParam<utf8_case> {};

TEST_P(LoadOptionsToUtf8, ConvertsTheCountedUnits) {
    const utf8_case& c = GetParam();
    ImagePathFixture f;
    // create_boot_params is bypassed here, so the test has to fill the interface record itself
    // before the conversion can call the firmware.
    ASSERT_TRUE(tovak::fill_firmware_interface(&f.record));
    f.disk.set_load_options(c.units, c.size_bytes, c.tail);

    // No conversion yields -5, so the comparison below also proves that the count was written.
    int32_t count = -5;
    const uint64_t line =
        tovak::load_options_to_utf8(f.disk.loaded_image, &count);
    ASSERT_NE(line, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line)), c.text);
    EXPECT_EQ(count, c.count);
    ASSERT_EQ(f.fw.page_allocations.count(line), 1u);
    // The allocation follows the count, not the length of the text, which is shorter for a
    // surrogate pair.
    EXPECT_EQ(f.fw.page_allocations.at(line), tovak::page_count(uint64_t(c.count)));
}

INSTANTIATE_TEST_SUITE_P(cases, LoadOptionsToUtf8, ::testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadOptionsToUtf8Memory, NoMemoryGivesNoLine) {
    // Empty options fail as well, because even an empty line needs a page of its own.
    for (const char16_t* options : {u"", u"quiet"}) {
        ImagePathFixture f;
        ASSERT_TRUE(tovak::fill_firmware_interface(&f.record));
        f.disk.set_load_options(options);
        f.fw.fail("GetMemoryMap", 1, fake::efi::device_error);
        int32_t count = -5;
        EXPECT_EQ(tovak::load_options_to_utf8(f.disk.loaded_image, &count), 0u);
        EXPECT_TRUE(f.fw.page_allocations.empty());
    }
}

// ------------------------------------------------------------------ efi=

struct efi_option_case {
    const char* line;
    bool no_chunks;
};

// The value starts right after the first "efi=", wherever that stands. "nochunk" has to begin
// there or directly after a comma, and whatever follows it is ignored. So "efi=old quiet,nochunk"
// matches through its comma, while "efi=old nochunk" has none and "efi= nochunk" starts with a
// blank.
const efi_option_case efi_option_cases[] = {
    {"efi=nochunk", true},
    {"quiet efi=nochunk root=/dev/x", true},
    {"efi=old,nochunk", true},
    {"efi=nochunkier", true},
    {"efi=old quiet,nochunk", true}, // a blank does not end the value
    {"noefi=nochunk", true},         // found inside a longer word
    {"efi=nochunk,old", true},
    {"efi= nochunk", false},
    {"efi=old nochunk", false},
    {"efi=nochun", false},
    {"efi=", false},
    {"efi=,", false},
    {"nochunk", false},
    {"", false},
    {"efi=old efi=nochunk", false}, // only the first "efi=" is read, and it has no comma
};

// The quotes keep the empty line and leading blanks visible in a failure message.
void PrintTo(const efi_option_case& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ParseFirmwareOptions : public ::testing::TestWithParam<efi_option_case> {};

TEST_P(ParseFirmwareOptions, NochunkSetsTheReadChunkToAllOnes) {
    // No fixture does the reset here. Without it a case that expects the default 0x100000 could
    // see the all-ones value of an earlier one.
    stub_test::reset_stub_variables();
    tovak::parse_firmware_options(GetParam().line);
    EXPECT_EQ(tovak::file_read_chunk, GetParam().no_chunks ? ~0ull : 0x100000u) << GetParam().line;
    stub_test::reset_stub_variables();
}

// There is no name generator, so the cases are named by index; the lines contain characters such
// as "=" that a test name may not have.
INSTANTIATE_TEST_SUITE_P(cases, ParseFirmwareOptions, ::testing::ValuesIn(efi_option_cases));

} // namespace
