// The "initrd=" file loader on fake firmware with files as data: which names
// are opened, what the block holds, how it is read, and what every failure
// prints and gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "efi_stub.h"
#include "image_path_fixture.h"

namespace {

using stub_test::console_lines;

constexpr uint64_t MiB = 1ull << 20;
// All ones as the ceiling leaves the whole memory map open, so tests that do not care about
// placement can omit the argument.
constexpr uint64_t no_ceiling = ~0ull;

struct volume_file {
    std::u16string name;
    size_t size;
};

// A plain class rather than a gtest fixture, so a test body builds it where it needs one, once per
// loop pass in WithoutAnOptionWordNothingIsCalled. Two of the case tables also take it by
// reference, to script the disk or a refused call before load runs.
class FileLoaderFixture {
public:
    FileLoaderFixture() {
        stub_test::reset_stub_variables();
        EXPECT_TRUE(tovak::fill_firmware_interface(&record));
        fw.add_backed_conventional(16 * MiB);
    }
    // Runs before the members are destroyed, so current_interface is null by the time record and
    // fw go away, and a file_read_chunk set by a test does not reach the next one.
    ~FileLoaderFixture() { stub_test::reset_stub_variables(); }

    void put_files(const std::vector<volume_file>& files) {
        uint32_t seed = 1;
        // The seed follows the position in the list: the first file gets 1, the second 2.
        // Different bytes per file make the later comparison notice files that were swapped or
        // read to the wrong place.
        for (const auto& f : files) disk.files[f.name] = stub_test::pattern_bytes(f.size, seed++);
    }

    // Both outputs go to the members, so a test that wants to pass a null output has to call
    // load_option_files itself.
    uint64_t load(const char* line, uint64_t ceiling = no_ceiling) {
        return tovak::load_option_files(disk.loaded_image, line, "initrd=", ceiling,
                                        &address, &size);
    }

    std::vector<uint8_t> concatenation(const std::vector<std::u16string>& names) {
        std::vector<uint8_t> out;
        for (const auto& n : names) out.insert(out.end(), disk.files[n].begin(), disk.files[n].end());
        return out;
    }

    // Members are built in this order and destroyed in reverse: the fresh machine comes first,
    // record is taken from fw, and disk is attached to fw. Moving record or disk above fw would
    // use it before it exists.
    fake::scope machine;
    fake::uefi_firmware fw{true};
    tovak::firmware_interface record = fw.interface_record();
    fake::uefi_files disk{fw};
    // Nonzero start values, so a zero seen after load was written by the loader and is not left
    // over from construction.
    uint64_t address = 0xDEAD0000, size = 0xBEEF;
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// ------------------------------------------------------------ loads that work

struct load_case {
    const char* name;
    std::string line;
    std::vector<volume_file> files;
    std::vector<std::u16string> opened; // Open's names in order = the block's order
    uint64_t chunk = 0x100000;
    uint64_t read_limit = ~0ull;
    std::vector<uint64_t> requests = {}; // checked when not empty
};

// In the long word 260 n follow the option, so 255 fill the name and five remain in front of the
// inner option word, whose own name is inner_name: c and 32 n.
const std::u16string long_prefix = repeat(u'n', 255);
const std::u16string inner_name = u"c" + repeat(u'n', 32);

// The request lists follow from size, chunk and limit. 2.5 MiB in chunks of 1 MiB gives requests
// of 1, 1 and 0.5 MiB. With a limit of 3000, a file of 10000 bytes is asked for as 10000, 7000,
// 4000 and 1000, since each request is for what is still missing, and then b follows with 100. An
// empty file leaves no entry.
const load_case load_cases[] = {
    {"TwoFilesBackToBack", "initrd=a initrd=b", {{u"a", 1000}, {u"b", 5000}}, {u"a", u"b"}},
    {"OtherWordsAround", "quiet initrd=a root=/dev/x initrd=b debug",
     {{u"a", 3}, {u"b", 4097}}, {u"a", u"b"}},
    {"LeadingSlashSkippedInnerSlashesTurned", "initrd=/EFI/boot/x.img",
     {{u"EFI\\boot\\x.img", 777}}, {u"EFI\\boot\\x.img"}},
    {"RunOfBothSeparatorsSkipped", "initrd=\\/\\x", {{u"x", 10}}, {u"x"}},
    {"WordInsideALongerWord", "noinitrd=x", {{u"x", 12}}, {u"x"}},
    {"LineFeedEndsANameNotTheSearch", "initrd=a\ninitrd=b", {{u"a", 1}, {u"b", 2}}, {u"a", u"b"}},
    // 300 characters: the first 255 are the name, and the next search
    // starts at the 256th, inside the long word.
    {"NameCutAfter255UnitsSearchGoesOnFromThe256th",
     "initrd=" + std::string(260, 'n') + "initrd=c" + std::string(32, 'n') + " initrd=b",
     {{long_prefix, 100}, {inner_name, 200}, {u"b", 300}}, {long_prefix, inner_name}},
    {"TwoAndAHalfMiBInThreeRequests", "initrd=big", {{u"big", 5 * MiB / 2}}, {u"big"}, 0x100000,
     ~0ull, {MiB, MiB, MiB / 2}},
    {"TwoAndAHalfMiBInOneRequestWithoutChunks", "initrd=big", {{u"big", 5 * MiB / 2}}, {u"big"},
     ~0ull, ~0ull, {5 * MiB / 2}},
    {"EmptyFileInTheMiddleIsNotRead", "initrd=a initrd=e initrd=c",
     {{u"a", 3 * MiB / 2}, {u"e", 0}, {u"c", 10}}, {u"a", u"e", u"c"}, 0x100000, ~0ull,
     {MiB, MiB / 2, 10}},
    {"ShortReadsAdvanceByWhatCameBack", "initrd=a initrd=b", {{u"a", 10000}, {u"b", 100}},
     {u"a", u"b"}, 0x100000, 3000, {10000, 7000, 4000, 1000, 100}},
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct, so it has to stay in the namespace of load_case.
void PrintTo(const load_case& c, std::ostream* os) { *os << c.name; }

class LoadOptionFiles : public ::testing::TestWithParam<load_case> {};

TEST_P(LoadOptionFiles, ReadsEveryNamedFileBackToBack) {
    const load_case& c = GetParam();
    FileLoaderFixture f;
    f.put_files(c.files);
    f.disk.read_limit = c.read_limit;
    // Has to come after the fixture is built, since its constructor puts file_read_chunk back to
    // 0x100000.
    tovak::file_read_chunk = c.chunk;

    ASSERT_EQ(f.load(c.line.c_str()), tovak::uefi::EFI_SUCCESS);
    EXPECT_EQ(f.fw.console_text(), "");
    EXPECT_EQ(f.disk.opened_names, c.opened);
    const std::vector<uint8_t> expected = f.concatenation(c.opened);
    // Size, address and allocation are asserted, not just expected: the memcmp below reads size
    // bytes at address, and at() throws for an address without an allocation.
    ASSERT_EQ(f.size, expected.size());
    ASSERT_NE(f.address, 0u);
    EXPECT_EQ(f.address % 4096, 0u);
    ASSERT_EQ(f.fw.page_allocations.count(f.address), 1u);
    EXPECT_EQ(f.fw.page_allocations.at(f.address), tovak::page_count(expected.size()));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(f.address), expected.data(), f.size), 0);
    if (!c.requests.empty()) {
        EXPECT_EQ(f.disk.read_requests, c.requests);
    }
    EXPECT_TRUE(f.disk.open_files.empty()) << "every file and the root are closed";
    EXPECT_TRUE(f.fw.live_pool.empty()) << "the list and the information buffers are freed";
}

INSTANTIATE_TEST_SUITE_P(cases, LoadOptionFiles, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadOptionFilesEdges, WithoutAnOptionWordNothingIsCalled) {
    // The cast gives the list elements one type, which deduction for a braced list needs. The last
    // two lines show that the word must match fully and in case: initrd lacks the equals sign and
    // INITRD= is in capitals.
    for (const char* line : {static_cast<const char*>(nullptr), "", "quiet root=/dev/x", "initrd",
                             "INITRD=a"}) {
        FileLoaderFixture f;
        EXPECT_EQ(f.load(line), tovak::uefi::EFI_SUCCESS) << (line ? line : "(null)");
        EXPECT_EQ(f.address, 0u);
        EXPECT_EQ(f.size, 0u);
        EXPECT_TRUE(f.fw.calls.empty()) << (line ? line : "(null)");
    }
}

TEST(LoadOptionFilesEdges, AllFilesEmptyGiveNoBlockAndAreClosed) {
    FileLoaderFixture f;
    f.put_files({{u"a", 0}, {u"b", 0}});
    EXPECT_EQ(f.load("initrd=a initrd=b"), tovak::uefi::EFI_SUCCESS);
    EXPECT_EQ(f.address, 0u);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.disk.opened_names, (std::vector<std::u16string>{u"a", u"b"}));
    // The sizes add up to 0, so the loader succeeds without asking for pages, and a caller has to
    // take address 0 with size 0 as nothing loaded.
    EXPECT_EQ(f.fw.count("AllocatePages"), 0u);
    EXPECT_EQ(f.fw.count("Read"), 0u);
    EXPECT_TRUE(f.disk.open_files.empty());
    EXPECT_TRUE(f.fw.live_pool.empty());
}

TEST(LoadOptionFilesEdges, InformationThatGrowsIsAskedForAgain) {
    FileLoaderFixture f;
    f.put_files({{u"a", 5000}});
    f.disk.info_grows = 2;
    ASSERT_EQ(f.load("initrd=a"), tovak::uefi::EFI_SUCCESS);
    EXPECT_EQ(f.size, 5000u);
    // The probe, two answers "too small", then the record.
    EXPECT_EQ(f.fw.count("GetInfo"), 4u);
    // This covers the retries as well: a buffer that proved too small must not be left behind when
    // the information is asked for again.
    EXPECT_TRUE(f.fw.live_pool.empty());
}

TEST(LoadOptionFilesEdges, MissingOutputsAreRefusedBeforeAnything) {
    FileLoaderFixture f;
    f.put_files({{u"a", 5}});
    // Neither 0 nor a likely result, so the check after both calls shows that the refusal left the
    // one valid output untouched.
    uint64_t out = 7;
    EXPECT_EQ(tovak::load_option_files(f.disk.loaded_image, "initrd=a",
                                       "initrd=", no_ceiling, nullptr, &out),
              tovak::uefi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(tovak::load_option_files(f.disk.loaded_image, "initrd=a",
                                       "initrd=", no_ceiling, &out, nullptr),
              tovak::uefi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(f.fw.calls.empty());
}

TEST(LoadOptionFilesEdges, TheBlockEndsBelowTheCeiling) {
    FileLoaderFixture f;
    f.put_files({{u"a", 3 * 4096 + 5}});
    const uint64_t region = f.fw.memory_map.back().start;
    // The ceiling lies inside the 16 MiB region, so it and not the region's end limits the block,
    // and the extra 123 bytes keep it off a page boundary. The file of 12293 bytes needs four
    // pages.
    const uint64_t ceiling = region + 8 * MiB + 123;
    ASSERT_EQ(f.load("initrd=a", ceiling), tovak::uefi::EFI_SUCCESS);
    EXPECT_LE(f.address + f.size, ceiling);
    EXPECT_GE(f.address, region);
}

// ------------------------------------------------------------------ failures

struct failure_case {
    const char* name;
    std::string line;
    std::vector<volume_file> files;
    std::function<void(FileLoaderFixture&)> arrange;
    std::string messages;
    uint64_t status;
    uint64_t ceiling = no_ceiling;
};

// UEFI marks an error on 64-bit firmware by the top bit of the status; the rows add the code in
// the low bits.
constexpr uint64_t err = 0x8000000000000000ull;

// The number given to fail says which call of that name is refused. Each file takes a probe and a
// record from GetInfo, so call 2 is the record of a and call 3 the probe of b. AllocatePool call 1
// is the handle list and call 2 the first information buffer. Files of 10 bytes take one Read
// each, so Read call 2 belongs to b. In the long name, boot and its separator are 5 units, which
// leaves 250 q within the 255.
const failure_case failure_cases[] = {
    {"SecondOfThreeMissing", "initrd=a initrd=b initrd=c", {{u"a", 10}, {u"c", 10}},
     [](FileLoaderFixture&) {}, "Failed to open file: b\n", fake::efi::not_found},
    {"LongNameMissingIsPrintedAsOpened", "initrd=/boot/" + std::string(300, 'q'), {},
     [](FileLoaderFixture&) {}, "Failed to open file: boot\\" + std::string(250, 'q') + "\n",
     fake::efi::not_found},
    {"ListRefused", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("AllocatePool", 1, fake::efi::out_of_resources); },
     "EFI stub: ERROR: Failed to alloc mem for file handle list\n", fake::efi::out_of_resources},
    {"NoFileSystemOnTheDevice", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("HandleProtocol", 1, fake::efi::unsupported); },
     "Failed to handle fs_proto\n", fake::efi::unsupported},
    {"VolumeRefused", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("OpenVolume", 1, fake::efi::device_error); },
     "Failed to open volume\n", fake::efi::device_error},
    {"SizeProbeRefused", "initrd=a initrd=b", {{u"a", 10}, {u"b", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("GetInfo", 3, fake::efi::device_error); },
     "Failed to get file info size\n", fake::efi::device_error},
    // A probe without a buffer cannot succeed; one that says so gave no size.
    {"SizeProbeAnsweringSuccess", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.disk.probe_answers_success = true; },
     "Failed to get file info size\n", err | 24},
    {"InformationBufferRefused", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("AllocatePool", 2, fake::efi::out_of_resources); },
     "Failed to alloc mem for file info\n", fake::efi::out_of_resources},
    {"InformationRefused", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.fail("GetInfo", 2, fake::efi::device_error); },
     "Failed to get initrd info\n", fake::efi::device_error},
    {"NoRoomBelowTheCeiling", "initrd=a", {{u"a", 10}}, [](FileLoaderFixture&) {},
     "EFI stub: ERROR: Failed to alloc highmem for files\n", fake::efi::not_found, 0x1000},
    {"MapOfZeroByteDescriptorsForTheBlock", "initrd=a", {{u"a", 10}},
     [](FileLoaderFixture& f) { f.fw.reported_descriptor_size = 0; },
     "EFI stub: ERROR: Failed to alloc highmem for files\n", fake::efi::protocol_error},
    {"ReadRefusedOnTheSecondFile", "initrd=a initrd=b initrd=c", {{u"a", 10}, {u"b", 10}, {u"c", 1}},
     [](FileLoaderFixture& f) { f.fw.fail("Read", 2, fake::efi::device_error); },
     "EFI stub: ERROR: Failed to read file\n", fake::efi::device_error},
    // A file that ends before its recorded size: the read gives no bytes.
    {"ReadEndsBeforeTheRecordedSize", "initrd=a initrd=b", {{u"a", 10}, {u"b", 5000}},
     [](FileLoaderFixture& f) { f.disk.read_stops_at[u"b"] = 100; },
     "EFI stub: ERROR: Failed to read file\n", err | 31},
    // More than was asked would put the next bytes past the block.
    {"ReadReportsMoreThanAsked", "initrd=a", {{u"a", 5000}},
     [](FileLoaderFixture& f) { f.disk.read_overreports = 1; },
     "EFI stub: ERROR: Failed to read file\n", err | 4},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class LoadOptionFilesFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(LoadOptionFilesFailure, PrintsReleasesEverythingAndGivesNothing) {
    const failure_case& c = GetParam();
    FileLoaderFixture f;
    f.put_files(c.files);
    c.arrange(f);

    EXPECT_EQ(f.load(c.line.c_str(), c.ceiling), c.status);
    EXPECT_EQ(f.fw.console_text(), console_lines(c.messages));
    // The outputs are set to 0 on failure too, so a caller is not left with the address of a block
    // that was given back.
    EXPECT_EQ(f.address, 0u);
    EXPECT_EQ(f.size, 0u);
    EXPECT_TRUE(f.disk.open_files.empty()) << "every opened file is closed again";
    EXPECT_TRUE(f.fw.live_pool.empty()) << "the list and the information buffer are freed";
    EXPECT_TRUE(f.fw.page_allocations.empty()) << "the block is given back";
}

INSTANTIATE_TEST_SUITE_P(cases, LoadOptionFilesFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadOptionFilesFailures, SecondOfThreeMissingClosesTheFirstAndOpensNoMore) {
    FileLoaderFixture f;
    f.put_files({{u"a", 10}, {u"c", 10}});
    EXPECT_EQ(f.load("initrd=a initrd=b initrd=c"), fake::efi::not_found);
    // The attempt on b is recorded although it failed, while opens further down counts the calls
    // that gave a file. c is absent because the loader stops at the first failure.
    EXPECT_EQ(f.disk.opened_names, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(f.disk.opens, 2u); // the root and a
    EXPECT_EQ(f.disk.closes, 2u);
    // Reading starts after the named files have been opened, so a missing second file means that
    // not even the first is read.
    EXPECT_EQ(f.fw.count("Read"), 0u);
}

// -------------------------------------------- names that open a directory

// A directory is told by its attribute: its FileSize may be 0 (the root, or
// "." in it) or the bytes of its entries, and a file may be empty or carry
// any other attribute bits.
struct entry_kind_case {
    const char* name;
    std::string line;
    std::function<void(FileLoaderFixture&)> arrange;
    // A failing row ends with the name of the directory, because the names after it are not tried.
    std::vector<std::u16string> opened;
    std::string messages; // empty: the load succeeds
    uint64_t size = 0;    // on success
};

// Combined with the directory bit for a folder and with the archive bit for a file, so these three
// bits are shown to have no say in the kind.
constexpr uint64_t read_only_hidden_system =
    fake::efi::attribute_read_only | fake::efi::attribute_hidden | fake::efi::attribute_system;

// An empty file succeeds with size 0 while the root with size 0 fails, and folders of 512, 2048 or
// 4096 bytes fail although a file of 300 loads. A loader that judged by size would therefore break
// at least one row.
const entry_kind_case entry_kind_cases[] = {
    {"DotIsTheRootOfSizeZero", "initrd=.", [](FileLoaderFixture&) {}, {u"."},
     "EFI stub: ERROR: Failed to read file: . is a directory\n"},
    // The file before it is closed again, the one after it never opened.
    {"DotBetweenTwoFiles", "initrd=a initrd=. initrd=b",
     [](FileLoaderFixture& f) { f.put_files({{u"a", 100}, {u"b", 200}}); }, {u"a", u"."},
     "EFI stub: ERROR: Failed to read file: . is a directory\n"},
    {"FolderWhoseSizeIsTheBytesOfItsEntries", "initrd=EFI",
     [](FileLoaderFixture& f) { f.disk.directories[u"EFI"] = 4096; }, {u"EFI"},
     "EFI stub: ERROR: Failed to read file: EFI is a directory\n"},
    {"FolderInAFolderNamedWithSlashes", "initrd=/EFI/boot",
     [](FileLoaderFixture& f) { f.disk.directories[u"EFI\\boot"] = 2048; }, {u"EFI\\boot"},
     "EFI stub: ERROR: Failed to read file: EFI\\boot is a directory\n"},
    {"ReadOnlyHiddenSystemFolder", "initrd=sys",
     [](FileLoaderFixture& f) {
         f.disk.directories[u"sys"] = 512;
         f.disk.attributes[u"sys"] = read_only_hidden_system | fake::efi::attribute_directory;
     },
     {u"sys"}, "EFI stub: ERROR: Failed to read file: sys is a directory\n"},
    {"EmptyFileLoadsNothingAndSucceeds", "initrd=e",
     [](FileLoaderFixture& f) { f.put_files({{u"e", 0}}); }, {u"e"}, "", 0},
    {"EmptyFileThenAFolderOfSizeZero", "initrd=e initrd=.",
     [](FileLoaderFixture& f) { f.put_files({{u"e", 0}}); }, {u"e", u"."},
     "EFI stub: ERROR: Failed to read file: . is a directory\n"},
    {"FileWithoutAttributeBits", "initrd=a",
     [](FileLoaderFixture& f) {
         f.put_files({{u"a", 300}});
         f.disk.attributes[u"a"] = 0;
     },
     {u"a"}, "", 300},
    {"ReadOnlyHiddenSystemFile", "initrd=a",
     [](FileLoaderFixture& f) {
         f.put_files({{u"a", 300}});
         f.disk.attributes[u"a"] = read_only_hidden_system | fake::efi::attribute_archive;
     },
     {u"a"}, "", 300},
};

void PrintTo(const entry_kind_case& c, std::ostream* os) { *os << c.name; }

class LoadOptionFilesDirectory : public ::testing::TestWithParam<entry_kind_case> {};

TEST_P(LoadOptionFilesDirectory, ANameThatOpensADirectoryFailsTheLoadWithItsName) {
    const entry_kind_case& c = GetParam();
    FileLoaderFixture f;
    c.arrange(f);

    const uint64_t status = f.load(c.line.c_str());
    EXPECT_EQ(f.disk.opened_names, c.opened);
    EXPECT_EQ(f.fw.console_text(), console_lines(c.messages));
    if (c.messages.empty()) {
        EXPECT_EQ(status, tovak::uefi::EFI_SUCCESS);
        EXPECT_EQ(f.size, c.size);
    } else {
        EXPECT_EQ(status, fake::efi::unsupported);
        EXPECT_EQ(f.address, 0u);
        EXPECT_EQ(f.size, 0u);
        // Kinds and sizes are known before the block is requested, so a directory stops the load
        // before the files ahead of it are read: in DotBetweenTwoFiles the 100 bytes of a are not
        // read either.
        EXPECT_EQ(f.fw.count("AllocatePages"), 0u);
        EXPECT_EQ(f.fw.count("Read"), 0u) << "a directory is never read";
    }
    EXPECT_TRUE(f.disk.open_files.empty()) << "every opened file and directory is closed";
    EXPECT_TRUE(f.fw.live_pool.empty());
}

INSTANTIATE_TEST_SUITE_P(cases, LoadOptionFilesDirectory, ::testing::ValuesIn(entry_kind_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- the routines, both widths

class FileRoutines : public ::testing::TestWithParam<bool> {};

// The objects are built by hand because FileLoaderFixture is tied to 64-bit firmware; here the
// parameter is the width, true for 64-bit.
TEST_P(FileRoutines, TheVolumeIsOpenedAndClosedThroughTheMembersOfItsWidth) {
    fake::scope machine;
    fake::uefi_firmware fw(GetParam());
    tovak::firmware_interface record = fw.interface_record();
    fake::uefi_files disk(fw);
    stub_test::reset_stub_variables();
    ASSERT_TRUE(tovak::fill_firmware_interface(&record));

    // An ASSERT inside the lambda leaves only the lambda, so the checks after run are still made,
    // and so is the reset at the end.
    fw.run([&] {
        uint64_t root = 0;
        ASSERT_EQ(tovak::open_boot_volume(disk.loaded_image, &root),
                  tovak::uefi::EFI_SUCCESS);
        ASSERT_EQ(disk.open_files.count(root), 1u);
        EXPECT_EQ(disk.open_files.at(root), u"\\");
        EXPECT_EQ(fw.calls_to("HandleProtocol")[0].arg[0], disk.device_handle);
        EXPECT_EQ(tovak::firmware_file_close(root), tovak::uefi::EFI_SUCCESS);
    });
    EXPECT_TRUE(disk.open_files.empty());
    EXPECT_EQ(fw.count("Close"), 1u);
    stub_test::reset_stub_variables();
}

// Open takes two 64-bit arguments: seven slots on 32-bit firmware, more than
// its call routine passes, so the stub does not make that call there.
TEST_P(FileRoutines, OpenIsMadeOnSixtyFourBitFirmwareOnly) {
    fake::scope machine;
    fake::uefi_firmware fw(GetParam());
    tovak::firmware_interface record = fw.interface_record();
    fake::uefi_files disk(fw);
    disk.files[u"x"] = {1, 2, 3};
    stub_test::reset_stub_variables();
    ASSERT_TRUE(tovak::fill_firmware_interface(&record));

    uint64_t status = 0, file = 0, size = 0;
    fw.run([&] {
        uint64_t root = 0;
        ASSERT_EQ(tovak::open_boot_volume(disk.loaded_image, &root), 0u);
        status = tovak::open_file_and_size(root, u"x", &file, &size);
        // file is a handle only when the open succeeded; the root is closed in either case.
        if (status == tovak::uefi::EFI_SUCCESS) tovak::firmware_file_close(file);
        tovak::firmware_file_close(root);
    });
    if (GetParam()) {
        EXPECT_EQ(status, tovak::uefi::EFI_SUCCESS);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(fw.console_text(), "");
    } else {
        EXPECT_EQ(status, tovak::uefi::EFI_UNSUPPORTED);
        // The refusal comes from the stub itself: the status and the message are there, but no
        // Open reached the firmware.
        EXPECT_EQ(fw.count("Open"), 0u);
        EXPECT_EQ(fw.console_text(), console_lines("Failed to open file: x\n"));
    }
    EXPECT_TRUE(disk.open_files.empty());
    stub_test::reset_stub_variables();
}

INSTANTIATE_TEST_SUITE_P(widths, FileRoutines, ::testing::Bool(), stub_test::width_name);

} // namespace
