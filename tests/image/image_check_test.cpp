// The check mode on damaged copies of a sound image: each rule broken on
// its own is reported under that rule alone; files that are no image, or
// are cut short, give an error; random damage never makes the checker read
// outside the file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot_image_layout.h"
#include "image_fixture.h"

namespace {

using namespace tovak::image;
using image_fixture::bytes;
using image_fixture::read_le;
using image_fixture::write_le;

// Offsets in the small fixture: 8 setup sectors, so the setup part ends at
// 0x1200 and the .reloc block sits at 0x11E0.
constexpr uint32_t setup_end = 0x1200;
// The block itself is 10 bytes, so it ends at 0x11EA; the bytes from there to 0x1200 are padding
// that has to stay zero.
constexpr uint32_t reloc_at = 0x11E0;
// Section table entries are 40 bytes each and start at 0x13A with .setup, so .reloc is at 0x162,
// .text at 0x18A and .bss at 0x1B2. Within an entry the cases below use +8 VirtualSize, +12
// VirtualAddress, +16 SizeOfRawData, +20 PointerToRawData and +36 Characteristics.
constexpr uint32_t bss_entry = 0x1B2, text_entry = 0x18A, reloc_entry = 0x162;

// Built once, on the first call, and shared by the tests. It is handed out as const, so a test has
// to copy it before damaging it.
const bytes& sound_image() {
    static const bytes image = image_fixture::build(image_fixture::small_inputs());
    return image;
}

// Adds `delta` to a little-endian field.
void bump(bytes& img, uint32_t offset, unsigned width, int64_t delta) {
    // The sum is taken as signed, so a negative delta such as -0x10 lowers the field; the cast
    // back only restores the type that write_le takes.
    write_le(img, offset, width, uint64_t(int64_t(read_le(img, offset, width)) + delta));
}

// The check on an exact-size heap copy, so that ASan catches any read past
// the end of the file.
check_report check_copy(const bytes& img) {
    // An empty file still gets a one-byte allocation, but the span passed on says length 0, so the
    // checker is told that there is nothing to read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[img.size() ? img.size() : 1]);
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!img.empty())
        std::memcpy(copy.get(), img.data(), img.size());
    return check_image(byte_span(copy.get(), img.size()));
}

// The baseline for the damage tests: they can blame a failure on their own change only as long as
// the untouched fixture gives none.
TEST(ImageCheck, SoundImagePasses) {
    const check_report report = check_copy(sound_image());
    ASSERT_TRUE(report.readable) << report.error;
    for (const auto& f : report.failures)
        ADD_FAILURE() << f.message;
    // rfind with position 0 can match only at index 0, so this tests that the summary starts with
    // the text.
    EXPECT_EQ(report.summary.rfind("boot image consistent: 0x", 0), 0u) << report.summary;
    EXPECT_NE(report.summary.find("8 setup sectors"), std::string::npos) << report.summary;
}

// One row of the damage table. Each failure reported for the damaged image must carry `rule`, and
// at least one of the messages must contain `message_part`.
struct damage_case {
    const char* rule;
    std::function<void(bytes&)> damage;
    const char* message_part;
    // The checksum rows set this to false, because recomputing the word would make the checksum
    // hold again and leave nothing to report. Rows that leave the field out get true.
    bool reseal = true; // recompute image_checksum after the damage
};

// A sound image whose member sets FLG bits that the decompressor does not
// skip.
bytes image_with_member_flags(uint8_t flags) {
    image_fixture::image_inputs in = image_fixture::small_inputs();
    const bytes kernel = image_fixture::sound_kernel();
    // The flags go in before the image is built, so lengths, offsets and checksum all match the
    // unusual member and the payload-header rule is the only one left to fail.
    in.pm = image_fixture::make_pm(
        image_fixture::gzip_member(kernel, image_fixture::raw_deflate(kernel), flags), 0x500);
    return image_fixture::build(in);
}

// A sound image around another gzip member or kernel.
bytes image_with_member(const bytes& member) {
    image_fixture::image_inputs in = image_fixture::small_inputs();
    in.pm = image_fixture::make_pm(member, 0x500);
    return image_fixture::build(in);
}
// Flag 0x08 is FNAME, the one optional field the decompressor skips, so the member itself is
// acceptable and what gets reported comes from the kernel inside it.
bytes image_with_kernel(const bytes& kernel) {
    return image_with_member(image_fixture::gzip_member(kernel, image_fixture::raw_deflate(kernel), 0x08));
}

// Where the moved image's code lies at the earliest the header allows,
// from the output address: init_area_size - image_paragraphs x 16 +
// compressed_offset + compressed_length.
uint64_t moved_code_bound(const bytes& img) {
    // The first two terms give the start of the moved image when it ends exactly at the end of the
    // init area; the last two step over the entry code and the member. With the reference sizes
    // and offset 0x3B4: 0x1435000 - 0x65CDB0 = 0xDD8250, plus 0x3B4 and 0x6533CA gives 0x142B9CE.
    return read_le(img, 0x260, 4) - read_le(img, 0x1F4, 4) * 16 + read_le(img, 0x248, 4) +
           read_le(img, 0x24C, 4);
}

// An image whose kernel's second segment is moved to end 0x100 bytes past
// the moved image's earliest code, while its memory stays inside
// init_area_size (the kernel's own layout moves that bound a little, so
// the place is found again until it stays put).
bytes image_with_move_over_the_decompressor() {
    // Writing a new address into the kernel changes how it compresses, which changes
    // compressed_length and with it the bound. The search starts from the sound image's bound and
    // retries with the bound just measured, at most eight times.
    uint64_t bound = moved_code_bound(sound_image());
    for (int round = 0; round < 8; ++round) {
        // The segment is 0x200 bytes long, so starting 0x100 below the bound makes it end 0x100
        // above it, over the first code bytes behind the member.
        const uint64_t destination = bound - 0x100;
        const bytes img = image_with_kernel(image_fixture::kernel_elf(
            {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1000000 + destination, 0x200, 0x200}}));
        // The image is usable only if its own bound is the one the destination was computed from.
        // The second condition keeps the segment inside init_area_size, since otherwise the kernel
        // would be refused for leaving the output area instead.
        if (moved_code_bound(img) == bound && destination + 0x200 <= read_le(img, 0x260, 4))
            return img;
        bound = moved_code_bound(img);
    }
    ADD_FAILURE() << "no stable layout for the move over the decompressor";
    return {};
}

// A member whose DEFLATE data is one chunk of `chunk_zeros` zero bytes,
// flushed to a byte boundary, repeated `copies` times, then an empty final
// block; its trailer claims 0x10000 bytes.
bytes inflating_bomb(size_t chunk_zeros, size_t copies) {
    const bytes zeros(chunk_zeros, 0);
    z_stream zs{};
    // A window size of -15 asks zlib for raw DEFLATE without its own header and trailer, because
    // the gzip header and trailer are added by hand below.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The extra 64 bytes leave room for the marker that the sync flush appends, so a single
    // deflate call can write everything.
    bytes chunk(deflateBound(&zs, uLong(zeros.size())) + 64);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    zs.next_out = chunk.data();
    zs.avail_out = uInt(chunk.size());
    // A sync flush ends on a byte boundary and does not set the final-block bit. The chunk's
    // back-references stay within its own output, so copies of it can be laid end to end and still
    // form one valid stream.
    EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    chunk.resize(zs.total_out);
    deflateEnd(&zs);
    // The fixed 10-byte gzip header: magic, method 8 (DEFLATE), no flags, zero time, then the XFL
    // and OS bytes. With no flags set, the DEFLATE data starts right behind it.
    bytes member = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    member.reserve(member.size() + chunk.size() * copies + 16);
    for (size_t i = 0; i < copies; ++i)
        member.insert(member.end(), chunk.begin(), chunk.end());
    member.insert(member.end(), {0x03, 0x00});               // final block, fixed codes, empty
    // The size is little-endian, so 0, 0, 1, 0 reads as 0x10000. Four chunks of 1 MiB really
    // inflate to 4 MiB, so the trailer understates the output and the limit has to be enforced
    // while inflating.
    member.insert(member.end(), {0, 0, 0, 0, 0, 0, 1, 0});   // CRC32 0, ISIZE 0x10000
    return member;
}

// Offsets are file offsets in the small fixture. Where one edit would upset a second rule as well,
// the row also adjusts the dependent fields, because the test below accepts failures under the
// named rule only.
const damage_case damage_cases[] = {
    {"file-length",
     [](bytes& img) {
         // 16 more bytes, with every PE size that follows the file length
         // moved along; image_paragraphs stays.
         img.resize(img.size() + 16);
         // The start of .bss moves up by 16 and its size drops by 16, so its end, and with it
         // SizeOfImage, stays where it was. Only the file length and image_paragraphs then
         // disagree.
         bump(img, 0x09E, 4, 16);            // SizeOfCode
         bump(img, 0x0A6, 4, -16);           // SizeOfUninitializedData
         bump(img, bss_entry + 8, 4, -16);   // .bss VirtualSize
         bump(img, bss_entry + 12, 4, 16);   // .bss VirtualAddress
     },
     "file-length: file is 0x"},
    {"checksum", [](bytes& img) { img[img.size() - 40] ^= 0x10; },
     "checksum: image_checksum 0x", false},
    {"checksum", [](bytes& img) { img[img.size() - 1] ^= 0x01; }, "differs from the complement",
     false},
    {"first-sector", [](bytes& img) { write_le(img, 0x3C, 4, 0x80); },
     "e_lfanew 0x80 differs from 0x82"},
    {"first-sector", [](bytes& img) { img[0x84] = 'X'; }, "no \"PE\" and two zero bytes at 0x82"},
    {"first-sector", [](bytes& img) { img[0x45] = 'x'; }, "refusal message at 0x40"},
    {"first-sector", [](bytes& img) { img[0x1E0] = 1; }, "byte 0x1 at 0x1E0"},
    {"first-sector", [](bytes& img) { img[0x1EF] = 0; }, "are 0x0 0xFF, not 0xFF 0xFF"},
    {"coff-header", [](bytes& img) { write_le(img, 0x086, 2, 0x014C); },
     "Machine 0x14C differs from 0x8664"},
    {"coff-header", [](bytes& img) { write_le(img, 0x092, 4, 0); },
     "NumberOfSymbols 0x0 differs from 0x1"},
    {"coff-header", [](bytes& img) { write_le(img, 0x098, 2, 0x0202); },
     "Characteristics 0x202 differs from 0x206"},
    {"optional-header", [](bytes& img) { write_le(img, 0x0DE, 2, 11); },
     "Subsystem 0xB differs from 0xA"},
    {"optional-header", [](bytes& img) { write_le(img, 0x0BE, 4, 0x200); },
     "FileAlignment 0x200 differs from 0x20"},
    {"optional-header", [](bytes& img) { write_le(img, 0x10A + 5 * 8, 4, reloc_at); },
     "data directory 5 address 0x11E0 differs from 0x0"},
    {"optional-header", [](bytes& img) { write_le(img, 0x09A, 2, 0x010B); },
     "Magic 0x10B differs from 0x20B"},
    {"section-table", [](bytes& img) { img[reloc_entry + 5] = 'x'; },
     "section 1 is named \".relox\", not \".reloc\""},
    {"section-table", [](bytes& img) { img[reloc_entry + 2] = '\n'; },
     "section 1 is named \".r\\x0Aloc\", not \".reloc\""},
    {"section-table", [](bytes& img) { write_le(img, text_entry + 36, 4, 0x60000020); },
     ".text Characteristics 0x60000020 differs from 0x60500020"},
    {"section-table",
     [](bytes& img) {
         // Eight setup sectors give 8 x 512 - 0x20 = 0xFE0, and lowering that by 0x20 gives the
         // 0xFC0 in the message. The raw size moves along so that the two sizes still agree with
         // each other.
         bump(img, 0x13A + 8, 4, -0x20);  // .setup VirtualSize
         bump(img, 0x13A + 16, 4, -0x20); // and SizeOfRawData
     },
     ".setup VirtualSize 0xFC0 differs from setup_sector_count x 512 - 0x20 = 0xFE0"},
    {"section-table", [](bytes& img) { bump(img, text_entry + 20, 4, 0x10); },
     ".text PointerToRawData 0x1210 differs from its VirtualAddress 0x1200"},
    {"section-table", [](bytes& img) { write_le(img, bss_entry + 16, 4, 0x20); },
     ".bss SizeOfRawData 0x20 differs from 0x0"},
    {"boot-header", [](bytes& img) { img[0x211] = 0x81; }, "load_flags 0x81 differs from 0x1"},
    {"boot-header", [](bytes& img) { write_le(img, 0x264, 4, 0x180); },
     "firmware_handover_offset 0x180 differs from 0x190"},
    {"boot-header", [](bytes& img) { write_le(img, 0x236, 2, 0x0003); },
     "extended_load_flags 0x3 differs from 0xF"},
    {"image-size", [](bytes& img) { bump(img, 0x260, 4, 0x1000); },
     "image-size: SizeOfImage 0x"},
    {"bss-address", [](bytes& img) { bump(img, bss_entry + 12, 4, 0x10); },
     ".bss VirtualAddress"},
    {"bss-size",
     [](bytes& img) {
         // SizeOfUninitializedData grows by the same amount, so it still matches .bss and the
         // uninitialized-size rule stays quiet; the next row changes that field alone.
         bump(img, bss_entry + 8, 4, 0x1000);
         bump(img, 0x0A6, 4, 0x1000);
     },
     ".bss VirtualSize 0x"},
    {"uninitialized-size", [](bytes& img) { bump(img, 0x0A6, 4, 0x1000); },
     "SizeOfUninitializedData 0x"},
    {"code-size", [](bytes& img) { bump(img, 0x09E, 4, -0x10); }, "SizeOfCode 0x"},
    {"entry-point", [](bytes& img) { bump(img, 0x0AA, 4, -0x10); },
     "AddressOfEntryPoint 0x1400 differs from (setup_sector_count + 1) x 512 + 0x210 = 0x1410"},
    {"section-alignment", [](bytes& img) { write_le(img, 0x0BA, 4, 0x1000); },
     "SectionAlignment 0x1000 differs from load_alignment 0x200000"},
    {"load-alignment", [](bytes& img) { img[0x235] = 20; },
     "load_alignment 0x200000 differs from 2 to the power min_alignment_log2 (20) = 0x100000"},
    {"load-alignment", [](bytes& img) { img[0x235] = 40; }, "min_alignment_log2 40 is too large"},
    {"version-text", [](bytes& img) { write_le(img, 0x20E, 2, reloc_at + 4 - 0x200); },
     "lies outside the setup code and data"},
    {"version-text", [](bytes& img) { write_le(img, 0x20E, 2, 0); },
     "version_text_offset + 0x200 = 0x200 lies outside"},
    {"version-text", [](bytes& img) { write_le(img, 0x20E, 2, 0x300 - 0x200); },
     "is not printable ASCII up to a NUL"},
    {"version-text",
     [](bytes& img) {
         // The field counts from 0x200, so 0x200 is added to get the file offset. A NUL as the
         // first character leaves a text of length zero.
         const uint64_t at = read_le(img, 0x20E, 2) + 0x200;
         img[at] = 0;
     },
     "is empty"},
    {"reloc-block", [](bytes& img) { write_le(img, reloc_at + 4, 4, 12); },
     ".reloc block size 0xC differs from 0xA"},
    {"reloc-block", [](bytes& img) { write_le(img, reloc_at + 8, 2, 0x3000); },
     ".reloc entry 0x3000 differs from 0x0"},
    {"reloc-block", [](bytes& img) { img[setup_end - 1] = 0xCC; },
     "byte 0xCC at 0x11FF after the .reloc block"},
    {"reloc-page", [](bytes& img) { write_le(img, reloc_at, 4, reloc_at); },
     ".reloc page address 0x11E0 differs from the address just past the block, 0x11EA"},
    {"payload-bounds",
     [](bytes& img) {
         // The member would end 3 bytes before the end of the protected-mode image and so reach
         // one byte into the 4-byte checksum word, the smallest overrun there is.
         write_le(img, 0x24C, 4, read_le(img, 0x1F4, 4) * 16 - 0x3B4 - 3);
     },
     "does not lie inside the protected-mode image's"},
    {"payload-bounds", [](bytes& img) { write_le(img, 0x24C, 4, 0xFFFFFFFF); },
     "compressed_kernel (0xFFFFFFFF bytes at 0x3B4)"},
    {"payload-length", [](bytes& img) { bump(img, 0x24C, 4, -1); }, "bytes long, compressed_length is 0x"},
    {"payload-length", [](bytes& img) { bump(img, 0x24C, 4, 2); }, "bytes long, compressed_length is 0x"},
    {"payload-length", [](bytes& img) { img[setup_end + 0x3B4] = 0x1E; }, "no gzip magic"},
    {"payload-length",
     [](bytes& img) {
         // The first DEFLATE byte (after the header and the file name) with
         // block type 3, which does not exist.
         img[setup_end + 0x3B4 + 10 + sizeof "kernel.elf"] = 0x07;
     },
     "DEFLATE data is damaged"},
    {"payload-trailer",
     [](bytes& img) {
         // The end of the member is the setup part plus compressed_offset 0x3B4 plus
         // compressed_length. Its last 8 bytes are the CRC32 and then ISIZE, both little-endian.
         const uint64_t end = setup_end + 0x3B4 + read_le(img, 0x24C, 4);
         img[end - 8] ^= 0xFF; // CRC32
     },
     "gzip trailer CRC32 0x"},
    {"payload-trailer",
     [](bytes& img) {
         const uint64_t end = setup_end + 0x3B4 + read_le(img, 0x24C, 4);
         // The last byte is the top byte of ISIZE, so this flip changes the claimed size by
         // 0x40000000 and leaves the CRC32 alone.
         img[end - 1] ^= 0x40; // ISIZE
     },
     "gzip trailer ISIZE 0x"},
    {"payload-header", [](bytes& img) { img = image_with_member_flags(0x04); },
     "sets FLG 0x4: the decompressor skips only FNAME"},
    {"payload-header", [](bytes& img) { img = image_with_member_flags(0x18); },
     "sets FLG 0x18"},
    {"payload-header", [](bytes& img) { img = image_with_member_flags(0x0A); },
     "sets FLG 0xA"},
    {"version-text",
     [](bytes& img) {
         // The text starts at 0xE00 in the fixture, so the byte changed is at 0xE05, as the
         // message says. 0x7F is the first value above the printable ASCII range.
         const uint64_t at = read_le(img, 0x20E, 2) + 0x200;
         img[at + 5] = 0x7F; // DEL
     },
     "is not printable ASCII up to a NUL (byte 0x7F at 0xE05)"},
    {"version-text", [](bytes& img) { bump(img, 0x20E, 2, 1); },
     "version_text_offset + 0x200 = 0xE01 does not point at the start of the text"},
    {"setup-signature", [](bytes& img) { img[0x0FF0] ^= 0x01; },
     "no setup_signature 0x5A5AAA55 ends in the 0x200 bytes in front of the .reloc block "
     "(0xFDD-0x11E0)"},
    {"setup-signature", [](bytes& img) { img[0x0FF3] = 0; }, "no setup_signature 0x5A5AAA55"},
    {"heap-end", [](bytes& img) { write_le(img, 0x224, 2, 0x11FE); },
     "heap_end_offset 0x11FE lies inside the setup sectors, which end at 0x1200"},
    {"heap-end", [](bytes& img) { write_le(img, 0x224, 2, 0xFE02); },
     "heap_end_offset 0xFE02 leaves no 0x200 bytes of stack"},
    {"payload-size", [](bytes& img) { img = image_with_member(inflating_bomb(1 << 20, 4)); },
     "inflates to more than 0x"},
    {"kernel", [](bytes& img) { img = image_with_member(image_fixture::gzip_member(
                                    bytes(3000, 'k'), image_fixture::raw_deflate(bytes(3000, 'k'))));
                              },
     "the kernel inflated from the payload is refused: ELF header: not an ELF file"},
    {"kernel",
     [](bytes& img) {
         // The second segment goes from 0x2800 to 0x2900. A forward byte copy would overwrite the
         // source from 0x2900 on before reading it, and so repeat the first 0x100 bytes through
         // the whole 0x400.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1002900, 0x400, 0x400}}));
     },
     "segment moved up over its source: program header 1 (PT_LOAD) goes to 0x2900 from the output "
     "address, 0x100 above its file offset 0x2800"},
    {"kernel",
     [](bytes& img) {
         // 586 headers of 56 bytes take 0x8030 bytes. Starting at 0x40 they end at 0x8070, which
         // is why the one loaded segment has its data at 0x9000. Type 0 is PT_NULL, so the other
         // entries load nothing.
         std::vector<image_fixture::kernel_segment> many(586, image_fixture::kernel_segment{0});
         many[0] = {1, 0x9000, 0x1000000, 0x100, 0x100};
         img = image_with_kernel(image_fixture::kernel_elf(many));
     },
     "program headers: 586 program headers (0x8030 bytes) are more than the decompressor's"},
    {"kernel",
     [](bytes& img) {
         // In 64 bits 0x1004000 + 0xFFFFFFFFFFFFFFFF wraps round to 0x1003FFF, a harmless-looking
         // end address, so the sum has to be tested for wrapping before it is compared with any
         // limit.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1004000, 0x400, ~uint64_t(0)}}));
     },
     "address wraps: program header 1 (PT_LOAD): p_paddr 0x1004000 + p_memsz 0xFFFFFFFFFFFFFFFF"},
    {"kernel",
     [](bytes& img) {
         // Only p_memsz is large. The file bytes stay at 0x400, so the kernel still inflates
         // within its limit and the memory range 0x4000 + 0x10000000 is what gets refused.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1004000, 0x400, 0x10000000}}));
     },
     "destination outside the output area: program header 1 (PT_LOAD) occupies 0x4000-0x10004000 "
     "from the output address, past the end of the output area (0x"},
    {"kernel", [](bytes& img) { img = image_with_move_over_the_decompressor(); },
     "segment moved over the decompressor: program header 1 (PT_LOAD) is moved to 0x"},
    {"kernel",
     [](bytes& img) {
         // The second segment lies inside the first one's memory. It is moved down, from 0x2800 to
         // 0x1000, so the rule against moving up over the source does not apply.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1001000, 0x400, 0x400}}));
     },
     "overlapping segments: program header 1 (PT_LOAD) (0x1001000-0x1001400) overlaps program "
     "header 0 (PT_LOAD) (0x1000000-0x1001800) in memory"},
    {"kernel",
     [](bytes& img) {
         // Segments are copied in table order. The first copy fills 0x0-0x1800 and so destroys the
         // second segment's source bytes at 0x200-0x300 before their turn comes.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x0200, 0x1004000, 0x100, 0x100}}));
     },
     "segment moved over a later source: program header 0 (PT_LOAD) is moved to 0x0-0x1800"},
    {"kernel",
     [](bytes& img) {
         bytes k = image_fixture::sound_kernel();
         // The second segment needs the file up to 0x2800 + 0x400 = 0x2C00, so this cut takes its
         // last 0x200 bytes.
         k.resize(0x2A00);
         img = image_with_kernel(k);
     },
     "segment outside the file: program header 1 (PT_LOAD) (offset 0x2800, 0x400 bytes) runs past "
     "the end of the file (0x2A00 bytes)"},
    {"kernel",
     [](bytes& img) {
         // The entry point is 4 bytes past the start of the first segment: inside it, but not at
         // its start as the rule demands.
         img = image_with_kernel(image_fixture::kernel_elf(
             {{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1004000, 0x400, 0x2000}}, 0x1000004));
     },
     "entry point: e_entry 0x1000004 is not the start of the first PT_LOAD"},
};

TEST(ImageCheck, EachBrokenRuleIsReportedAlone) {
    std::set<std::string> rules_seen;
    for (const damage_case& c : damage_cases) {
        SCOPED_TRACE(std::string(c.rule) + " / " + c.message_part);
        // Each row starts from a fresh copy, so damage does not add up from one row to the next.
        bytes img = sound_image();
        c.damage(img);
        // Without this nearly any edit would also break the checksum rule, and the row would no
        // longer report its own rule alone.
        if (c.reseal)
            image_fixture::reseal(img);
        const check_report report = check_copy(img);
        ASSERT_TRUE(report.readable) << report.error;
        // This has to stop the test, because front() below must not be called on an empty list.
        ASSERT_FALSE(report.failures.empty());
        bool message_found = false;
        for (const auto& f : report.failures) {
            EXPECT_EQ(f.rule, c.rule) << f.message;
            EXPECT_EQ(f.message.rfind(f.rule + ": ", 0), 0u) << f.message;
            EXPECT_EQ(f.message.find('\n'), std::string::npos) << "one line: " << f.message;
            // A rule may give several messages for one edit, so it is enough that one of them
            // contains the expected part.
            message_found = message_found || f.message.find(c.message_part) != std::string::npos;
        }
        EXPECT_TRUE(message_found) << report.failures.front().message;
        EXPECT_TRUE(report.summary.empty());
        rules_seen.insert(c.rule);
    }
    for (const char* rule : check_rule_names()) // every rule has a case of its own
        EXPECT_TRUE(rules_seen.count(rule)) << rule;
    // Together with the loop above this makes the two sets equal: a rule added to the checker
    // without a row fails there, and a row naming a rule the checker does not list fails here.
    EXPECT_EQ(rules_seen.size(), check_rule_names().size());
}

TEST(ImageCheck, SeveralBrokenRulesReportInTheCheckersOrder) {
    // The order of the lines `tovak_image check` prints; the payload's
    // rules lean on what the earlier ones found (its bounds, the inflated
    // member), so these cases break rules on both sides of them.
    const bytes not_elf(3000, 'k');
    struct order_case {
        const char* name;
        std::function<void(bytes&)> damage;
        std::vector<std::string> rules;
    };
    // The loop below does not reseal, unlike the one for single rules. The first case leaves the
    // checksum word stale, so "checksum" heads its list; the second reseals at the end of its
    // damage and expects no such entry.
    const order_case cases[] = {
        {"header, setup and payload rules",
         [&](bytes& img) {
             // This replaces the whole image, so it has to come before the other edits, which
             // would otherwise be lost.
             img = image_with_member(
                 image_fixture::gzip_member(not_elf, image_fixture::raw_deflate(not_elf)));
             // Read before compressed_length is raised by 2, so that it marks the real end of the
             // member.
             const uint64_t member_end = setup_end + 0x3B4 + read_le(img, 0x24C, 4);
             img[member_end - 8] ^= 0xFF;      // trailer CRC32
             bump(img, 0x24C, 4, 2);           // compressed_length
             write_le(img, reloc_at, 4, reloc_at); // .reloc page address
             write_le(img, 0x224, 2, 0x11FE);  // heap_end_offset
             img[read_le(img, 0x20E, 2) + 0x200 + 5] = 0x7F; // version text
             img[0x211] = 0x81;                // load_flags
             img[0x1E0] = 1;                   // gap behind the section table
         },
         {"checksum", "first-sector", "boot-header", "version-text", "heap-end", "reloc-page",
          "kernel", "payload-length", "payload-trailer"}},
        {"flags and a member inflating too far",
         [](bytes& img) {
             bytes member = inflating_bomb(1 << 20, 4);
             // Setting the header CRC flag announces two more bytes behind the 10-byte header.
             // They are inserted at offset 10, and without them a reader that honours the flag
             // would lose the first two DEFLATE bytes.
             member[3] = gzip_fhcrc;
             member.insert(member.begin() + 10, {0, 0}); // the header CRC16
             img = image_with_member(member);
             write_le(img, 0x3C, 4, 0x80); // e_lfanew
             image_fixture::reseal(img);
         },
         {"first-sector", "payload-header", "payload-size"}},
    };
    for (const order_case& c : cases) {
        bytes img = sound_image();
        c.damage(img);
        const check_report report = check_copy(img);
        ASSERT_TRUE(report.readable) << c.name << ": " << report.error;
        std::vector<std::string> rules;
        std::string lines;
        for (const auto& f : report.failures) {
            rules.push_back(f.rule);
            lines += f.message + "\n";
        }
        // Comparing whole lists checks order and number as well as names, so a rule reported twice
        // fails too.
        EXPECT_EQ(rules, c.rules) << c.name << ":\n" << lines;
    }
}

TEST(ImageCheck, MessagesNameTheValuesFoundAndExpected) {
    bytes img = sound_image();
    // In the sound image SizeOfImage equals init_area_size. Raising only the latter makes the old
    // value the one found and the new value the one expected.
    const uint64_t init = read_le(img, 0x260, 4);
    write_le(img, 0x260, 4, init + 0x1000);
    image_fixture::reseal(img);
    const check_report report = check_copy(img);
    ASSERT_EQ(report.failures.size(), 1u);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "image-size: SizeOfImage 0x%llX differs from init_area_size 0x%llX",
                  static_cast<unsigned long long>(init),
                  static_cast<unsigned long long>(init + 0x1000));
    EXPECT_EQ(report.failures[0].message, expected);
}

TEST(ImageCheck, FilesThatAreNoImageOrCutShortGiveAnError) {
    const bytes& good = sound_image();
    struct error_case {
        const char* name;
        bytes file;
        const char* error_part;
    };
    auto cut = [&](size_t n) { return bytes(good.begin(), good.begin() + std::ptrdiff_t(n)); };
    // Takes a copy and leaves the checksum stale, which does not matter here: these files must be
    // turned away as unreadable, with no failures listed.
    auto with = [&](uint32_t offset, unsigned width, uint64_t value) {
        bytes b = good;
        write_le(b, offset, width, value);
        return b;
    };
    // Long enough to hold the whole header, so the length test passes and the missing "HdrS" is
    // what decides.
    bytes mz_only(0x1000, 0);
    mz_only[0] = 'M';
    mz_only[1] = 'Z';
    const error_case cases[] = {
        {"empty", {}, "file is empty"},
        {"one byte", {'M'}, "too short to hold the first sector"},
        {"first sector only", cut(0x200), "too short to hold the first sector"},
        {"header cut by one byte", cut(0x267), "too short"},
        {"garbage", image_fixture::pseudo_random(8192, 77), "no \"MZ\" at offset 0"},
        {"MZ without a header", mz_only, "no \"HdrS\" at 0x202"},
        {"setup sectors only", cut(setup_end), "truncated: file is 0x1200 bytes"},
        {"one byte short", cut(good.size() - 1), "truncated"},
        {"half", cut(good.size() / 2), "truncated"},
        {"huge image_paragraphs", with(0x1F4, 4, 0xFFFFFFFF), "image_paragraphs 0xFFFFFFFF"},
        {"255 setup sectors", with(0x1F1, 1, 255), "setup_sector_count 255"},
    };
    // Only EXPECT checks are used here, so one wrong case does not hide the results of the others.
    for (const auto& c : cases) {
        const check_report report = check_copy(c.file);
        EXPECT_FALSE(report.readable) << c.name;
        EXPECT_TRUE(report.failures.empty()) << c.name;
        EXPECT_NE(report.error.find(c.error_part), std::string::npos) << c.name << ": "
                                                                      << report.error;
    }
}

TEST(ImageCheck, RandomDamageStaysInsideTheFile) {
    // Damage in the header area, in the .reloc block and in the payload,
    // plus random cuts; the checker must neither crash nor read outside
    // the file (ASan), and must never pass a damaged file.
    const bytes& good = sound_image();
    // The seed is fixed and the generator's output is laid down by the C++ standard, so a failing
    // round number can be reproduced.
    std::mt19937 rng(20240101);
    // Each pair is a start and an end, the end not included: the first sector and boot header, the
    // .reloc block with its padding, and the first 64 bytes of the gzip member.
    const uint32_t areas[][2] = {{0, 0x268}, {reloc_at, setup_end},
                                 {setup_end + 0x3B4, setup_end + 0x3B4 + 64}};
    for (int round = 0; round < 600; ++round) {
        bytes img = good;
        const int hits = 1 + int(rng() % 4);
        for (int i = 0; i < hits; ++i) {
            const auto& area = areas[rng() % 3];
            const uint32_t at = area[0] + rng() % (area[1] - area[0]);
            // The mask lies between 1 and 255, so one hit does change its byte. Two hits on the
            // same byte can still cancel out, which is why the image is compared with the sound
            // one below.
            img[at] = uint8_t(img[at] ^ (1 + rng() % 255));
        }
        // About half the rounds get a correct checksum, so that damage is also tried where the
        // checksum gives no hint of it.
        if (rng() % 2)
            image_fixture::reseal(img);
        // The cut comes after resealing, so a shortened file normally keeps a stale checksum. The
        // new length can be 0, which check_copy allows for.
        if (rng() % 5 == 0)
            img.resize(rng() % img.size());
        const check_report report = check_copy(img);
        if (img != good && report.readable && report.failures.empty()) {
            // A byte that no rule covers (stub code, the setup code) may
            // change; the checksum then still catches it unless resealed.
            EXPECT_EQ(crc32(img), 0xFFFFFFFFu) << "round " << round;
        }
    }
}

TEST(ImageCheck, PayloadInflatingToGigabytesIsRefusedQuickly) {
    // 8 GiB of zeros if it were inflated to its end; the checker stops at
    // the area the header declares.
    const bytes img = image_with_member(inflating_bomb(1 << 20, 8192));
    // The clock starts after the image is built, so the time spent compressing and copying the
    // chunks does not count against the limit.
    const auto start = std::chrono::steady_clock::now();
    // Called directly rather than through check_copy, which keeps the copying of the image out of
    // the measured time.
    const check_report report = check_image(img);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(report.readable) << report.error;
    // Exactly one failure is expected: once inflation is stopped early, the trailer and the kernel
    // must not be reported as well.
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].rule, "payload-size") << report.failures[0].message;
    EXPECT_LT(seconds, 1.0);
}

} // namespace
