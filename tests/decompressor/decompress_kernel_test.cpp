/*
 * Boots gzip-compressed ELF images through decompress_kernel on faked ports and mapped memory,
 * then checks the output area, the serial text, the screen, the boot record and the heap. Test
 * data takes one path: segments become an ELF image, the image becomes a gzip member, and the
 * member is placed in a boot_rig above the output address so that it inflates in place. Success
 * returns the output address; a refusal prints a framed message and surfaces as the fake::halted
 * exception. The decompressor works through globals such as heap_next and text_buffer, so each
 * boot gets a new rig.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "decompress_kernel.h"
#include "fake_hw.h"
#include "kernel_fixture.h"
#include "tovak/boot_params.h"
#include "zlib.h"
// The inflate state's size, from zlib's private layout.
#ifndef ZLIB_INTERNAL
#define ZLIB_INTERNAL
#endif
extern "C" {
#include "inftrees.h"
#include "inflate.h"
}

namespace {

using fixture::bytes;
using fixture::pt_load;
using fixture::pt_note;

// Each text contains the one before it plus the next progress message, so a failure case states
// the last stage it reached by the string it picks.
const std::string early = "early console in decompress_kernel\n";
const std::string decompressing = early + "\nDecompressing Tovak... ";
const std::string parsing = decompressing + "Parsing ELF... ";
const std::string booted = parsing + "done.\nBooting the kernel.\n";

// Builds the text with plain "\n"; fixture::on_serial and fixture::split_lines turn it into its
// serial and screen forms.
std::string halted_after(const std::string& printed, const std::string& message) {
    return printed + "\n\n" + message + "\n\n -- System halted";
}

// A kernel image whose segments are to move down from above 2 MiB into the
// start of the output area, with a note between them that must stay where
// it is and a segment with nothing in the file.
struct kernel {
    // Kept beside the finished image because expect_placed works out the moves from this list, not
    // from the program headers.
    std::vector<fixture::segment> segments;
    bytes image;
    bytes member;
    uint64_t offset; // where the member lies above the output address
};

// A phnum of 0 leaves one program header per segment; a larger count lengthens the table, as the
// 585 and 586 entry cases need.
kernel make_kernel(std::vector<fixture::segment> segments, uint64_t entry = 0x1000123, size_t phnum = 0,
                   const fixture::member_options& options = {}) {
    // The parameter is moved from here, so the next line has to read k.segments. The order below
    // is fixed too: the member is made from the image and the offset from the member.
    kernel k{std::move(segments), {}, {}, 0};
    k.image = fixture::elf_image(k.segments, entry, phnum);
    k.member = fixture::gzip_member(k.image, options);
    k.offset = fixture::in_place_offset(k.member);
    return k;
}

fixture::member_options flagged(uint8_t flags, const std::string& name = "tovak") {
    fixture::member_options o;
    o.flags = flags;
    o.name = name;
    return o;
}

// Built once and shared, since the tests only read it. Counted from the 16 MiB link address, the
// load segments go to 0 to 0x3000, 0x4000 to 0x5800 and 0x6000 to 0x7000, the last with memory but
// no file bytes. Two refusal cases depend on this layout: an area of 0x6FFF bytes is one short of
// its end, and code at 0x5000 lies in the second load segment.
const kernel& sample_kernel() {
    static const kernel k = make_kernel({
        {pt_load, 0x200000, 0x1000000, fixture::pattern(0x3000, 1)},
        {pt_note, 0x1000, 0x1000100, bytes(0x40, 0xAB)}, // a PT_LOAD here would overwrite the first
        {pt_load, 0x204000, 0x1004000, fixture::pattern(0x1800, 2)},
        {pt_load, 0x206000, 0x1006000, {}, 0x1000},
    });
    return k;
}

// The output area after a good boot: the inflated image with each PT_LOAD
// copied down to output + (p_paddr - 16 MiB), in table order.
void expect_placed(const fixture::boot_rig& rig, const kernel& k) {
    // Starts from the whole inflated image, so bytes that no move covers must still be as
    // inflated, memory beyond a segment's file bytes included. The copy is unchecked: the load
    // segments must start at 16 MiB or above and their data must end inside the image.
    bytes expected = k.image;
    for (const auto& s : k.segments)
        if (s.type == pt_load)
            std::copy(s.data.begin(), s.data.end(), expected.begin() + long(s.paddr - kernel_link_address));
    // A failing ASSERT ends this helper, not the test that called it.
    ASSERT_GE(rig.area.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(rig.area[i], expected[i]) << "output byte 0x" << std::hex << i;
}

void expect_printed(const fixture::boot_rig& rig, const std::string& text) {
    EXPECT_EQ(rig.serial(), fixture::on_serial(text));
    // Works for texts that neither wrap nor scroll, on a cursor that started at the origin. The
    // text in booted splits into five lines, the last one empty after the final new line, so the
    // cursor is expected at row 4, column 0.
    const auto lines = fixture::split_lines(text);
    EXPECT_EQ(fixture::boot_rig::lines(rig.colour_screen, int(lines.size())), lines);
    EXPECT_EQ(rig.record->screen_info.cursor_row, lines.size() - 1);
    EXPECT_EQ(rig.record->screen_info.cursor_column, lines.back().size());
}

TEST(DecompressKernel, InflatesInPlaceAndPlacesTheLoadSegments) {
    const kernel& k = sample_kernel();
    fixture::boot_rig rig;
    rig.place(k.member, k.image.size(), k.offset);
    // The output overruns the input that inflate has already read.
    ASSERT_LT(rig.input_offset, k.image.size());

    EXPECT_EQ(rig.boot(k.member.size()), fixture::default_output_phys); // not e_entry
    expect_placed(rig, k);
    expect_printed(rig, booted);
    // The allocator goes back to the start when its last live block is freed, so these two checks
    // together show that what the boot took was given back.
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next, fixture::default_heap_phys);
}

TEST(DecompressKernel, NoProgramHeadersMovesNothing) {
    const kernel k = make_kernel({}, 0x1000000, 0);
    fixture::boot_rig rig;
    EXPECT_EQ(rig.boot_member(k.member, k.image.size()), fixture::default_output_phys);
    expect_placed(rig, k);
    expect_printed(rig, booted);
}

TEST(DecompressKernel, AcceptsWhatTheContainerDoesNotCheck) {
    const kernel& base = sample_kernel();
    // The member is built when the loop reaches its case. A gzip member ends in CRC32 and then
    // ISIZE, four bytes each, so size - 8 is the first byte of the checksum and size - 1 the last
    // byte of the length.
    struct variant {
        const char* what;
        std::function<bytes()> member;
    };
    const variant variants[] = {
        {"stored name", [&] { return fixture::gzip_member(base.image, flagged(fixture::flg_fname, "kernel.elf")); }},
        // Announced fields are not skipped: with the flag alone (no field
        // present) the DEFLATE data right after the header still inflates.
        {"FEXTRA flag", [&] { return fixture::gzip_member(base.image, flagged(fixture::flg_fextra)); }},
        {"FCOMMENT flag", [&] { return fixture::gzip_member(base.image, flagged(fixture::flg_fcomment)); }},
        {"FHCRC flag", [&] { return fixture::gzip_member(base.image, flagged(fixture::flg_fhcrc)); }},
        {"bad CRC32", [&] { bytes m = base.member; m[m.size() - 8] ^= 0xFF; return m; }},
        {"bad ISIZE", [&] { bytes m = base.member; m[m.size() - 1] ^= 0xFF; return m; }},
        {"trailing bytes", [&] { bytes m = base.member; m.insert(m.end(), 100, 0x5A); return m; }},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.what);
        const bytes member = v.member();
        fixture::boot_rig rig;
        // The offset comes from the variant's own member, whose length can differ from the base
        // member's, as with the 100 trailing bytes.
        rig.place(member, base.image.size(), fixture::in_place_offset(member));
        EXPECT_EQ(rig.boot(member.size()), fixture::default_output_phys);
        expect_placed(rig, base);
        expect_printed(rig, booted);
    }
}

TEST(DecompressKernel, BoundaryPlacementsThatStillBoot) {
    const kernel& k = sample_kernel();
    {
        SCOPED_TRACE("heap at the highest allowed address");
        fixture::boot_rig rig;
        rig.heap = std::make_unique<fixture::guarded_block>(decompressor_heap_size + 1);
        // This is 2^46 - 1, the highest start accepted. It is not a multiple of four, so the first
        // block is rounded up to 2^46 itself: the check applies to the start of the heap, not to
        // its blocks.
        rig.heap_phys = 0x3FFFFFFFFFFF;
        EXPECT_EQ(rig.boot_member(k.member, k.image.size()), fixture::default_output_phys);
        expect_placed(rig, k);
    }
    {
        // The complement of this address has only 0x1FFFFF in its low 32
        // bits; inflate's 32-bit output count must not be cut to that.
        SCOPED_TRACE("output just below 4 GiB, kernel larger than 2 MiB");
        // The segment ends at 0x301000 in the image, so the output runs from 0xFFE00000 to
        // 0x100101000 and crosses the 4 GiB line.
        const kernel big = make_kernel({{pt_load, 0x1000, 0x1000000, fixture::pattern(0x300000, 3)}});
        fixture::boot_rig rig;
        rig.output_phys = 0xFFE00000;
        rig.place(big.member, big.image.size(), big.offset);
        EXPECT_EQ(rig.boot(big.member.size()), 0xFFE00000u);
        expect_placed(rig, big);
    }
    {
        // Input counts of 4 GiB and more saturate instead of wrapping to
        // what is left over (6 bytes here, which would be a "read error").
        SCOPED_TRACE("input length above 4 GiB");
        fixture::boot_rig rig;
        rig.place(k.member, k.image.size(), k.offset);
        // The second argument is the length announced to the decompressor. Less the 10 header
        // bytes it is 2^32 + 6, hence the 6 bytes a wrap would leave. The stream ends long before
        // the saturated count is used up.
        EXPECT_EQ(rig.boot(k.member.size(), (uint64_t(1) << 32) + 16), fixture::default_output_phys);
        expect_placed(rig, k);
    }
}

TEST(DecompressKernel, EveryFailureEndsInItsFramedMessageAndAHalt) {
    const kernel& k = sample_kernel();
    const bytes dictionary = fixture::pattern(4096, 9);
    bytes repeated_dictionary;
    // Eight copies make 32 KiB in which even the first copy can be coded as references into the
    // dictionary.
    for (int i = 0; i < 8; ++i) repeated_dictionary.insert(repeated_dictionary.end(), dictionary.begin(), dictionary.end());

    // The defaults describe an ordinary boot, so a case spells out just what it changes.
    // UINT64_MAX as the input length stands for the member's real size.
    struct failure {
        const char* what;
        std::function<bytes()> member;
        const std::string& printed; // what comes before the framed message
        const char* message;
        uint64_t input_length = UINT64_MAX;
        uint64_t output_phys = fixture::default_output_phys;
        uint64_t heap_phys = fixture::default_heap_phys;
        uint64_t heap_taken = 0; // bytes already taken from the heap
    };
    auto sound = [&] { return k.member; };
    // Serves to leave a chosen rest of the heap. With all but stream_bytes taken, the stream
    // record would end on the limit, which the allocator refuses; with 1000 bytes more left over,
    // the record fits and the inflate state does not.
    const uint64_t stream_bytes = sizeof(z_stream);
    const failure failures[] = {
        {"output aligned to 1 MiB only", sound, early, "Destination address inappropriately aligned",
         UINT64_MAX, 0x1100000},
        {"heap above 2^46 - 1", sound, early, "Destination address too large", UINT64_MAX,
         fixture::default_output_phys, 0x400000000000},
        {"no room for the stream record", sound, decompressing, "Out of memory while allocating z_stream",
         UINT64_MAX, fixture::default_output_phys, fixture::default_heap_phys,
         decompressor_heap_size - stream_bytes}, // the record would end exactly at the limit
        {"no room for the inflate state", sound, decompressing, "Out of memory while allocating workspace",
         UINT64_MAX, fixture::default_output_phys, fixture::default_heap_phys,
         decompressor_heap_size - stream_bytes - 1000},
        {"input length 9", sound, decompressing, "Not a gzip file", 9},
        {"input length 0", sound, decompressing, "Not a gzip file", 0},
        {"wrong first byte", [&] { bytes m = k.member; m[0] = 0x1E; return m; }, decompressing,
         "Not a gzip file"},
        {"not deflate", [&] { bytes m = k.member; m[2] = 0x07; return m; }, decompressing, "Not a gzip file"},
        {"stored name without NUL", [] { return bytes{0x1F, 0x8B, 0x08, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}; },
         decompressing, "header error"},
        {"cut short in the DEFLATE data",
         [&] { return bytes(k.member.begin(), k.member.begin() + long(10 + (k.member.size() - 18) / 2)); },
         decompressing, "read error"},
        {"header and nothing else", [&] { return bytes(k.member.begin(), k.member.begin() + 10); },
         decompressing, "read error"},
        {"reserved block type", [&] { bytes m = k.member; m[10] = 0x07; return m; }, decompressing,
         "uncompression error"},
        // Data deflated against a preset dictionary refers to history before
        // the output address, which inflate has no copy of.
        {"reference before the output",
         [&] { return fixture::gzip_member(repeated_dictionary, {.dictionary = dictionary}); }, decompressing,
         "uncompression error"},
        {"payload not ELF", [] { return fixture::gzip_member(fixture::pattern(4096, 4)); }, decompressing,
         "Kernel is not a valid ELF file"},
        // The rest of the header would be whatever the output area held.
        {"payload of the ELF magic alone", [] { return fixture::gzip_member({0x7F, 'E', 'L', 'F'}); },
         decompressing, "Kernel is not a valid ELF file"},
        {"586 program headers", [] { return make_kernel({}, 0x1000000, 586).member; }, parsing,
         "Failed to allocate space for phdrs"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        const bytes member = f.member();
        fixture::boot_rig rig;
        // The record says that 1 MiB alignment is enough, yet an output address of 17 MiB is
        // refused in the first case: the check does not go by this field.
        rig.record->boot_header.load_alignment = 0x100000;
        rig.output_phys = f.output_phys;
        rig.heap_phys = f.heap_phys;
        if (f.heap_phys != fixture::default_heap_phys)
            rig.heap = std::make_unique<fixture::guarded_block>(decompressor_heap_size + 4);
        // Far enough above the output for any of these inputs.
        rig.place(member, 0x300000, 0x280000);
        // Taken before the boot so that decompress_kernel finds the heap partly used. The block is
        // not freed, so the live count stays above zero and the allocator cannot go back to the
        // start and hand the space out again.
        if (f.heap_taken != 0) {
            heap_start = f.heap_phys;
            heap_limit = f.heap_phys + decompressor_heap_size;
            ASSERT_NE(heap_alloc(f.heap_taken), 0u);
        }

        EXPECT_THROW(rig.boot(member.size(), f.input_length), fake::halted);

        const std::string text = halted_after(f.printed, f.message);
        EXPECT_EQ(rig.serial(), fixture::on_serial(text));
        const auto lines = fixture::split_lines(text);
        // One row more than the text is compared and expected to be empty, which shows that
        // nothing was printed below the halt line.
        EXPECT_EQ(fixture::boot_rig::lines(rig.colour_screen, int(lines.size()) + 1),
                  [&] { auto l = lines; l.emplace_back(); return l; }());
        EXPECT_EQ(rig.scope.m.halt_count, 1u);
    }
}

TEST(DecompressKernel, ProgramHeaderTableFitsTheHeapUpTo585Entries) {
    // 585 x 56 = 32,760 bytes ends 8 bytes below the limit; 586 is the
    // failure case above.
    const kernel k = make_kernel({{pt_load, 0x9000, 0x1000000, fixture::pattern(0x800, 5)}}, 0x1000000, 585);
    // The table fits because zlib's blocks have been freed by then and the heap is back at its
    // start. One entry more makes 586 x 56 = 32,816 bytes, more than the whole heap of 32,768.
    fixture::boot_rig rig;
    EXPECT_EQ(rig.boot_member(k.member, k.image.size()), fixture::default_output_phys);
    expect_placed(rig, k);
    expect_printed(rig, booted);
}

// ------------------------------------------------------ segment placement

// A kernel image whose program headers the test edits after building it.
kernel edited_kernel(std::vector<fixture::segment> segments,
                     const std::function<void(bytes& image)>& edit) {
    kernel k{std::move(segments), {}, {}, 0};
    k.image = fixture::elf_image(k.segments);
    // Edited before compression, so the member carries the change. k.segments keeps the old
    // values, so expect_placed, which reads them, does not suit a kernel with edited headers.
    edit(k.image);
    k.member = fixture::gzip_member(k.image);
    k.offset = fixture::in_place_offset(k.member);
    return k;
}

// Assumes the table right behind the 64-byte ELF header, with 56 bytes an entry. A PT_NOTE counts
// in the index like any other entry, the index is not checked, and the reference dangles once the
// image is resized.
tovak::elf::program_header& phdr(bytes& image, size_t index) {
    return *reinterpret_cast<tovak::elf::program_header*>(image.data() + 64 + 56 * index);
}

TEST(PlaceElfSegments, RefusesEveryHeaderThatWouldCorruptMemoryBeforeMovingAnything) {
    const kernel& sample = sample_kernel();
    // The message tells which check fired, so a case breaks either one rule alone or two whose
    // order it wants to show.
    struct refusal {
        const char* what;
        std::function<kernel()> make;
        const char* message;
        uint64_t area_size = 0;   // init_area_size; 0 = the rig's whole area
        uint64_t code_offset = 0; // where the moved code starts; 0 = the area's end
    };
    const refusal refusals[] = {
        {"a segment moved up over itself",
         [&] {
             // The second segment's source is 0x204000 to 0x207000 and its destination 0x205000 to
             // 0x208000. They overlap with the destination higher, so a copy from the low end
             // would overwrite bytes not yet read.
             return make_kernel({{pt_load, 0x200000, 0x1000000, fixture::pattern(0x3000, 1)},
                                 {pt_load, 0x204000, 0x1205000, fixture::pattern(0x3000, 2)}});
         },
         "Kernel segment would be moved up over itself"},
        {"program header table one byte past the inflated end",
         [&] {
             return edited_kernel({{pt_load, 0x1000, 0x1000000, fixture::pattern(0x100, 3)}}, [](bytes& image) {
                 // One 56-byte entry starting at size - 55 ends one byte past the image.
                 reinterpret_cast<tovak::elf::file_header*>(image.data())->e_phoff = image.size() - 56 + 1;
             });
         },
         "Kernel program headers lie outside the kernel image"},
        {"program header table offset near 2^64",
         [&] {
             return edited_kernel({{pt_load, 0x1000, 0x1000000, fixture::pattern(0x100, 3)}}, [](bytes& image) {
                 // The offset is 2^64 - 17. Adding the table's 56 bytes wraps to 39, a sum that a
                 // plain comparison with the image size would accept.
                 reinterpret_cast<tovak::elf::file_header*>(image.data())->e_phoff = ~uint64_t(0) - 16;
             });
         },
         "Kernel segment addresses wrap around"},
        {"segment source past the inflated end",
         [&] {
             // The data starts at 0x1000 and is 0x1000 bytes long, so a file size of 0x1001 asks
             // for one byte more than the image holds.
             return edited_kernel({{pt_load, 0x1000, 0x1000000, fixture::pattern(0x1000, 4)}},
                                  [](bytes& image) { phdr(image, 0).p_filesz = 0x1001; });
         },
         "Kernel segment lies outside the kernel image"},
        {"destination one byte past init_area_size", [&] { return sample; },
         "Kernel segment destination lies outside the output area", 0x6FFF},
        {"destination below the output address",
         [&] { return make_kernel({{pt_load, 0x200000, 0xFFF000, fixture::pattern(0x1000, 5)}}); },
         "Kernel segment destination lies outside the output area"},
        {"destination sum wraps",
         [&] {
             // The address is 2^64 - 0x801, and 0x1000 bytes from there end at 0x7FF after
             // wrapping.
             return edited_kernel({{pt_load, 0x1000, 0x1000000, fixture::pattern(0x1000, 6)}},
                                  [](bytes& image) { phdr(image, 0).p_paddr = ~uint64_t(0) - 0x800; });
         },
         "Kernel segment addresses wrap around"},
        {"moves reaching the decompressor's code", [&] { return sample; },
         "Kernel segment destination overlaps the decompressor", 0, 0x5000},
        {"an earlier move over a later segment's source",
         [&] {
             // The first move would write 0x203800 to 0x204800, over the first 0x800 bytes of the
             // second segment's source at 0x204000, before that segment's turn comes.
             return make_kernel({{pt_load, 0x200000, 0x1203800, fixture::pattern(0x1000, 7)},
                                 {pt_load, 0x204000, 0x1000000, fixture::pattern(0x1000, 8)}});
         },
         "Kernel segment would be moved over another segment"},
        // Each header's own rules come before the pairs.
        {"a later source past the inflated end and under an earlier move",
         [&] {
             // Two rules are broken here: the first move, to 0x3000 to 0x4000, covers the second
             // source at 0x3800, and the new length of that source runs past the image. The
             // expected message belongs to the second of these.
             return edited_kernel({{pt_load, 0x1000, 0x1003000, fixture::pattern(0x1000, 11)},
                                   {pt_load, 0x3800, 0x1000000, fixture::pattern(0x100, 12)}},
                                  [](bytes& image) { phdr(image, 1).p_filesz = 0x100000; });
         },
         "Kernel segment lies outside the kernel image"},
        {"a bad header behind a PT_NOTE and a good PT_LOAD",
         [&] {
             // The third header points at the last 0x800 bytes of the image but asks for 0x1000.
             // As the first header is good, checking and moving one segment at a time would
             // already have changed the area by then.
             return edited_kernel({{pt_load, 0x200000, 0x1000000, fixture::pattern(0x1000, 9)},
                                   {pt_note, 0x1000, 0, bytes(0x40, 0xAB)},
                                   {pt_load, 0x202000, 0x1002000, fixture::pattern(0x1000, 10)}},
                                  [](bytes& image) { phdr(image, 2).p_offset = image.size() - 0x800; });
         },
         "Kernel segment lies outside the kernel image"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const kernel k = r.make();
        fixture::boot_rig rig;
        rig.area_size = r.area_size;
        rig.code_offset = r.code_offset;
        rig.place(k.member, 0x300000, k.offset); // room for every destination above

        EXPECT_THROW(rig.boot(k.member.size()), fake::halted);
        EXPECT_EQ(rig.serial(), fixture::on_serial(halted_after(parsing, r.message)));
        EXPECT_EQ(rig.scope.m.halt_count, 1u);
        // Refused before the first move: the output area holds the
        // inflated image as it came out.
        for (size_t i = 0; i < k.image.size(); ++i) ASSERT_EQ(rig.area[i], k.image[i]) << "output byte 0x" << std::hex << i;
    }
}

TEST(PlaceElfSegments, PlacementsAtTheLimitsStillBoot) {
    struct placement {
        const char* what;
        std::vector<fixture::segment> segments;
        uint64_t area_size = 0, code_offset = 0; // 0 = the end of the rig's area
        std::function<void(bytes&)> edit = [](bytes&) {};
    };
    const uint64_t base = kernel_link_address;
    // In the first case the source ends at 0x203000, where the destination begins. The second
    // writes from offset 0 on, over the ELF header and the program headers, so the moves cannot
    // rely on the table in the image. In the fourth, 0x1FF000 + 0x1000 = 0x200000 is the first
    // byte of the code.
    const placement placements[] = {
        {"moved up to right after its own source",
         {{pt_load, 0x200000, base, fixture::pattern(0x1000, 1)},
          {pt_load, 0x202000, base + 0x203000, fixture::pattern(0x1000, 2)}}},
        {"moved down over its own source", {{pt_load, 0x1000, base, fixture::pattern(0x4000, 3)}}},
        {"memory ending exactly at init_area_size",
         {{pt_load, 0x200000, base, fixture::pattern(0x1000, 4), 0x300000}}, 0x300000},
        {"moves ending exactly at the decompressor's code",
         {{pt_load, 0x200000, base + 0x200000 - 0x1000, fixture::pattern(0x1000, 5)}}, 0, 0x200000},
        // The first one writes its bytes back where they are, the second's
        // source among them.
        {"one left in place, sharing bytes with the next one's source",
         {{pt_load, 0x1000, base + 0x1000, fixture::pattern(0x2000, 6)}, {pt_load, 0x3000, base + 0x5000, {}}},
         0, 0, [](bytes& image) {
             // The second segment was built without data and is now pointed at 0x2000 to 0x2800,
             // inside the first one's 0x1000 to 0x3000.
             phdr(image, 1).p_offset = 0x2000;
             phdr(image, 1).p_filesz = 0x800;
         }},
    };
    for (const auto& p : placements) {
        SCOPED_TRACE(p.what);
        const kernel k = edited_kernel(p.segments, p.edit);
        fixture::boot_rig rig;
        rig.area_size = p.area_size;
        rig.code_offset = p.code_offset;
        rig.place(k.member, 0x400000, k.offset);
        EXPECT_EQ(rig.boot(k.member.size()), fixture::default_output_phys);
        EXPECT_EQ(rig.serial(), fixture::on_serial(booted));
        // Some destinations lie beyond the end of the image, which expect_placed cannot handle, so
        // each segment is compared with its source in the image as built. The copy is there
        // because phdr takes an image it may change.
        bytes image = k.image;
        for (size_t n = 0; n < p.segments.size(); ++n) {
            const auto& ph = phdr(image, n);
            for (size_t i = 0; i < ph.p_filesz; ++i)
                ASSERT_EQ(rig.area[ph.p_paddr - base + i], k.image[ph.p_offset + i])
                    << "segment " << n << " byte 0x" << std::hex << i;
        }
    }
}

// ------------------------------------------- what the loader handed over

std::string hex16(uint64_t v) {
    // Two characters for "0x", sixteen digits and the terminating NUL.
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

TEST(DecompressKernel, RefusesLoaderRangesInsideTheOutputArea) {
    // The area is 0x300000 bytes from 16 MiB on; the command line, when a
    // case puts it inside, lies in the area's last 64 bytes.
    const uint64_t out = fixture::default_output_phys, size = 0x300000;
    // Ranges in the messages name their last byte, hence the - 1: this area is shown as 0x1000000
    // to 0x12fffff, padded to sixteen digits.
    const std::string area = " lies inside the output area " + hex16(out) + "-" + hex16(out + size - 1);
    struct row {
        const char* what;
        uint64_t initrd, initrd_size;
        bool line_inside;
        std::string message; // "" = boots
    };
    // The first two disks touch the area without sharing a byte with it, while 0x1001 bytes from 4
    // KiB below reach exactly its first byte. The disk above 4 GiB would fall on the area if the
    // high half of its address were dropped.
    const row rows[] = {
        {"initial RAM disk ending right below", out - 0x1000, 0x1000, false, ""},
        {"initial RAM disk starting right after", out + size, 0x1000, false, ""},
        {"initial RAM disk over the first byte", out - 0x1000, 0x1001, false,
         "Initial RAM disk at " + hex16(out - 0x1000) + "-" + hex16(out) + area},
        {"initial RAM disk over the last byte", out + size - 1, 0x1000, false,
         "Initial RAM disk at " + hex16(out + size - 1) + "-" + hex16(out + size + 0xFFE) + area},
        {"initial RAM disk above 4 GiB over the area", 0x100000000 + out, 0x1000, false, ""},
        {"empty initial RAM disk inside", out + 0x1000, 0, false, ""},
        {"command line inside", 0, 0, true, "Command line at " + hex16(out + size - 64) + "-" +
                                                hex16(out + size - 64 + 18) + area},
    };
    const kernel& k = sample_kernel();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fixture::boot_rig rig;
        rig.place(k.member, size - 64, k.offset); // the area: size bytes
        ASSERT_EQ(rig.area.size(), size);
        rig.record->boot_header.initrd_address = uint32_t(r.initrd);
        rig.record->initrd_address_high = uint32_t(r.initrd >> 32);
        rig.record->boot_header.initrd_size = uint32_t(r.initrd_size);
        // The line is written into the area itself, so the rig's area must already be placed. The
        // NUL belongs to the range, which puts the last byte 18 past the start.
        if (r.line_inside) {
            const char line[] = "earlyprintk=serial"; // 18 bytes and the NUL
            std::memcpy(rig.area.data() + size - 64, line, sizeof line);
            rig.record->boot_header.command_line_address = uint32_t(out + size - 64);
            rig.record->command_line_address_high = 0;
        }
        if (r.message.empty()) {
            EXPECT_EQ(rig.boot(k.member.size()), out);
            expect_placed(rig, k);
        } else {
            EXPECT_THROW(rig.boot(k.member.size()), fake::halted);
            // Just the first message has been printed: the refusal comes before inflating could
            // overwrite the disk or the command line.
            EXPECT_EQ(rig.serial(), fixture::on_serial(halted_after(early, r.message)));
        }
    }
    {
        // An area that reaches over every host address holds the record.
        SCOPED_TRACE("boot_params inside");
        fixture::boot_rig rig;
        rig.set_command_line("");
        rig.record->boot_header.command_line_address = 0;
        rig.record->command_line_address_high = 0;
        rig.place(k.member, k.image.size(), k.offset);
        // Makes the area end at 2^47, the top of the usual user address range on x86-64, so that
        // the record's host address falls inside it.
        rig.area_size = (uint64_t(1) << 47) - out;
        EXPECT_THROW(rig.boot(k.member.size()), fake::halted);
        const uint64_t record = reinterpret_cast<uint64_t>(rig.record.get());
        const std::string message = "boot_params at " + hex16(record) + "-" + hex16(record + 4095) +
                                    " lies inside the output area " + hex16(out) + "-" + hex16((uint64_t(1) << 47) - 1);
        // No serial console without a line: the screen shows it, wrapped.
        const auto shown = fixture::boot_rig::lines(rig.colour_screen, 5);
        // The message is 118 characters long, too long for one row. It starts on row 3 because the
        // early message takes row 0 and the frame's two new lines leave rows 1 and 2 empty.
        EXPECT_EQ(shown[3] + shown[4], message);
    }
}

// ------------------------------------------------------------ the record

TEST(DecompressKernel, ClearsOnlyTheRandomizedBaseFlag) {
    // The flag is bit 1: 0x43 loses 2 and becomes 0x41, while 0xFD, where the bit is already
    // clear, stays as it is.
    const std::pair<uint8_t, uint8_t> cases[] = {{0x43, 0x41}, {0x02, 0x00}, {0xFD, 0xFD}, {0xFF, 0xFD}};
    const kernel& k = sample_kernel();
    for (const auto& [before, after] : cases) {
        fixture::boot_rig rig;
        rig.record->boot_header.load_flags = before;
        rig.boot_member(k.member, k.image.size());
        EXPECT_EQ(rig.record->boot_header.load_flags, after) << int(before);
    }
}

TEST(DecompressKernel, ClearMarkerDecidesWhetherTheStaleRangesAreZeroed) {
    const kernel& k = sample_kernel();
    for (uint8_t marker : {uint8_t(0x00), uint8_t(0xFF)}) {
        SCOPED_TRACE(int(marker));
        fixture::boot_rig rig;
        auto* raw = reinterpret_cast<uint8_t*>(rig.record.get());
        // The "| 1" makes every byte nonzero, so zeroing shows at any offset, and the changing
        // pattern gives away bytes that were moved.
        for (size_t i = 0; i < sizeof(tovak::boot_params); ++i) raw[i] = uint8_t(i * 7 + 1) | 1;
        // With a screen, the cursor would be written back into the record and disturb the
        // comparison at the end.
        std::memset(&rig.record->screen_info, 0, sizeof rig.record->screen_info); // no screen
        rig.record->clear_marker = marker;
        // Otherwise the pattern bytes would be taken for the address of a command line.
        rig.record->boot_header.command_line_address = 0;
        rig.record->command_line_address_high = 0;
        const bytes before(raw, raw + sizeof(tovak::boot_params));

        rig.boot_member(k.member, k.image.size());

        bytes expected = before;
        // Offset 0x211 is load_flags, which loses the randomized-base flag whatever the marker
        // says.
        expected[0x211] &= uint8_t(~tovak::base_randomized_flag);
        if (marker != 0)
            for (const auto& r : tovak::stale_ranges) std::fill_n(expected.begin() + r.first, r.bytes, 0);
        const bytes after(raw, raw + sizeof(tovak::boot_params));
        for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], expected[i]) << "offset 0x" << std::hex << i;
    }
}

// Spells out the offsets instead of using tovak::stale_ranges, from which the test above takes its
// expectation: a wrong entry in that table would show here but not there.
TEST(ClearStaleBootFields, ZeroesTheFiveRangesAndNothingElse) {
    tovak::boot_params record;
    std::memset(&record, 0xA5, sizeof record);
    clear_stale_boot_fields(&record);
    const auto* raw = reinterpret_cast<const uint8_t*>(&record);
    auto stale = [](size_t i) {
        return (i >= 0x0C0 && i <= 0x1BF) || (i >= 0x1EB && i <= 0x1F0) || (i >= 0x268 && i <= 0x28F) ||
               (i >= 0xCD0 && i <= 0xCFF) || i >= 0xEEC;
    };
    for (size_t i = 0; i < sizeof record; ++i) ASSERT_EQ(raw[i], stale(i) ? 0 : 0xA5) << std::hex << i;
    // The records that sit next to the ranges are whole.
    EXPECT_EQ(record.boot_header.setup_sector_count, 0xA5);
    EXPECT_EQ(record.firmware_info.memory_map_high, 0xA5A5A5A5u);
    EXPECT_EQ(record.address_range_table[127].range_type, 0xA5A5A5A5u);
}

TEST(DecompressKernel, ChoosesTheTextScreenFromTheVideoMode) {
    struct screen_case {
        uint8_t video_mode, rows, cols;
        uint64_t buffer;
        int32_t crtc;
        bool screen_written;
    };
    const screen_case cases[] = {
        {7, 25, 80, 0xB0000, 0x3B4, true},
        {3, 25, 80, 0xB8000, 0x3D4, true},
        {0, 25, 80, 0xB8000, 0x3D4, true},  // mode 0 with a geometry is still a screen
        {0, 0, 0, 0xB8000, 0x3D4, false},   // what every firmware path hands over
    };
    const kernel& k = sample_kernel();
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.video_mode));
        fixture::boot_rig rig;
        auto& si = rig.record->screen_info;
        si.video_mode = c.video_mode;
        si.text_rows = c.rows;
        si.text_columns = c.cols;
        // A start away from the origin shows two things: with a screen, printing goes on from the
        // record's cursor; without one, the cursor is left alone.
        si.cursor_column = 2;
        si.cursor_row = 1;
        rig.boot_member(k.member, k.image.size());

        EXPECT_EQ(text_buffer, c.buffer);
        EXPECT_EQ(crtc_index_port, c.crtc);
        EXPECT_EQ(screen_rows, c.rows);
        EXPECT_EQ(screen_cols, c.cols);
        EXPECT_EQ(rig.serial(), fixture::on_serial(booted)); // serial output either way

        const bytes& used = c.buffer == 0xB0000 ? rig.mono_screen : rig.colour_screen;
        const bytes& other = c.buffer == 0xB0000 ? rig.colour_screen : rig.mono_screen;
        // Looks at the character bytes alone, which are at even offsets; attributes are not
        // compared.
        const auto untouched = [](const bytes& s) {
            for (size_t i = 0; i < s.size(); i += 2)
                if (s[i] != 0) return false;
            return true;
        };
        EXPECT_TRUE(untouched(other));
        EXPECT_EQ(!untouched(used), c.screen_written);
        const auto& ports = rig.scope.m.ports;
        const int32_t other_crtc = c.crtc == 0x3B4 ? 0x3D4 : 0x3B4;
        EXPECT_TRUE(ports.accesses_to(uint16_t(other_crtc)).empty());
        EXPECT_TRUE(ports.accesses_to(uint16_t(other_crtc + 1)).empty());
        const size_t crtc_writes = ports.bytes_written_to(uint16_t(c.crtc)).size();
        if (c.screen_written) {
            // The first message starts at the record's cursor.
            const std::string first = "early console in decompress_kernel";
            std::string shown;
            for (size_t i = 0; i < first.size(); ++i) shown.push_back(char(used[2 * (1 * c.cols + 2 + i)]));
            EXPECT_EQ(shown, first);
            EXPECT_EQ(crtc_writes, 4u * 2u); // four messages, indexes 14 and 15 after each
        } else {
            EXPECT_EQ(crtc_writes, 0u);
            EXPECT_EQ(si.cursor_column, 2);
            EXPECT_EQ(si.cursor_row, 1);
        }
    }
}

// ---------------------------------------------------------------- heap

TEST(Heap, BumpsInFourByteStepsAndRefusesBlocksReachingTheLimit) {
    // Each part of the test begins by clearing the globals and setting its own bounds, because a
    // heap_next left at the limit by the part before would make the next allocations fail.
    fixture::clear_zero_area();
    const uint64_t h = 0x800000;
    heap_start = h + 1; // a misaligned start is rounded up
    heap_limit = h + 1 + decompressor_heap_size;

    // The start h + 1 rounds up to h + 4, and five bytes from there end at h + 9. That rounds up
    // to h + 12, where one more byte ends at h + 13.
    EXPECT_EQ(heap_alloc(5), h + 4);
    EXPECT_EQ(heap_alloc(1), h + 12);
    EXPECT_EQ(heap_live_count, 2);
    // The argument is 0 although neither block lies there: freeing goes by the live count, and the
    // space comes back when the count reaches zero.
    heap_free(0);
    EXPECT_EQ(heap_next, h + 13); // one block still live
    heap_free(0);
    EXPECT_EQ(heap_next, h + 1);  // empty again: back to the start

    // From h + 4, a block ending at h + 1 + 0x8000 reaches the limit.
    EXPECT_EQ(heap_alloc(decompressor_heap_size - 3), 0u);
    // A refused block does not count as live, so no free has to match it.
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next, h + 1 + decompressor_heap_size); // a refusal still moves the pointer
    EXPECT_EQ(heap_alloc(0), 0u);                          // and everything after it fails

    fixture::clear_zero_area();
    heap_start = h;
    heap_limit = h + decompressor_heap_size;
    // An end at h + 0x7FFF is the highest accepted. The next request rounds up to h + 0x8000, the
    // limit, where even zero bytes are refused.
    EXPECT_EQ(heap_alloc(decompressor_heap_size - 1), h); // ends one byte below the limit
    EXPECT_EQ(heap_alloc(0), 0u);                          // rounds up onto the limit

    fixture::clear_zero_area();
    heap_start = h;
    heap_limit = 0; // no limit at all
    EXPECT_EQ(heap_alloc(uint64_t(1) << 40), h);
    EXPECT_EQ(heap_alloc(4), h + (uint64_t(1) << 40));
}

// ------------------------------------------------------- a real payload

// A few MiB that look like a kernel: this test program's own code, with
// blocks that repeat exactly 32 KiB later (the longest distance DEFLATE
// can refer back) between them.
const kernel& large_kernel() {
    static const kernel k = [] {
        // The program's own file has to be readable and not empty, as the loop below takes a
        // remainder by its size.
        std::ifstream self("/proc/self/exe", std::ios::binary);
        bytes code((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
        bytes text;
        const size_t want = 3 << 20;
        // Changes with every block, so that the random blocks of different rounds are unlike each
        // other and a block repeats just in its own copy.
        uint32_t seed = 10;
        // Walks through the code in steps of 200,000 bytes and wraps around; near the end a round
        // takes the shorter rest. A round adds at most 200,000 + 65,536 bytes, so the text ends
        // somewhat above 3 MiB.
        for (size_t from = 0; text.size() < want; from = (from + 200000) % code.size()) {
            const size_t take = std::min<size_t>(200000, code.size() - from);
            text.insert(text.end(), code.begin() + long(from), code.begin() + long(from + take));
            const bytes far = fixture::random_bytes(32768, seed++);
            text.insert(text.end(), far.begin(), far.end());
            text.insert(text.end(), far.begin(), far.end());
        }
        bytes data(code.begin(), code.begin() + long(std::min<size_t>(code.size(), 512 << 10)));
        // Both segments move down by exactly 2 MiB. The first is longer than that, so its
        // destination overlaps its own source; the second's source starts 4 KiB behind the
        // first's, out of reach of the first move.
        return make_kernel({{pt_load, 0x200000, 0x1000000, text}, {pt_load, 0x200000 + text.size() + 0x1000,
                                                                   0x1000000 + text.size() + 0x1000, data}});
    }();
    return k;
}

TEST(DecompressKernel, InflatesMegabytesWithTheHeapFencedByGuardPages) {
    // Every boot rig's heap is exactly 32 KiB between two PROT_NONE pages.
    const kernel& k = large_kernel();
    fixture::boot_rig rig;
    rig.place(k.member, k.image.size(), k.offset);
    // Guards the point of the test: with the input wholly above the output, inflating over input
    // already read would no longer be covered.
    ASSERT_LT(rig.input_offset, k.image.size());
    EXPECT_EQ(rig.boot(k.member.size()), fixture::default_output_phys);
    expect_placed(rig, k);
    expect_printed(rig, booted);
}

TEST(InflateGzipPayload, UsesTheStreamTheStateAndOneWindowByteOfHeap) {
    // A zero-byte block taken first keeps the heap from resetting, so
    // heap_next ends at its high-water mark.
    const kernel& k = large_kernel();
    fixture::boot_rig rig;
    rig.place(k.member, k.image.size(), k.offset);
    // The inflate step is called directly, so mapping the memory and setting the heap's bounds,
    // which a boot takes care of, is done by hand.
    rig.scope.m.map(rig.heap_phys, rig.heap->data(), rig.heap->size());
    rig.scope.m.map(rig.output_phys, rig.area.data(), rig.area.size());
    heap_start = rig.heap_phys;
    heap_limit = rig.heap_phys + decompressor_heap_size;
    ASSERT_EQ(heap_alloc(0), rig.heap_phys);

    EXPECT_EQ(inflate_gzip_payload(rig.output_phys + rig.input_offset, k.member.size(), rig.output_phys),
              Z_STREAM_END);

    // Follows the allocator's order and rounding: the stream record, the state, then one byte of
    // window. A full 32 KiB window could not share a 32 KiB heap with the other two, so
    // back-references have to be served from the output itself.
    const uint64_t state_at = (rig.heap_phys + sizeof(z_stream) + 3) & ~uint64_t(3);
    const uint64_t window_at = (state_at + sizeof(inflate_state) + 3) & ~uint64_t(3);
    EXPECT_EQ(heap_next, window_at + 1);
    EXPECT_LT(heap_next, heap_limit);
    EXPECT_EQ(heap_live_count, 1); // every block zlib took was given back
    // No segment has been moved at this stage, so the area begins with the image exactly as built.
    EXPECT_TRUE(std::equal(k.image.begin(), k.image.end(), rig.area.begin()));
}

} // namespace
