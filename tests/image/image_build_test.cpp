// The build mode: the assembled file field by field, on an input with the
// reference build's sizes (expected values as the boot protocol's tables
// give them) and on other shapes (expected values from the layout rules);
// the checksum; and the inputs the assembly refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "boot_image_layout.h"
#include "image_fixture.h"

namespace {

using namespace tovak::image;
using image_fixture::bytes;
using image_fixture::read_le;
using image_fixture::write_le;

// One expected little-endian value: the file offset, the width in bytes and a name that is used
// only in the failure message.
struct field_case {
    const char* name;
    uint32_t offset;
    unsigned width;
    uint64_t value;
};

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the ones listed after it. It
// does no size check of its own; callers assert the image size first or build the image from known
// inputs.
void expect_fields(const bytes& image, std::initializer_list<field_case> fields) {
    for (const auto& f : fields)
        EXPECT_EQ(read_le(image, f.offset, f.width), f.value)
            << f.name << " at 0x" << std::hex << f.offset;
}

// One row of the section table: name, VirtualSize, VirtualAddress,
// SizeOfRawData, PointerToRawData, Characteristics; pointers and counts 0.
void expect_section(const bytes& image, uint32_t entry, const char* name, uint32_t vsize,
                    uint32_t vaddr, uint32_t raw_size, uint32_t raw_pointer, uint32_t flags) {
    char stored[8];
    std::memcpy(stored, image.data() + entry, 8);
    // The zeroed buffer together with strncpy pads short names with zero bytes, so the comparison
    // also covers the padding. An eight-character name would fill the field without a NUL, which
    // is why memcmp is used and not a string compare.
    char wanted[8] = {};
    std::strncpy(wanted, name, 8);
    EXPECT_EQ(std::memcmp(stored, wanted, 8), 0) << name;
    // A row is 40 bytes long: its last field starts at entry + 36 and is 4 bytes wide. The next
    // row therefore begins at entry + 0x28, as from 0x13A to 0x162.
    expect_fields(image, {
                             {"VirtualSize", entry + 8, 4, vsize},
                             {"VirtualAddress", entry + 12, 4, vaddr},
                             {"SizeOfRawData", entry + 16, 4, raw_size},
                             {"PointerToRawData", entry + 20, 4, raw_pointer},
                             {"PointerToRelocations", entry + 24, 4, 0},
                             {"PointerToLinenumbers", entry + 28, 4, 0},
                             {"NumberOfRelocations", entry + 32, 2, 0},
                             {"NumberOfLinenumbers", entry + 34, 2, 0},
                             {"Characteristics", entry + 36, 4, flags},
                         });
}

// Holds the reference inputs and the image built from them. Both are made once for the whole
// suite, because the image is over 6 MiB, and the tests only read them.
class ReferenceImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The inputs must exist before the image, which is built from them. Both are kept, since
        // FileLayout compares the image with the inputs it came from.
        inputs_ = new image_fixture::image_inputs(image_fixture::reference_inputs());
        image_ = new bytes(image_fixture::build(*inputs_));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete inputs_;
    }
    static image_fixture::image_inputs* inputs_;
    static bytes* image_;
};
image_fixture::image_inputs* ReferenceImage::inputs_;
bytes* ReferenceImage::image_;

TEST_F(ReferenceImage, FileLayout) {
    const bytes& img = *image_;
    // 0x3800 bytes of setup part plus 0x65CDB0 bytes of protected-mode image make 0x6605B0. This
    // is an ASSERT because the lines below index the image at fixed offsets.
    ASSERT_EQ(img.size(), 0x6605B0u);
    // The setup link's bytes stay where they are, apart from the PE header,
    // the derived header fields and the .reloc block.
    const bytes& setup = inputs_->setup_bin;
    // Bytes 0 to 0x81 lie in front of the PE header and must come through unchanged.
    EXPECT_TRUE(std::equal(setup.begin(), setup.begin() + 0x82, img.begin()));
    // The last boot header field checked here, firmware_handover_offset at 0x264, is 4 bytes wide,
    // so from 0x268 on nothing is derived and the setup link must reappear byte for byte.
    EXPECT_TRUE(std::equal(setup.begin() + 0x268, setup.end(), img.begin() + 0x268));
    // The room from 0x368C up to the .reloc block at 0x37E0 must be zero fill. ASSERT ends the
    // loop at the first stray byte instead of reporting hundreds.
    for (uint32_t i = 0x368C; i < 0x37E0; ++i)
        ASSERT_EQ(img[i], 0) << std::hex << i;
    // The protected-mode image follows at 0x3800, all but its checksum word.
    const bytes& pm = inputs_->pm.bin;
    // The last 4 bytes of pm.bin are the checksum slot, which the assembly fills in, so they are
    // left out of the comparison.
    EXPECT_TRUE(std::equal(pm.begin(), pm.end() - 4, img.begin() + 0x3800));
}

TEST_F(ReferenceImage, FirstSector) {
    const bytes& img = *image_;
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'Z');
    // The PE header starts right behind the message: 0x40 + 66 = 0x82.
    EXPECT_EQ(read_le(img, 0x3C, 4), 0x82u);
    // The text has 65 characters; the 66th byte compared is the literal's terminating NUL, so the
    // stored NUL is checked as well.
    EXPECT_EQ(std::memcmp(img.data() + 0x40,
                          "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n",
                          66),
              0);
    EXPECT_EQ(std::memcmp(img.data() + 0x82, "PE\0\0", 4), 0);
    // The section table ends at 0x13A + 4 x 40 = 0x1DA. From there to the two 0xFF bytes at 0x1EF
    // the sector must be empty.
    for (uint32_t i = 0x1DA; i < 0x1EF; ++i)
        EXPECT_EQ(img[i], 0) << std::hex << i;
    EXPECT_EQ(img[0x1EF], 0xFF);
    EXPECT_EQ(img[0x1F0], 0xFF);
    EXPECT_EQ(img[0x1FE], 0x55);
    EXPECT_EQ(img[0x1FF], 0xAA);
}

TEST_F(ReferenceImage, CoffAndOptionalHeader) {
    const bytes& img = *image_;
    // The headers follow each other without gaps: signature at 0x82, COFF header at 0x86, optional
    // header at 0x9A. The latter is 0xA0 bytes long and so ends at 0x13A, where the section table
    // starts. The sizes are tied together: SizeOfCode is the file length less the first sector
    // (0x6605B0 - 0x200 = 0x6603B0), and SizeOfUninitializedData is what remains up to SizeOfImage
    // (0x1435000 - 0x6605B0 = 0xDD4A50). The entry point is 0x3800 + 0x210 = 0x3A10.
    expect_fields(img, {
                           {"Machine", 0x086, 2, 0x8664},
                           {"NumberOfSections", 0x088, 2, 4},
                           {"TimeDateStamp", 0x08A, 4, 0},
                           {"PointerToSymbolTable", 0x08E, 4, 0},
                           {"NumberOfSymbols", 0x092, 4, 1},
                           {"SizeOfOptionalHeader", 0x096, 2, 0xA0},
                           {"Characteristics", 0x098, 2, 0x0206},
                           {"Magic", 0x09A, 2, 0x020B},
                           {"MajorLinkerVersion", 0x09C, 1, 0x02},
                           {"MinorLinkerVersion", 0x09D, 1, 0x14},
                           {"SizeOfCode", 0x09E, 4, 0x6603B0},
                           {"SizeOfInitializedData", 0x0A2, 4, 0},
                           {"SizeOfUninitializedData", 0x0A6, 4, 0xDD4A50},
                           {"AddressOfEntryPoint", 0x0AA, 4, 0x3A10},
                           {"BaseOfCode", 0x0AE, 4, 0x200},
                           {"ImageBase", 0x0B2, 8, 0},
                           {"SectionAlignment", 0x0BA, 4, 0x200000},
                           {"FileAlignment", 0x0BE, 4, 0x20},
                           {"Win32VersionValue", 0x0CE, 4, 0},
                           {"SizeOfImage", 0x0D2, 4, 0x1435000},
                           {"SizeOfHeaders", 0x0D6, 4, 0x200},
                           {"CheckSum", 0x0DA, 4, 0},
                           {"Subsystem", 0x0DE, 2, 10},
                           {"DllCharacteristics", 0x0E0, 2, 0},
                           {"LoaderFlags", 0x102, 4, 0},
                           {"NumberOfRvaAndSizes", 0x106, 4, 6},
                       });
    for (uint32_t i = 0x0C2; i < 0x0CE; ++i) // the six version pairs
        EXPECT_EQ(img[i], 0) << std::hex << i;
    for (uint32_t i = 0x0E2; i < 0x102; ++i) // stack and heap sizes
        EXPECT_EQ(img[i], 0) << std::hex << i;
    // Six directories of 8 bytes each fill 0x10A to 0x139, matching NumberOfRvaAndSizes; all stay
    // empty, the base relocation one included, although a .reloc section exists.
    for (uint32_t i = 0x10A; i < 0x13A; ++i) // the six data directories
        EXPECT_EQ(img[i], 0) << std::hex << i;
}

TEST_F(ReferenceImage, SectionTable) {
    const bytes& img = *image_;
    // The sections join up without gaps: 0x200 + 0x35E0 = 0x37E0, + 0x20 = 0x3800, + 0x65CDB0 =
    // 0x6605B0, + 0xDD4A50 = 0x1435000, which is SizeOfImage. Sections with file data have the
    // same address as file offset, and .bss has neither raw size nor raw pointer.
    expect_section(img, 0x13A, ".setup", 0x35E0, 0x200, 0x35E0, 0x200, 0x60500020);
    expect_section(img, 0x162, ".reloc", 0x20, 0x37E0, 0x20, 0x37E0, 0x42100040);
    expect_section(img, 0x18A, ".text", 0x65CDB0, 0x3800, 0x65CDB0, 0x3800, 0x60500020);
    expect_section(img, 0x1B2, ".bss", 0xDD4A50, 0x6605B0, 0, 0, 0xC8000080);
}

TEST_F(ReferenceImage, RelocBlock) {
    const bytes& img = *image_;
    // The block is an 8-byte header and one 2-byte entry, hence the size 10. An entry of 0 is the
    // type that relocates nothing, and the page address names the byte just past the block: 0x37E0
    // + 10 = 0x37EA.
    expect_fields(img, {
                           {"page address", 0x37E0, 4, 0x37EA},
                           {"block size", 0x37E4, 4, 10},
                           {"entry", 0x37E8, 2, 0},
                       });
    // The section is 0x20 bytes long and the block uses 10 of them; the other 22 are zero.
    for (uint32_t i = 0x37EA; i < 0x3800; ++i)
        EXPECT_EQ(img[i], 0) << std::hex << i;
}

TEST_F(ReferenceImage, BootHeader) {
    // Several values can be worked out from the layout. (27 + 1) x 512 = 0x3800 is where the
    // protected-mode image starts, and 0x65CDB paragraphs of 16 bytes are its 0x65CDB0 bytes.
    // load_alignment is 2 to the power min_alignment_log2 (21), and init_area_size equals
    // SizeOfImage. version_text_offset counts from 0x200, so the text is at file offset 0x3530.
    expect_fields(*image_, {
                               {"setup_sector_count", 0x1F1, 1, 27},
                               {"root_read_only", 0x1F2, 2, 1},
                               {"image_paragraphs", 0x1F4, 4, 0x65CDB},
                               {"legacy_ramdisk_word", 0x1F8, 2, 0},
                               {"video_mode_request", 0x1FA, 2, 0xFFFF},
                               {"root_device", 0x1FC, 2, 0},
                               {"boot_signature", 0x1FE, 2, 0xAA55},
                               {"entry_jump", 0x200, 2, 0x66EB},
                               {"header_magic", 0x202, 4, 0x53726448},
                               {"protocol_version", 0x206, 2, 0x020D},
                               {"realmode_hook", 0x208, 4, 0},
                               {"legacy_load_segment", 0x20C, 2, 0x1000},
                               {"version_text_offset", 0x20E, 2, 0x3330},
                               {"loader_id", 0x210, 1, 0},
                               {"load_flags", 0x211, 1, 0x01},
                               {"setup_move_limit", 0x212, 2, 0x8000},
                               {"entry32_address", 0x214, 4, 0x100000},
                               {"initrd_address", 0x218, 4, 0},
                               {"initrd_size", 0x21C, 4, 0},
                               {"legacy_bootsect_hook", 0x220, 4, 0},
                               {"heap_end_offset", 0x224, 2, 0x4970},
                               {"loader_version_ext", 0x226, 1, 0},
                               {"loader_id_ext", 0x227, 1, 0},
                               {"command_line_address", 0x228, 4, 0},
                               {"initrd_address_limit", 0x22C, 4, 0x7FFFFFFF},
                               {"load_alignment", 0x230, 4, 0x200000},
                               {"relocatable", 0x234, 1, 1},
                               {"min_alignment_log2", 0x235, 1, 21},
                               {"extended_load_flags", 0x236, 2, 0x000F},
                               {"command_line_max", 0x238, 4, 2047},
                               {"platform_kind", 0x23C, 4, 0},
                               {"platform_data", 0x240, 8, 0},
                               {"compressed_offset", 0x248, 4, 0x3B4},
                               {"compressed_length", 0x24C, 4, 0x6533CA},
                               {"setup_data", 0x250, 8, 0},
                               {"preferred_address", 0x258, 8, 0x1000000},
                               {"init_area_size", 0x260, 4, 0x1435000},
                               {"firmware_handover_offset", 0x264, 4, 0x190},
                           });
    // The member sits at file 0x3BB4 and two zero bytes follow it.
    EXPECT_EQ(read_le(*image_, 0x3BB4, 3), 0x088B1Fu);
    // The member ends at 0x3BB4 + 0x6533CA = 0x656F7E, so the two zero bytes reach up to 0x656F80.
    EXPECT_EQ(read_le(*image_, 0x3BB4 + 0x6533CA, 2), 0u);
}

TEST_F(ReferenceImage, ChecksumAndCheckMode) {
    const bytes& img = *image_;
    // Uses the fixture's zlib CRC rather than the crc32 of the code under test, so an error in
    // that function cannot confirm itself.
    const uint32_t body = image_fixture::zlib_crc32(img.data(), img.size() - 4);
    EXPECT_EQ(read_le(img, img.size() - 4, 4), uint32_t(~body));
    // CRC-32 inverts its register at the end. Storing the complement of the result means storing
    // the register itself, which brings the register to 0 once those 4 bytes are read; the final
    // inversion then gives 0xFFFFFFFF for the whole file.
    EXPECT_EQ(image_fixture::zlib_crc32(img.data(), img.size()), 0xFFFFFFFFu);
    const check_report report = check_image(img);
    ASSERT_TRUE(report.readable) << report.error;
    // The assembler and the checker have to agree: an image just built must give no failure, and
    // each one that does appear is printed.
    for (const auto& f : report.failures)
        ADD_FAILURE() << f.message;
    EXPECT_NE(report.summary.find("27 setup sectors"), std::string::npos) << report.summary;
}

// The places cover the first byte, a boot header field, the .reloc block, the compressed payload,
// the last byte in front of the checksum (n - 5), and the first and last byte of the checksum
// itself.
TEST(ImageChecksum, OneFlippedByteAnywhereBreaksIt) {
    bytes img = image_fixture::build(image_fixture::small_inputs());
    // The starting image must be sound, or a mismatch after a flip would prove nothing.
    ASSERT_EQ(crc32(img), 0xFFFFFFFFu);
    const size_t n = img.size();
    for (size_t at : {size_t(0), size_t(0x1F1), size_t(0x11E5), size_t(0x1200 + 0x3B4 + 20),
                      n - 5, n - 4, n - 1}) {
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            // XOR with the same bit twice restores the byte, so the flips are tested one at a time
            // on a single image.
            img[at] ^= bit;
            EXPECT_NE(crc32(img), 0xFFFFFFFFu) << "byte " << at;
            img[at] ^= bit;
        }
    }
    // Confirms that the flips were all undone and did not add up across the loop.
    ASSERT_EQ(crc32(img), 0xFFFFFFFFu);
}

// Rule-derived expectations for any shape of input.
void expect_rules_hold(const image_fixture::image_inputs& in, const bytes& img,
                       uint32_t expected_sectors) {
    // expected_sectors does not count the first sector, which is why 1 is added: 8 sectors give 9
    // x 512 = 0x1200.
    const uint64_t setup_total = (expected_sectors + 1) * 512ull;
    const uint64_t pm_size = in.pm.bin.size();
    const uint64_t length = setup_total + pm_size;
    const uint64_t init = in.pm.layout.init_area_size;
    // Stops here on a wrong length, because the offsets of the .reloc fields below are taken from
    // the same total.
    ASSERT_EQ(img.size(), length);
    // These are the fields the assembly derives from its inputs. The .reloc block fills the last
    // 0x20 bytes of the setup part; for a total of 0x1200 it sits at 0x11E0 and its page address
    // is 0x11EA.
    expect_fields(img, {
                           {"setup_sector_count", 0x1F1, 1, expected_sectors},
                           {"image_paragraphs", 0x1F4, 4, pm_size / 16},
                           {"version_text_offset", 0x20E, 2, in.setup.version_text - 0x200},
                           {"compressed_length", 0x24C, 4, in.pm.layout.compressed_length},
                           {"init_area_size", 0x260, 4, init},
                           {"SizeOfCode", 0x09E, 4, length - 0x200},
                           {"SizeOfUninitializedData", 0x0A6, 4, init - length},
                           {"AddressOfEntryPoint", 0x0AA, 4, setup_total + 0x210},
                           {"SizeOfImage", 0x0D2, 4, init},
                           {".reloc page", uint32_t(setup_total - 0x20), 4, setup_total - 0x20 + 10},
                           {".reloc block size", uint32_t(setup_total - 0x1C), 4, 10},
                       });
    const uint32_t st = uint32_t(setup_total);
    // .setup leaves out the first sector (0x200) and the .reloc block (0x20), hence 0x220 less
    // than the total: 0x1200 - 0x220 = 0xFE0.
    expect_section(img, 0x13A, ".setup", st - 0x220, 0x200, st - 0x220, 0x200, 0x60500020);
    expect_section(img, 0x162, ".reloc", 0x20, st - 0x20, 0x20, st - 0x20, 0x42100040);
    expect_section(img, 0x18A, ".text", uint32_t(pm_size), st, uint32_t(pm_size), st, 0x60500020);
    expect_section(img, 0x1B2, ".bss", uint32_t(init - length), uint32_t(length), 0, 0,
                   0xC8000080);
    // Nothing of the setup link is lost under the .reloc block.
    EXPECT_TRUE(std::equal(in.setup_bin.begin() + 0x268, in.setup_bin.end(), img.begin() + 0x268));
    // The setup link has to end at or before the block, or the block would have overwritten its
    // last bytes.
    EXPECT_LE(in.setup_bin.size(), setup_total - 0x20);
    EXPECT_EQ(crc32(img), 0xFFFFFFFFu);
    const check_report report = check_image(img);
    ASSERT_TRUE(report.readable) << report.error;
    for (const auto& f : report.failures)
        ADD_FAILURE() << f.message;
}

TEST(ImageBuild, SetupSectorsFollowTheSetupLinksEnd) {
    struct shape_case {
        uint32_t signature; // setup.bin ends 4 bytes later
        uint32_t sectors;
        bool note; // setup_signature left out of the last sector
    };
    // The count is the end of setup.bin plus 0x20 for the .reloc block, rounded up to whole
    // sectors, less the first one. For 0x0FF0 that is 0xFF4 + 0x20 = 0x1014, rounded to 0x1200,
    // nine sectors, so 8. A note is expected when the signature does not reach the last sector,
    // here 0x1000 to 0x11FF.
    const shape_case cases[] = {
        {0x0FD0, 7, false},  // ends at 0x0FD4: the block fits behind it
        {0x0FF0, 8, true},   // ends at 0x0FF4: the block pushes into sector 8
        {0x11DC, 8, false},  // ends exactly where the block starts (0x11E0)
        {0x11DD, 9, true},   // one byte further: the block needs a new sector
        {0x37EC, 28, true},  // ends inside the last 32 bytes of sector 27
        {0x37FC, 28, true},  // ends at the sector's end
        {0x3800, 28, false}, // starts a new sector
        {0x0300, 1, false},  // the smallest setup: one sector after the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "setup_signature 0x" << std::hex << c.signature);
        image_fixture::setup_shape shape;
        shape.version_text = 0x280;
        shape.version = "1.0 (a@b) #1 x";
        shape.setup_signature = c.signature;
        shape.setup_memory_end = c.signature + 0x800;
        // Only the setup half is replaced. Its bytes and its layout come from the same shape and
        // so agree, while the protected-mode half stays that of the small fixture.
        image_fixture::image_inputs in = image_fixture::small_inputs();
        in.setup_bin = image_fixture::make_setup_bin(shape);
        in.setup = image_fixture::setup_layout_of(shape);
        const auto result = assemble_image(in.setup_bin, in.setup, in.pm.bin, in.pm.layout);
        ASSERT_TRUE(result.errors.empty()) << result.errors.front();
        // A note is no error: the image is still built, and the rules are checked on it all the
        // same.
        EXPECT_EQ(!result.notes.empty(), c.note);
        expect_rules_hold(in, result.image, c.sectors);
    }
}

TEST(ImageBuild, RefusesInputsThatBreakTheLayout) {
    using image_fixture::image_inputs;
    // damage changes a fresh copy of sound inputs, and error_part is a piece of the message that
    // the refusal must contain.
    struct refusal_case {
        const char* name;
        std::function<void(image_inputs&)> damage;
        const char* error_part;
    };
    // Where one change would break a second rule too, the row adjusts the related values along
    // with it, so that the refusal can be put down to the rule it names.
    const refusal_case cases[] = {
        {"setup too short", [](image_inputs& in) { in.setup_bin.resize(0x267); },
         "too short to hold the first sector and boot_header"},
        {"no MZ", [](image_inputs& in) { in.setup_bin[1] = 'X'; }, "does not start with \"MZ\""},
        {"e_lfanew", [](image_inputs& in) { write_le(in.setup_bin, 0x3C, 4, 0x80); },
         "e_lfanew 0x80 differs from 0x82"},
        {"code in the PE header room", [](image_inputs& in) { in.setup_bin[0x150] = 0x90; },
         "byte 0x90 at 0x150 where the PE header goes"},
        {"load_flags", [](image_inputs& in) { in.setup_bin[0x211] = 0x81; },
         "boot_header load_flags 0x81 differs from 0x1"},
        {"protocol_version", [](image_inputs& in) { write_le(in.setup_bin, 0x206, 2, 0x020C); },
         "protocol_version 0x20C differs from 0x20D"},
        {"firmware_handover_offset",
         [](image_inputs& in) { write_le(in.setup_bin, 0x264, 4, 0x180); },
         "firmware_handover_offset 0x180 differs from 0x190"},
        {"heap_end_offset", [](image_inputs& in) { in.setup.setup_memory_end += 0x10; },
         "heap_end_offset 0x1800 differs from setup_memory_end 0x1810"},
        {"signature value", [](image_inputs& in) { in.setup.setup_signature -= 4; },
         "setup_signature at 0xFEC holds"},
        {"signature outside", [](image_inputs& in) { in.setup.setup_signature = 0x2000; },
         "setup_signature 0x2000 lies outside"},
        {"version text outside", [](image_inputs& in) { in.setup.version_text = 0x100; },
         "version_text 0x100 lies outside"},
        {"version text unterminated",
         [](image_inputs& in) {
             // Removes every NUL from 0xE00 up to the signature, so the search for the end of the
             // version text finds none.
             std::fill(in.setup_bin.begin() + 0xE00, in.setup_bin.end() - 4, 'v');
             // The signature is written back because the check on its value must still hold. None
             // of its four bytes is zero, so it does not end the text either.
             write_le(in.setup_bin, in.setup_bin.size() - 4, 4, 0x5A5AAA55);
             in.setup.version_text = 0xFE0;
         },
         "has no terminating NUL"},
        {"too many setup sectors",
         [](image_inputs& in) {
             image_fixture::setup_shape shape;
             // A signature at 0x20000 ends at 0x20004; with the .reloc block that rounds up to
             // 0x20200, or 257 sectors. Less the first sector that is 256, one more than a
             // one-byte count can hold.
             shape.setup_signature = 256 * 512;
             shape.setup_memory_end = 0xFFF0;
             in.setup_bin = image_fixture::make_setup_bin(shape);
             in.setup = image_fixture::setup_layout_of(shape);
         },
         "more than setup_sector_count can hold"},
        {"pm size vs layout", [](image_inputs& in) { in.pm.layout.image_size += 16; },
         "pm.layout says image_size"},
        {"pm not whole paragraphs",
         [](image_inputs& in) {
             // The layout's image_size follows the longer file, and the added bytes are zero like
             // the checksum slot, so only the paragraph rule is broken.
             in.pm.bin.resize(in.pm.bin.size() + 4);
             in.pm.layout.image_size = in.pm.bin.size();
         },
         "is not a whole number of 16-byte paragraphs"},
        {"checksum slot", [](image_inputs& in) { in.pm.bin.back() = 1; },
         "the image_checksum slot (its last 4 bytes) is not zero"},
        {"compressed_offset", [](image_inputs& in) { in.pm.layout.compressed_offset = 0x3B0; },
         "compressed_offset 0x3B0 differs from 0x3B4"},
        {"payload over the checksum",
         [](image_inputs& in) { in.pm.layout.compressed_length = in.pm.bin.size() - 0x3B4 - 3; },
         "does not lie inside pm.bin before image_checksum"},
        {"empty payload", [](image_inputs& in) { in.pm.layout.compressed_length = 0; },
         "does not lie inside pm.bin"},
        {"moved offset unaligned", [](image_inputs& in) {
             // Both values move by 0x10, which keeps init_area_size equal to moved_image_offset +
             // memory_size and leaves the alignment as the broken rule.
             in.pm.layout.moved_image_offset += 0x10;
             in.pm.layout.init_area_size += 0x10;
         },
         "is not a multiple of 4096"},
        {"init_area_size", [](image_inputs& in) { in.pm.layout.init_area_size += 0x1000; },
         "differs from moved_image_offset + memory_size"},
        {"memory below image", [](image_inputs& in) {
             // Must run before memory_size is overwritten, since it needs the old value. The sum
             // rule for init_area_size then still holds with the new memory_size of 0x10.
             in.pm.layout.init_area_size -= in.pm.layout.memory_size - 0x10;
             in.pm.layout.memory_size = 0x10;
         },
         "memory_size 0x10 is below image_size"},
        {"moved copy too low",
         [](image_inputs& in) {
             // One byte more than the distance from the output address to the end of the moved
             // payload, the least value that reaches into the code behind it.
             in.pm.layout.kernel_image_size =
                 in.pm.layout.moved_image_offset + 0x3B4 + in.pm.layout.compressed_length + 1;
         },
         "would run into the moved image's code"},
    };
    for (const auto& c : cases) {
        image_fixture::image_inputs in = image_fixture::small_inputs();
        c.damage(in);
        const auto result = assemble_image(in.setup_bin, in.setup, in.pm.bin, in.pm.layout);
        // A refusal must not hand back a partly assembled image.
        EXPECT_TRUE(result.image.empty()) << c.name;
        bool found = false;
        // Looks through all errors, because one kind of damage may lead to more than one message.
        for (const auto& e : result.errors)
            found = found || e.find(c.error_part) != std::string::npos;
        EXPECT_TRUE(found) << c.name << ": "
                           << (result.errors.empty() ? "accepted" : result.errors.front());
    }
}

TEST(ImageBuild, DerivedFieldsInTheSetupLinkAreOverwritten) {
    image_fixture::image_inputs in = image_fixture::small_inputs();
    // The reference result from untouched inputs; the damaged ones have to give the same bytes.
    const bytes clean = image_fixture::build(in);
    // Stale values where the derived fields and the PE header go.
    for (uint32_t off : {0x1F1u, 0x1F4u, 0x20Eu, 0x248u, 0x24Cu, 0x260u})
        in.setup_bin[off] = 0x5A;
    // The finished image has 0xFF here, so the assembly has to set this byte and not merely carry
    // it over.
    in.setup_bin[0x1EF] = 0;
    // Comparing whole images also covers the checksum, which would differ if a stale byte had been
    // left anywhere.
    EXPECT_EQ(image_fixture::build(in), clean);
}

} // namespace
