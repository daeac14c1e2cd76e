// The linked setup code (setup.bin and setup.layout as the image tool gets
// them): the first sector's fixed bytes, the boot header's values, the
// entry jump, the signature as the last word and the version text.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tovak/boot_params.h"

#if defined(TOVAK_SETUP_BIN) && defined(TOVAK_SETUP_LAYOUT)

namespace {

// Checks the linked setup image byte by byte against literal offsets and values, without running
// any of it. Two macros give the paths of the image and of its symbol list; unless both are
// defined, the tests compile to nothing. The fixture loads both files afresh for each test:
// read_file returns the raw bytes, read_layout turns name=hex lines into offsets, and le assembles
// header fields from bytes. Values fixed by the format are compared with constants, while those
// that depend on linking are looked up in the layout, whose needed names SetUp has to confirm
// first.
std::vector<uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A line without '=' is skipped, and a repeated name keeps its last value. The part after '=' is
// read as hexadecimal with or without a 0x prefix; std::stoull throws if it holds no digits.
std::map<std::string, uint64_t> read_layout(const char* path) {
    std::map<std::string, uint64_t> values;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 16);
    }
    return values;
}

// Reads `width` bytes, at most 8, with the lowest first: 55 AA at 0x1FE gives 0x55 | 0xAA << 8 =
// 0xAA55. The cast comes before the shift so that bytes 4 to 7 are not shifted out of an int, and
// at() throws past the end of the image.
uint64_t le(const std::vector<uint8_t>& b, size_t offset, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(b.at(offset + i)) << (8 * i);
    return v;
}

class SetupBinary : public ::testing::Test {
protected:
    void SetUp() override {
        bin = read_file(TOVAK_SETUP_BIN);
        layout = read_layout(TOVAK_SETUP_LAYOUT);
        // A file that can't be opened gives an empty vector, and indexing that with [] would be
        // undefined. A fatal failure in SetUp keeps the test body from running.
        ASSERT_GE(bin.size(), 0x268u + 4);
        // layout[...] in the tests would quietly insert 0 for a missing name, so presence is
        // tested here with count(), which inserts nothing.
        for (const char* key : {"version_text", "setup_signature", "setup_memory_end"})
            ASSERT_TRUE(layout.count(key)) << key << " missing from setup.layout";
    }
    std::vector<uint8_t> bin;
    std::map<std::string, uint64_t> layout;
};

TEST_F(SetupBinary, FirstSector) {
    EXPECT_EQ(bin[0], 'M');
    EXPECT_EQ(bin[1], 'Z');
    // The stub: a far jump to 07C0:0007 first, the far jump to the reset
    // vector last, ending at 0x02E; zeros up to e_lfanew.
    const std::vector<uint8_t> head(bin.begin() + 2, bin.begin() + 7);
    // A far jump stores the offset before the segment, both low byte first. 07C0:0007 is linear
    // 0x7C07, the byte right behind this five-byte jump when the sector is loaded at 0x7C00; the
    // jump sets CS to match.
    EXPECT_EQ(head, (std::vector<uint8_t>{0xEA, 0x07, 0x00, 0xC0, 0x07}));
    const std::vector<uint8_t> tail(bin.begin() + 0x2A, bin.begin() + 0x2F);
    // Read the same way, this is F000:FFF0, linear 0xFFFF0.
    EXPECT_EQ(tail, (std::vector<uint8_t>{0xEA, 0xF0, 0xFF, 0x00, 0xF0}));
    // int 10h, int 16h and int 19h, each once.
    const std::string stub(bin.begin() + 2, bin.begin() + 0x2F);
    for (const char* call : {"\xCD\x10", "\xCD\x16", "\xCD\x19"})
        EXPECT_EQ(stub.find(call), stub.rfind(call)) << "interrupt " << int(uint8_t(call[1]));
    for (size_t i = 0x2F; i < 0x3C; ++i) EXPECT_EQ(bin[i], 0) << "offset " << i;
    EXPECT_EQ(le(bin, 0x3C, 4), 0x82u);

    // The string is read up to its NUL. 65 characters from 0x40 put that NUL at 0x81, so the next
    // free byte is 0x82, the value e_lfanew holds.
    const std::string message(reinterpret_cast<const char*>(&bin[0x40]));
    EXPECT_EQ(message, "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n");
    EXPECT_EQ(message.size(), 65u);
    // The PE header's place is left to the image tool.
    for (size_t i = 0x82; i < 0x1EF; ++i) ASSERT_EQ(bin[i], 0) << "offset " << i;
    EXPECT_EQ(bin[0x1EF], 0xFF);
    EXPECT_EQ(bin[0x1F0], 0xFF);
}

TEST_F(SetupBinary, BootHeaderValues) {
    // The offsets are written out here instead of taken from the header's struct, so a field that
    // moves in both the struct and the image is still noticed. Fields marked "image tool" must
    // still be 0 at this stage. Some values depend on each other: min_alignment_log2 21 means 1 <<
    // 21 = 0x200000, the load_alignment.
    struct field {
        const char* name;
        size_t offset;
        unsigned width;
        uint64_t value;
    } const fields[] = {
        {"setup_sector_count (image tool)", 0x1F1, 1, 0},
        {"root_read_only", 0x1F2, 2, 1},
        {"image_paragraphs (image tool)", 0x1F4, 4, 0},
        {"legacy_ramdisk_word", 0x1F8, 2, 0},
        {"video_mode_request", 0x1FA, 2, 0xFFFF},
        {"root_device", 0x1FC, 2, 0},
        {"boot_signature", 0x1FE, 2, 0xAA55},
        {"header_magic", 0x202, 4, 0x53726448},
        {"protocol_version", 0x206, 2, 0x020D},
        {"realmode_hook", 0x208, 4, 0},
        {"legacy_load_segment", 0x20C, 2, 0x1000},
        {"version_text_offset (image tool)", 0x20E, 2, 0},
        {"loader_id", 0x210, 1, 0},
        {"load_flags", 0x211, 1, 0x01},
        {"setup_move_limit", 0x212, 2, 0x8000},
        {"entry32_address", 0x214, 4, 0x100000},
        {"initrd_address", 0x218, 4, 0},
        {"initrd_size", 0x21C, 4, 0},
        {"legacy_bootsect_hook", 0x220, 4, 0},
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
        {"compressed_offset (image tool)", 0x248, 4, 0},
        {"compressed_length (image tool)", 0x24C, 4, 0},
        {"setup_data", 0x250, 8, 0},
        {"preferred_address", 0x258, 8, 0x1000000},
        {"init_area_size (image tool)", 0x260, 4, 0},
        {"firmware_handover_offset", 0x264, 4, 0x190},
    };
    for (const field& f : fields) EXPECT_EQ(le(bin, f.offset, f.width), f.value) << f.name;
    // Kept out of the table because the value changes with the size of the linked code.
    EXPECT_EQ(le(bin, 0x224, 2), layout["setup_memory_end"]) << "heap_end_offset";
}

TEST_F(SetupBinary, EntryJumpReachesTheCodeBehindTheHeader) {
    EXPECT_EQ(bin[0x200], 0xEB);
    // The displacement is signed and counts from the end of the two-byte jump, so 0x268 - 0x202 =
    // 0x66 is expected. 0x268 is the first byte after firmware_handover_offset, the table's last
    // field at 0x264.
    EXPECT_EQ(0x202 + int8_t(bin[0x201]), 0x268);
    // setup_entry's first instructions: ES = DS (mov %ds,%ax; mov %ax,%es)
    // and CLD.
    const std::vector<uint8_t> entry(bin.begin() + 0x268, bin.begin() + 0x26D);
    EXPECT_EQ(entry, (std::vector<uint8_t>{0x8C, 0xD8, 0x8E, 0xC0, 0xFC}));
}

TEST_F(SetupBinary, SignatureIsTheLastWord) {
    const uint64_t signature = layout["setup_signature"];
    // The signature's four bytes end the file, so anything linked behind them would fail here.
    EXPECT_EQ(bin.size(), signature + 4);
    EXPECT_EQ(le(bin, signature, 4), 0x5A5AAA55u);
    const uint64_t memory_end = layout["setup_memory_end"];
    // Setup memory has to extend past the stored bytes, and its end may not exceed 0x8000, the
    // same figure the header gives as setup_move_limit.
    EXPECT_GT(memory_end, signature + 4);
    EXPECT_EQ(memory_end % 4, 0u);
    EXPECT_LE(memory_end, 0x8000u);
}

TEST_F(SetupBinary, VersionText) {
    // The offset comes from the layout because the header's own version_text_offset is still 0 in
    // this image.
    const uint64_t offset = layout["version_text"];
    ASSERT_LT(offset, bin.size());
    ASSERT_GE(offset, 0x268u);
    // strnlen stops at the end of the image. If there is no NUL, the length is bin.size() -
    // offset, and the check below then fails because the sum equals bin.size().
    const std::string text(reinterpret_cast<const char*>(&bin[offset]),
                           strnlen(reinterpret_cast<const char*>(&bin[offset]), bin.size() - offset));
    ASSERT_LT(offset + text.size(), bin.size()) << "no NUL";
    // regex_match needs the whole text to fit. The version takes digits and at least one dot, so
    // "1.2" fits but "1" and "1.2-x" do not, and the day of the month needs two digits.
    const std::regex shape(R"(\d+(\.\d+)+ \(\S+@\S+\) #\S+ \w{3} \w{3} \d\d \d\d:\d\d:\d\d UTC \d{4})");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

} // namespace

#endif
