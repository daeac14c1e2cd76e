// The tool's building blocks: CRC-32, the layout files, and measuring a
// gzip member by parsing its header and inflating it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot_image_layout.h"
#include "image_fixture.h"

namespace {

using namespace tovak::image;
using image_fixture::bytes;

// A view without the closing NUL; it does not own the text, which must outlive it.
byte_span text_bytes(const char* s) {
    return byte_span(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

TEST(ImageCrc32, KnownVectors) {
    struct vector_case {
        const char* text;
        uint32_t crc;
    };
    // Published CRC-32 results that depend on neither the tool nor zlib; 0xCBF43926 for the nine
    // digits is the customary check value.
    const vector_case cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"abc", 0x352441C2},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crc32(text_bytes(c.text)), c.crc) << '"' << c.text << '"';
}

TEST(ImageCrc32, RunningValueAndZlibAgree) {
    // The odd length leaves three bytes over after whole 4-, 8- or 16-byte steps, so a CRC that
    // works in wider units must handle a tail as well.
    const bytes data = image_fixture::pseudo_random(100003, 7);
    const uint32_t whole = crc32(data);
    EXPECT_EQ(whole, image_fixture::zlib_crc32(data.data(), data.size()));
    // Feeding the first part's CRC into the second call must equal one pass over everything. Cuts
    // at 0 and at the full size make one part empty, and 99999 leaves only four bytes for the
    // second.
    for (size_t cut : {size_t(0), size_t(1), size_t(4096), size_t(99999), data.size()}) {
        const uint32_t first = crc32(byte_span(data.data(), cut));
        EXPECT_EQ(crc32(byte_span(data.data() + cut, data.size() - cut), first), whole) << cut;
    }
    // The complement appended little-endian makes the CRC of the whole
    // 0xFFFFFFFF (the residue the image checksum relies on).
    bytes sealed = data;
    // The four added bytes are the slot that store_image_checksum fills; the CRC it stores covers
    // only the bytes before them.
    sealed.resize(data.size() + 4);
    store_image_checksum(sealed);
    EXPECT_EQ(image_fixture::read_le(sealed, data.size(), 4), uint32_t(~whole));
    EXPECT_EQ(crc32(sealed), 0xFFFFFFFFu);
}

TEST(ImageLayoutFile, ParsesBothKinds) {
    setup_layout s;
    std::string error;
    // One text holds the accepted variations: CRLF, an empty line, spaces around an entry, an
    // upper-case 0X and a key the parser does not know.
    ASSERT_TRUE(parse_setup_layout(
        "version_text=0x3530\r\n\n  setup_signature=0x3688  \nsetup_memory_end=0X4970\n"
        "something_else=0x1\n",
        s, error))
        << error;
    EXPECT_EQ(s.version_text, 0x3530u);
    EXPECT_EQ(s.setup_signature, 0x3688u);
    EXPECT_EQ(s.setup_memory_end, 0x4970u);

    pm_layout p;
    // Here the hex digits come in both cases, the last line has no newline, and sixteen F digits
    // reach the largest 64-bit value.
    ASSERT_TRUE(parse_pm_layout(
        "compressed_offset=0x3B4\ncompressed_length=0x6533ca\nimage_size=0x65CDB0\n"
        "memory_size=0x66F000\nmoved_image_offset=0xDC6000\ninit_area_size=0x1435000\n"
        "kernel_image_size=0x1407870\nkernel_memory_size=0xFFFFFFFFFFFFFFFF",
        p, error))
        << error;
    EXPECT_EQ(p.compressed_length, 0x6533CAu);
    EXPECT_EQ(p.init_area_size, 0x1435000u);
    EXPECT_EQ(p.kernel_memory_size, UINT64_MAX);
}

TEST(ImageLayoutFile, ProtectedModeRecordWrittenAndReadBack) {
    pm_layout written;
    written.compressed_offset = 0x3B4;
    written.compressed_length = 0x6533CA;
    written.image_size = 0x65CDB0;
    written.memory_size = 0x66F000;
    written.moved_image_offset = 0xDC6000;
    written.init_area_size = 0x1435000;
    written.kernel_image_size = 0x1407870;
    written.kernel_memory_size = UINT64_MAX;
    // Each field gets a different value, so two swapped keys would show up in the text.
    const std::string text = pm_layout_text(written);
    // Build and test scripts read these lines by key: names, order and the
    // upper-case hex form are fixed.
    EXPECT_EQ(text,
              "compressed_offset=0x3B4\ncompressed_length=0x6533CA\nimage_size=0x65CDB0\n"
              "memory_size=0x66F000\nmoved_image_offset=0xDC6000\ninit_area_size=0x1435000\n"
              "kernel_image_size=0x1407870\nkernel_memory_size=0xFFFFFFFFFFFFFFFF\n");
    pm_layout read;
    std::string error;
    ASSERT_TRUE(parse_pm_layout(text, read, error)) << error;
    // Comparing the text written again checks all the fields at once, without naming them.
    EXPECT_EQ(pm_layout_text(read), text);

    // Each key is required.
    for (const pm_layout_field& f : pm_layout_fields) {
        // Rebuilds the record with one line left out. The entries are told apart by address, which
        // works because both loops take references into the same table.
        std::string without;
        for (const pm_layout_field& g : pm_layout_fields)
            if (&g != &f)
                without += layout_line(g.key, written.*g.value);
        pm_layout partial;
        EXPECT_FALSE(parse_pm_layout(without, partial, error)) << f.key;
        EXPECT_EQ(error, std::string("missing key ") + f.key);
    }
}

TEST(ImageLayoutFile, RefusesMalformedText) {
    struct bad_case {
        const char* text;
        const char* error_part;
    };
    // Each row pairs a text with a fragment that must occur in the error. A repeated key is
    // refused even though its first value was good, and the 17-digit value is one digit more than
    // 64 bits can hold.
    const bad_case cases[] = {
        {"version_text=0x1\nsetup_signature=0x2\n", "missing key setup_memory_end"},
        {"version_text=0x1\nsetup_signature=0x2\nsetup_memory_end=0x3\nversion_text=0x4\n",
         "line 4: version_text given twice"},
        {"version_text=1234\nsetup_signature=0x2\nsetup_memory_end=0x3\n",
         "line 1: value of version_text is not 0x"},
        {"version_text=0x12G4\nsetup_signature=0x2\nsetup_memory_end=0x3\n",
         "is not hexadecimal"},
        {"version_text=0x\nsetup_signature=0x2\nsetup_memory_end=0x3\n", "not 0x followed"},
        {"version_text=0x10000000000000000\nsetup_signature=0x2\nsetup_memory_end=0x3\n",
         "not 0x followed by 1 to 16"},
        {"version_text 0x1\n", "line 1: expected key=0xHEX"},
        {"=0x1\n", "expected key=0xHEX"},
        {"", "missing key version_text"},
    };
    for (const auto& c : cases) {
        // A fresh layout and error for each row, so nothing carries over from the row before.
        setup_layout s;
        std::string error;
        EXPECT_FALSE(parse_setup_layout(c.text, s, error)) << c.text;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(ImageGzipMember, MeasuresMembersWithEveryHeaderField) {
    const bytes data = image_fixture::pseudo_random(30000, 3);
    // The compressed bytes are shared by all the flag combinations, so only the header differs
    // between members.
    const bytes deflated = image_fixture::raw_deflate(data, 1);
    // Each optional field is tried alone, then 0x1F sets them all together with FTEXT, which adds
    // no bytes to the header.
    for (uint8_t flags : {uint8_t(0), uint8_t(0x08), uint8_t(0x04), uint8_t(0x10), uint8_t(0x02),
                          uint8_t(0x1F)}) {
        bytes member = image_fixture::gzip_member(data, deflated, flags);
        // Taken before the extra bytes go on. The measured length must therefore come from where
        // the DEFLATE stream and trailer end, not from the size of the buffer.
        const size_t length = member.size();
        member.insert(member.end(), {0, 0, 0xAA, 0xBB}); // what follows in the image
        const auto info = measure_gzip_member(member);
        ASSERT_TRUE(info.ok) << int(flags) << ": " << info.error;
        EXPECT_EQ(info.length, length) << int(flags);
        EXPECT_EQ(info.flags, flags);
        EXPECT_EQ(info.data_size, data.size());
        // data_crc must match the CRC in the trailer, which gzip_member computed with zlib from
        // the original data.
        EXPECT_EQ(info.data_crc, info.stored_crc);
        EXPECT_EQ(info.stored_size, data.size());
    }
}

TEST(ImageGzipMember, ReportsDamageWithoutReadingPastTheRoom) {
    const bytes data = image_fixture::pseudo_random(5000, 4);
    const bytes good = image_fixture::gzip_member(data, image_fixture::raw_deflate(data), 0x08);
    struct damage_case {
        const char* name;
        bytes member;
        const char* error_part;
    };
    // Returns a changed copy, so good stays whole for the cases that follow.
    auto with = [&](size_t at, uint8_t value) {
        bytes m = good;
        m[at] = value;
        return m;
    };
    // 10 fixed header bytes plus the 11 of "kernel.elf" with its NUL put the first DEFLATE byte at
    // 21.
    const size_t name_end = 10 + std::strlen("kernel.elf") + 1;
    // Each case fails at a different stage. 17 bytes are one less than the 18 of header and
    // trailer alone. A cut at 20 removes just the NUL of the name. 0x28 keeps FNAME and adds a
    // reserved bit. 0x07 marks a final block of the reserved type 3. Dropping three bytes leaves
    // five of the eight in the trailer.
    std::vector<damage_case> cases = {
        {"short", bytes(good.begin(), good.begin() + 17), "too short"},
        {"magic", with(1, 0x8C), "no gzip magic"},
        {"method", with(2, 9), "not deflate"},
        {"reserved flag", with(3, 0x28), "reserved FLG"},
        {"name without NUL", bytes(good.begin(), good.begin() + 20), "FNAME text has no NUL"},
        {"block type 3", with(name_end, 0x07), "DEFLATE data is damaged"},
        {"cut in the data", bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)),
         "runs past the member's room"},
        {"cut in the trailer", bytes(good.begin(), good.end() - 3), "trailer runs past"},
    };
    // An FEXTRA length far beyond the member.
    bytes extra = {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF};
    // XLEN claims 65535 bytes. At 40 bytes the buffer is past the minimum length, so the refusal
    // has to come from the extra field.
    extra.resize(40, 0);
    cases.push_back({"extra length", extra, "header runs past"});
    for (const auto& c : cases) {
        // Exact-size heap copies, so that ASan sees any read past the end.
        const auto* copy = new uint8_t[c.member.size()];
        // The cast is valid because the array itself was allocated as non-const; only the pointer
        // is const.
        std::memcpy(const_cast<uint8_t*>(copy), c.member.data(), c.member.size());
        const auto info = measure_gzip_member(byte_span(copy, c.member.size()));
        // Freed before the checks, so the result must not refer to the member's bytes.
        delete[] copy;
        EXPECT_FALSE(info.ok) << c.name;
        EXPECT_NE(info.error.find(c.error_part), std::string::npos) << c.name << ": " << info.error;
    }
}

} // namespace
