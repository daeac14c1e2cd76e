#include "boot_image_layout.h"

#include "kernel_elf.h"
#include "tovak/boot_constants.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tovak::image {

namespace {

using bytes::hex;

// The order of the two tests matters: the subtraction runs only once offset is known not to exceed
// the size, so it cannot wrap. With 16 bytes, offset 12 and length 4 pass, while length 5 does
// not.
bool in_bounds(byte_span data, uint64_t offset, uint64_t length) {
    return offset <= data.size() && length <= data.size() - offset;
}

// Little-endian read; the caller has checked the bounds.
uint64_t get_le(byte_span data, uint64_t offset, unsigned width) {
    uint64_t v = 0;
    // The first byte is the lowest: the bytes EB 66 read with width 2 give 0x66EB. Widths up to 8
    // fit the result.
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t(data[offset + i]) << (8 * i);
    return v;
}

// Stores the low width bytes of v, lowest first, and drops higher bits without notice. The range
// tests in assemble_image therefore have to come before the fields are patched. The vector must
// already be long enough.
void put_le(std::vector<uint8_t>& data, uint64_t offset, unsigned width, uint64_t v) {
    for (unsigned i = 0; i < width; ++i)
        data[offset + i] = uint8_t(v >> (8 * i));
}

// Copies the bytes out instead of casting a pointer, because a record in the file need not be
// aligned for T. There is no bounds test here; the caller must know that the whole of T lies
// inside data.
template <class T>
T load(byte_span data, uint64_t offset) {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Exact multiples stay as they are: with unit 0x200, 0x200 gives 0x200 and 0x201 gives 0x400. The
// unit must not be zero.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Bytes from the file as text for a message line: printable ASCII as it
// is, every other byte as \xNN.
std::string printable(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        // Taken as unsigned because char may be signed: byte 0xE9 would otherwise turn negative
        // and print with leading F digits. The backslash counts as unprintable, so an escape in
        // the output cannot be confused with the same characters in the file.
        const auto b = uint8_t(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        }
    }
    return text;
}

// Expands to two initialisers, the field's offset from the start of the file and its width in
// bytes, so one macro serves both header_field values and the rows of header_constants.
#define TOVAK_HEADER_FIELD(field) \
    boot_header_offset + uint32_t(offsetof(boot_header, field)), uint8_t(sizeof(boot_header::field))

// Place of one boot_header field, counted from the start of the file and not from the start of the
// header.
struct header_field {
    uint32_t offset;
    uint8_t width;
};
#define TOVAK_FIELD(field) header_field{TOVAK_HEADER_FIELD(field)}
// Counts the 512-byte setup sectors behind the first one, so the setup part is one sector longer
// than this says.
constexpr header_field hf_setup_sector_count = TOVAK_FIELD(setup_sector_count);
// Size of the protected-mode image in units of 16 bytes.
constexpr header_field hf_image_paragraphs = TOVAK_FIELD(image_paragraphs);
// Counted from 0x200, not from the start of the file; both users add or subtract that amount.
constexpr header_field hf_version_text_offset = TOVAK_FIELD(version_text_offset);
constexpr header_field hf_heap_end_offset = TOVAK_FIELD(heap_end_offset);
constexpr header_field hf_load_alignment = TOVAK_FIELD(load_alignment);
constexpr header_field hf_min_alignment_log2 = TOVAK_FIELD(min_alignment_log2);
constexpr header_field hf_compressed_offset = TOVAK_FIELD(compressed_offset);
constexpr header_field hf_compressed_length = TOVAK_FIELD(compressed_length);
constexpr header_field hf_init_area_size = TOVAK_FIELD(init_area_size);
constexpr header_field hf_header_magic = TOVAK_FIELD(header_magic);
#undef TOVAK_FIELD

uint64_t get_field(byte_span data, header_field f) { return get_le(data, f.offset, f.width); }
void put_field(std::vector<uint8_t>& data, header_field f, uint64_t v) {
    put_le(data, f.offset, f.width, v);
}

constexpr header_constant header_constants[] = {
    {"legacy_ramdisk_word", TOVAK_HEADER_FIELD(legacy_ramdisk_word), 0},
    {"boot_signature", TOVAK_HEADER_FIELD(boot_signature), boot_sector_signature},
    {"entry_jump", TOVAK_HEADER_FIELD(entry_jump), 0x66EB}, // jmp short 0x268
    {"header_magic", TOVAK_HEADER_FIELD(header_magic), header_magic_hdrs},
    {"protocol_version", TOVAK_HEADER_FIELD(protocol_version), 0x020D},
    {"realmode_hook", TOVAK_HEADER_FIELD(realmode_hook), 0},
    {"legacy_load_segment", TOVAK_HEADER_FIELD(legacy_load_segment), 0x1000},
    {"loader_id", TOVAK_HEADER_FIELD(loader_id), 0},
    {"load_flags", TOVAK_HEADER_FIELD(load_flags), loaded_high_flag},
    {"setup_move_limit", TOVAK_HEADER_FIELD(setup_move_limit), 0x8000},
    {"entry32_address", TOVAK_HEADER_FIELD(entry32_address), 0x100000},
    {"initrd_address", TOVAK_HEADER_FIELD(initrd_address), 0},
    {"initrd_size", TOVAK_HEADER_FIELD(initrd_size), 0},
    {"legacy_bootsect_hook", TOVAK_HEADER_FIELD(legacy_bootsect_hook), 0},
    {"loader_version_ext", TOVAK_HEADER_FIELD(loader_version_ext), 0},
    {"loader_id_ext", TOVAK_HEADER_FIELD(loader_id_ext), 0},
    {"command_line_address", TOVAK_HEADER_FIELD(command_line_address), 0},
    {"initrd_address_limit", TOVAK_HEADER_FIELD(initrd_address_limit), 0x7FFFFFFF},
    {"load_alignment", TOVAK_HEADER_FIELD(load_alignment), image_load_alignment},
    {"relocatable", TOVAK_HEADER_FIELD(relocatable), 1},
    {"extended_load_flags", TOVAK_HEADER_FIELD(extended_load_flags),
     entry64_flag | above_4gib_flag | handover32_flag | handover64_flag},
    {"command_line_max", TOVAK_HEADER_FIELD(command_line_max), 2047},
    {"platform_kind", TOVAK_HEADER_FIELD(platform_kind), 0},
    {"platform_data", TOVAK_HEADER_FIELD(platform_data), 0},
    {"setup_data", TOVAK_HEADER_FIELD(setup_data), 0},
    {"preferred_address", TOVAK_HEADER_FIELD(preferred_address), lowest_output_address},
    {"firmware_handover_offset", TOVAK_HEADER_FIELD(firmware_handover_offset), firmware_handover_offset},
};
#undef TOVAK_HEADER_FIELD

// The payload's place in the protected-mode image is fixed by the entry
// code in front of it.
constexpr uint64_t compressed_kernel_offset = 0x3B4;

// Builds the byte table for the reflected CRC-32 polynomial at compile time, with one shift for
// each bit of the index. Entry 0x80, for example, shifts down to 1 in seven steps, and the eighth
// turns it into 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

} // namespace

// The span refers to a static table, so it stays valid for the whole run.
std::span<const header_constant> boot_header_constants() { return header_constants; }

// Continues a checksum over data that arrives in pieces: previous is the result for the bytes
// before, or 0 at the start. Inverting it restores the running register that the final inversion
// had hidden, so two chained calls give the same value as one call over the joined bytes. Empty
// data returns previous unchanged.
uint32_t crc32(byte_span data, uint32_t previous) {
    uint32_t c = ~previous;
    for (uint8_t b : data)
        c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

// ------------------------------------------------------------ layout files

bool parse_setup_layout(std::string_view text, setup_layout& out, std::string& error) {
    // Ties each name in the layout text to the member that receives its value; parse_layout_text
    // does the reading and fills in the error.
    const layout_entry wanted[] = {
        {"version_text", &out.version_text},
        {"setup_signature", &out.setup_signature},
        {"setup_memory_end", &out.setup_memory_end},
    };
    return parse_layout_text(text, wanted, error);
}

// --------------------------------------------------------------- assembly

void store_image_checksum(std::vector<uint8_t>& image) {
    // The image must be at least as long as the checksum slot, or this subtraction wraps.
    const size_t body = image.size() - image_checksum_size;
    const uint32_t crc = crc32(byte_span(image.data(), body));
    // The complement of the CRC is stored, which is the raw register value. Running crc32 over the
    // whole image, slot included, therefore drives the register to zero and gives 0xFFFFFFFF for
    // an intact image.
    put_le(image, body, image_checksum_size, ~crc);
}

// Collects as many errors as it can before giving up, so one run reports several broken inputs
// together. The image is filled only when there are none; notes report oddities that do not stop
// the build.
build_result assemble_image(byte_span setup_bin, const setup_layout& setup, byte_span pm_bin,
                            const pm_layout& pm) {
    build_result result;
    auto fail = [&](std::string message) { result.errors.push_back(std::move(message)); };

    // ---- the setup link
    if (setup_bin.size() < boot_header_end) {
        // This is the one input error that returns at once: the tests below read fixed offsets in
        // the first sector and the header without checking bounds again.
        fail("setup.bin is " + hex(setup_bin.size()) +
             " bytes, too short to hold the first sector and boot_header (" +
             hex(boot_header_end) + ")");
        return result;
    }
    if (setup_bin[0] != 'M' || setup_bin[1] != 'Z')
        fail("setup.bin does not start with \"MZ\"");
    // The PE header is written at a fixed place further down, so the pointer that the setup link
    // put into the first sector has to name that same place.
    const uint64_t lfanew = get_le(setup_bin, e_lfanew_offset, 4);
    if (lfanew != pe_header_offset)
        fail("setup.bin: e_lfanew " + hex(lfanew) + " differs from " + hex(pe_header_offset));
    // The headers are copied over this range later, so code or data placed here by the link would
    // be lost. One message is enough, hence the break at the first byte that is not zero.
    for (uint32_t i = pe_header_offset; i < clear_marker_offset; ++i) {
        if (setup_bin[i] != 0) {
            fail("setup.bin: byte " + hex(setup_bin[i]) + " at " + hex(i) +
                 " where the PE header goes (" + hex(pe_header_offset) + "-" +
                 hex(clear_marker_offset - 1) + " must be zero)");
            break;
        }
    }
    for (const header_constant& c : header_constants) {
        const uint64_t found = get_le(setup_bin, c.offset, c.width);
        if (found != c.value)
            fail(std::string("setup.bin: boot_header ") + c.name + " " + hex(found) +
                 " differs from " + hex(c.value));
    }
    // This field keeps the value that the link gave it and is not patched, so it has to agree with
    // the layout file, which describes the same link.
    const uint64_t heap_end = get_field(setup_bin, hf_heap_end_offset);
    if (heap_end != setup.setup_memory_end)
        fail("setup.bin: heap_end_offset " + hex(heap_end) + " differs from setup_memory_end " +
             hex(setup.setup_memory_end));
    // The lower bound keeps the signature out of the header, and the upper one needs all four of
    // its bytes inside setup.bin. The read in the else branch depends on this test.
    if (setup.setup_signature < boot_header_end ||
        !in_bounds(setup_bin, setup.setup_signature, 4)) {
        fail("setup.layout: setup_signature " + hex(setup.setup_signature) +
             " lies outside the setup code and data (" + hex(boot_header_end) + "-" +
             hex(setup_bin.size()) + ")");
    } else {
        const uint64_t found = get_le(setup_bin, setup.setup_signature, 4);
        if (found != setup_signature_value)
            fail("setup.bin: setup_signature at " + hex(setup.setup_signature) + " holds " +
                 hex(found) + ", not " + hex(setup_signature_value));
        // The addition cannot overflow here, because the branch has already shown that the
        // signature lies inside setup.bin.
        if (setup.setup_memory_end < setup.setup_signature + 4)
            fail("setup.layout: setup_memory_end " + hex(setup.setup_memory_end) +
                 " lies before the end of setup_signature " + hex(setup.setup_signature + 4));
    }
    if (setup.version_text < boot_header_end || setup.version_text >= setup_bin.size()) {
        fail("setup.layout: version_text " + hex(setup.version_text) +
             " lies outside the setup code and data (" + hex(boot_header_end) + "-" +
             hex(setup_bin.size()) + ")");
    } else {
        // The text is found by its terminating NUL, which must lie in setup.bin itself; the zero
        // padding added during assembly does not count.
        const auto tail = setup_bin.subspan(setup.version_text);
        if (std::find(tail.begin(), tail.end(), uint8_t{0}) == tail.end())
            fail("setup.bin: version_text at " + hex(setup.version_text) +
                 " has no terminating NUL");
        // The subtraction cannot wrap, as version_text is at least boot_header_end here. The
        // largest value that fits is 0x101FF, stored as 0xFFFF.
        if (setup.version_text - 0x200 > 0xFFFF)
            fail("setup.layout: version_text " + hex(setup.version_text) +
                 " is too far out for the 16-bit version_text_offset");
    }

    // The setup part: the first sector and whole sectors holding the
    // setup link's bytes with the .reloc block behind them.
    const uint64_t setup_total = round_up(setup_bin.size() + reloc_section_size, sector_size);
    // The first sector is not counted. A setup.bin of 0x3BF0 bytes plus the 0x20 bytes of the
    // .reloc section makes 0x3C10, rounded up to 0x3E00, which is 31 sectors and so a count of 30.
    const uint64_t setup_sectors = setup_total / sector_size - 1;
    // The count is stored in a single byte; a larger value would be cut off when it is patched in.
    if (setup_sectors > 0xFF)
        fail("setup.bin needs " + std::to_string(setup_sectors) +
             " setup sectors, more than setup_sector_count can hold (255)");
    // Worth a note but not an error. With the 0x3BF0 bytes of the example above and the signature
    // in their last four, it sits at 0x3BEC, while the last sector starts at 0x3C00 and holds
    // little but the block.
    if (setup.setup_signature < setup_total - sector_size && result.errors.empty())
        result.notes.push_back("setup_signature at " + hex(setup.setup_signature) +
                               " lies before the last setup sector (" +
                               hex(setup_total - sector_size) +
                               "): the .reloc block needed a sector of its own");

    // ---- the protected-mode image
    const uint64_t pm_size = pm_bin.size();
    // A mismatch means that the layout file and the binary come from different links, in which
    // case none of the other offsets can be relied on.
    if (pm_size != pm.image_size)
        fail("pm.bin is " + hex(pm_size) + " bytes, pm.layout says image_size " +
             hex(pm.image_size));
    // The header counts this part in 16-byte units, so a remainder could not be expressed. The
    // size test also comes first so that the read of the last four bytes in the next branch stays
    // in bounds.
    if (pm_size % 16 != 0 || pm_size < compressed_kernel_offset + image_checksum_size)
        fail("pm.bin size " + hex(pm_size) + " is not a whole number of 16-byte paragraphs of at "
             "least " + hex(compressed_kernel_offset + image_checksum_size) + " bytes");
    else if (get_le(pm_bin, pm_size - image_checksum_size, image_checksum_size) != 0)
        fail("pm.bin: the image_checksum slot (its last 4 bytes) is not zero");
    // The header constant and the layout must name the same place, as check_image accepts no other
    // offset.
    if (pm.compressed_offset != compressed_kernel_offset)
        fail("pm.layout: compressed_offset " + hex(pm.compressed_offset) + " differs from " +
             hex(compressed_kernel_offset));
    // The length has to fit its 32-bit header field, and the payload has to end before the last
    // four bytes, because the checksum is written over them.
    if (pm.compressed_length == 0 || pm.compressed_length > UINT32_MAX ||
        pm.compressed_offset + pm.compressed_length + image_checksum_size > pm_size)
        fail("pm.layout: compressed_kernel (" + hex(pm.compressed_length) + " bytes at " +
             hex(pm.compressed_offset) + ") does not lie inside pm.bin before image_checksum");
    if (pm.moved_image_offset % 4096 != 0)
        fail("pm.layout: moved_image_offset " + hex(pm.moved_image_offset) +
             " is not a multiple of 4096");
    // The memory need includes the bytes of the image itself, so it cannot be smaller than they
    // are.
    if (pm.memory_size < pm.image_size)
        fail("pm.layout: memory_size " + hex(pm.memory_size) + " is below image_size " +
             hex(pm.image_size));
    // The area has to reach from the output address to the end of the moved copy together with its
    // memory. The header field and SizeOfImage are both filled from this one value.
    if (pm.init_area_size != pm.moved_image_offset + pm.memory_size)
        fail("pm.layout: init_area_size " + hex(pm.init_area_size) +
             " differs from moved_image_offset + memory_size " +
             hex(pm.moved_image_offset + pm.memory_size));
    // The inflated kernel grows from the output address towards the moved
    // copy, whose code right behind the payload keeps running meanwhile.
    const uint64_t moved_code = pm.moved_image_offset + pm.compressed_offset + pm.compressed_length;
    // Worked example: with moved_image_offset 0x1000000, the payload at 0x3B4 and 0x500000 bytes
    // long, the code behind it starts at 0x15003B4. A kernel of 0x1500000 bytes fits below that,
    // one of 0x1600000 does not.
    if (pm.kernel_image_size > moved_code)
        fail("pm.layout: moved_image_offset " + hex(pm.moved_image_offset) +
             " is too small: the inflated kernel (" + hex(pm.kernel_image_size) +
             " bytes) would run into the moved image's code at " + hex(moved_code));
    const uint64_t file_length = setup_total + pm_size;
    // These limits are what allow the plain uint32_t casts during assembly. The second branch
    // makes sure that init_area_size minus the file length, the size of .bss, does not wrap.
    if (file_length > UINT32_MAX || pm.init_area_size > UINT32_MAX)
        fail("the image (" + hex(file_length) + " bytes, init_area_size " +
             hex(pm.init_area_size) + ") does not fit the 32-bit PE sizes");
    else if (pm.init_area_size < file_length)
        fail("pm.layout: init_area_size " + hex(pm.init_area_size) +
             " is below the file length " + hex(file_length));
    // Nothing below tests its input again, so assembly must not start with an error pending.
    if (!result.errors.empty())
        return result;

    // ---- assembly
    std::vector<uint8_t>& img = result.image;
    // Zero fill supplies the padding between the end of setup.bin and the .reloc section, and the
    // rest of that section behind its block. check_image requires the latter to be zero.
    img.assign(file_length, 0);
    std::copy(setup_bin.begin(), setup_bin.end(), img.begin());
    // Both bytes are set whatever setup.bin holds there, since the zero test above stops just
    // short of them. check_image expects exactly this pair.
    img[clear_marker_offset] = 0xFF;
    img[clear_marker_offset + 1] = 0xFF;

    // Taken from the header so that SectionAlignment and load_alignment agree; the constant table
    // has already pinned the value to 0x200000.
    const auto load_alignment = uint32_t(get_field(setup_bin, hf_load_alignment));
    // Starts out all zero, and the fields not assigned below rely on that: check_image expects
    // zero for the time stamp, ImageBase, CheckSum, the stack and heap sizes and the data
    // directories, among others.
    pe_headers h{};
    std::memcpy(h.signature, "PE\0\0", 4);
    h.coff.machine = pe::machine_x86_64;
    h.coff.number_of_sections = section_count;
    h.coff.number_of_symbols = pe::number_of_symbols;
    h.coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    h.coff.characteristics = pe::file_characteristics;
    pe32plus_optional_header& o = h.optional;
    o.magic = pe::pe32plus_magic;
    o.major_linker_version = pe::major_linker_version;
    o.minor_linker_version = pe::minor_linker_version;
    // Everything in the file behind the first sector counts as code, the .reloc section included.
    o.size_of_code = uint32_t(file_length - sector_size);
    o.size_of_uninitialized_data = uint32_t(pm.init_area_size - file_length);
    // Addresses in memory equal offsets in the file for the sections that have file bytes, so the
    // entry point is simply its file position: with 0x3E00 bytes of setup, 0x3E00 + 0x210 =
    // 0x4010.
    o.address_of_entry_point = uint32_t(setup_total + uefi_entry_offset);
    o.base_of_code = sector_size;
    o.section_alignment = load_alignment;
    o.file_alignment = pe::file_alignment;
    // The firmware reserves this much memory for the image, so it covers the whole area the
    // decompressor works in and not just the bytes of the file.
    o.size_of_image = uint32_t(pm.init_area_size);
    o.size_of_headers = pe::size_of_headers;
    o.subsystem = pe::subsystem_efi_application;
    o.number_of_rva_and_sizes = data_directory_count;

    // Fills one section header. A section with file bytes gets the same number for its address and
    // its file position, and for both of its sizes, so the loaded image looks just like the file.
    // Without file bytes both raw fields are zero.
    auto section = [&](section_index i, uint64_t address, uint64_t size, bool in_file,
                       uint32_t flags) {
        section_header& s = h.sections[i];
        // The name field has a fixed size and needs no NUL when it is full; the copy takes that
        // many bytes from the table entry, whatever the length of the name.
        std::memcpy(s.name, pe::section_names[i], sizeof s.name);
        s.virtual_size = uint32_t(size);
        s.virtual_address = uint32_t(address);
        s.size_of_raw_data = in_file ? uint32_t(size) : 0;
        s.pointer_to_raw_data = in_file ? uint32_t(address) : 0;
        s.characteristics = flags;
    };
    // The block occupies the very end of the setup part. With 0x3E00 bytes of setup it starts at
    // 0x3DE0, the setup section covers 0x200 to 0x3DDF, and the protected-mode image follows at
    // 0x3E00. The sections leave no gaps, and .bss begins where the file ends.
    const uint64_t reloc_address = setup_total - reloc_section_size;
    section(setup_section, sector_size, reloc_address - sector_size, true, pe::code_section_flags);
    section(reloc_section, reloc_address, reloc_section_size, true, pe::reloc_section_flags);
    section(text_section, setup_total, pm_size, true, pe::code_section_flags);
    section(bss_section, file_length, pm.init_area_size - file_length, false,
            pe::bss_section_flags);
    std::memcpy(img.data() + pe_header_offset, &h, sizeof h);

    // From here on the header inside img is patched, not the input. The values were range-tested
    // above, so none of them is cut off by its field width.
    put_field(img, hf_setup_sector_count, setup_sectors);
    put_field(img, hf_image_paragraphs, pm_size / 16);
    // Undone by check_image, which adds 0x200 again to find the text.
    put_field(img, hf_version_text_offset, setup.version_text - 0x200);
    put_field(img, hf_compressed_offset, pm.compressed_offset);
    put_field(img, hf_compressed_length, pm.compressed_length);
    put_field(img, hf_init_area_size, pm.init_area_size);

    // The block names the page just past itself and holds a single zero entry. In the PE format an
    // entry of type 0 is padding, so applying the relocations changes nothing.
    const base_relocation_block block{uint32_t(reloc_address + reloc_block_size),
                                      reloc_block_size, 0};
    std::memcpy(img.data() + reloc_address, &block, sizeof block);

    // Must follow the sector boundary exactly, because a loader finds this part from
    // setup_sector_count alone.
    std::copy(pm_bin.begin(), pm_bin.end(), img.begin() + std::ptrdiff_t(setup_total));
    // Has to stay the last write: the checksum covers the bytes before it, including the patched
    // header fields.
    store_image_checksum(img);
    return result;
}

// ------------------------------------------------------------------ gzip

gzip_member_info measure_gzip_member(byte_span data, uint64_t output_limit,
                                     std::vector<uint8_t>* output) {
    // Walks the gzip header by hand, inflates the body and reads the trailer, to find out where
    // the member really ends. The stored CRC and size are returned next to the computed ones and
    // not compared here; that is left to the caller. On failure the fields gathered so far stay
    // filled in.
    gzip_member_info info;
    auto fail = [&](std::string message) {
        info.error = std::move(message);
        return info;
    };
    // Ten bytes of fixed header and eight of trailer are the least a member can have.
    if (data.size() < 18)
        return fail("only " + hex(data.size()) + " bytes, too short for a gzip member");
    if (data[0] != 0x1F || data[1] != 0x8B)
        return fail("no gzip magic (found " + hex(data[0]) + " " + hex(data[1]) + ")");
    if (data[2] != 8)
        return fail("compression method " + hex(data[2]) + " is not deflate (8)");
    info.flags = data[3];
    // The upper three bits of FLG are reserved; if one is set, the header may hold parts that this
    // parser does not know how to skip.
    if (info.flags & 0xE0)
        return fail("reserved FLG bits set (FLG " + hex(info.flags) + ")");
    uint64_t pos = 10;
    // The optional parts have a fixed order in the format: extra field, name, comment, header CRC.
    // An extra field of 6 bytes moves pos from 10 to 18. It may now lie past the end, which the
    // tests further down catch before anything is read there.
    if (info.flags & gzip_fextra) {
        if (!in_bounds(data, pos, 2))
            return fail("FEXTRA length runs past the member's room");
        pos += 2 + get_le(data, pos, 2);
    }
    // Name before comment, as they are stored. Each is a text ended by a NUL, and the position
    // moves one past that NUL.
    for (uint8_t flag : {gzip_fname, gzip_fcomment}) {
        if (!(info.flags & flag))
            continue;
        if (pos >= data.size())
            return fail("header runs past the member's room");
        const auto text = data.subspan(pos);
        const auto nul = std::find(text.begin(), text.end(), uint8_t{0});
        if (nul == text.end())
            return fail(std::string(flag == gzip_fname ? "FNAME" : "FCOMMENT") +
                        " text has no NUL inside the member's room");
        pos += uint64_t(nul - text.begin()) + 1;
    }
    // The CRC of the header is stepped over and not verified.
    if (info.flags & gzip_fhcrc)
        pos += 2;
    if (pos >= data.size())
        return fail("header runs past the member's room");

    z_stream s{};
    // Negative window bits select a raw DEFLATE stream with a 32 KiB window. The gzip wrapper has
    // been parsed above, and zlib would otherwise look for one at this position.
    if (inflateInit2(&s, -15) != Z_OK)
        return fail("inflateInit2 failed");
    constexpr uint64_t chunk = 1 << 16;
    // Needed only when the caller does not want the data; otherwise zlib writes straight into the
    // caller's vector.
    std::vector<uint8_t> scratch(output ? 0 : chunk);
    if (output)
        output->clear();
    uint64_t fed = pos;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        // zlib counts its input in an unsigned int, so data longer than that is handed over in
        // several pieces, the next one once the last is used up.
        if (s.avail_in == 0 && fed < data.size()) {
            const uint64_t take = std::min<uint64_t>(data.size() - fed, UINT_MAX);
            // zlib's input pointer is not const by default, but inflate does not write through it.
            s.next_in = const_cast<Bytef*>(data.data() + fed);
            s.avail_in = uInt(take);
            fed += take;
        }
        // Room for one byte past the limit at most: a byte there means the
        // data is too large, found without inflating any further.
        const uint64_t room = output_limit - info.data_size;
        // room cannot wrap, as exceeding the limit ends the function in the same round. With a
        // limit of 100 and nothing produced yet, 101 bytes are offered; if all 101 are filled, the
        // data is too large.
        const uint64_t offer = room >= chunk ? chunk : room + 1;
        uint8_t* out = scratch.data();
        if (output) {
            // Growing the vector may move it, so the output pointer is fetched again each time.
            // zlib keeps its own copy of the window and does not need the earlier output to stay
            // in place.
            output->resize(info.data_size + offer);
            out = output->data() + info.data_size;
        }
        s.next_out = out;
        s.avail_out = uInt(offer);
        ret = inflate(&s, Z_NO_FLUSH);
        const size_t produced = offer - s.avail_out;
        // The CRC is carried from round to round through its second argument, so no second pass
        // over the data is needed.
        info.data_crc = crc32(byte_span(out, produced), info.data_crc);
        info.data_size += produced;
        // Cuts off the part of the offered room that was not filled, so that the vector holds
        // exactly the inflated bytes.
        if (output)
            output->resize(info.data_size);
        // Tested before the zlib status, so that excess data is reported as such even if the
        // stream ends or breaks in the same round.
        if (info.data_size > output_limit) {
            inflateEnd(&s);
            info.over_limit = true;
            return fail("inflates to more than " + hex(output_limit) + " bytes");
        }
        // When the input runs out, one more round is made with nothing left to feed. zlib then
        // reports that it can make no progress, which means the stream was cut short. The same
        // status with input or output still to come only leads to another round.
        if (ret == Z_BUF_ERROR && s.avail_in == 0 && fed == data.size()) {
            inflateEnd(&s);
            return fail("DEFLATE data runs past the member's room (" + hex(data.size()) +
                        " bytes)");
        }
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
            // The text is copied out before inflateEnd releases the stream.
            const std::string why = s.msg ? s.msg : "error " + std::to_string(ret);
            inflateEnd(&s);
            return fail("DEFLATE data is damaged: " + why);
        }
    }
    // Input that zlib was given but did not use belongs to what follows the stream. With 1000
    // bytes fed and 108 unread, the stream ends at 892, the trailer takes 892 to 899 and the
    // member is 900 bytes long.
    const uint64_t deflate_end = fed - s.avail_in;
    inflateEnd(&s);
    if (!in_bounds(data, deflate_end, 8))
        return fail("trailer runs past the member's room");
    info.stored_crc = uint32_t(get_le(data, deflate_end, 4));
    // The format stores the size modulo 2 to the power 32, so a caller has to cut its own count to
    // 32 bits before comparing.
    info.stored_size = uint32_t(get_le(data, deflate_end + 4, 4));
    info.length = deflate_end + 8;
    info.ok = true;
    return info;
}

// ------------------------------------------------------------------ check

namespace {

// The payload as payload-bounds found it.
struct payload_facts {
    uint64_t start = 0;       // file offset of the gzip member
    uint64_t code_bound = 0;  // see payload-bounds
    gzip_member_info gzip;    // the member, inflated once
    std::vector<uint8_t> kernel;
};

// What the rules stand on. open_image makes one only for a file that holds
// the first sector and the boot_header, carries both magics and is at least
// as long as the header declares, so every rule may read those bytes, the
// PE headers and the image the header declares without checking bounds.
struct check_context {
    byte_span f;
    uint64_t length = 0;             // file length
    uint64_t sectors = 0;            // setup_sector_count
    uint64_t setup_total = 0;        // (setup_sector_count + 1) x 512
    uint64_t pm_size = 0;            // image_paragraphs x 16
    uint64_t reloc_address = 0;      // the .reloc block, the last 0x20 setup bytes
    uint64_t init_area_size = 0;
    uint64_t compressed_offset = 0;  // in the protected-mode image
    uint64_t compressed_length = 0;
    pe_headers h{};
    // Empty when setup_sector_count 0 leaves no room for the block.
    std::optional<base_relocation_block> reloc_block;

    // Filled by payload-bounds when compressed_kernel lies inside the
    // protected-mode image; the payload rules behind it read it and say
    // nothing when it is empty.
    std::optional<payload_facts> payload;
};

// The failures of one rule, each reported under the rule's name.
class rule_report {
public:
    rule_report(const char* rule, std::vector<check_failure>& failures)
        : rule_(rule), failures_(failures) {}
    void fail(const std::string& text) {
        failures_.push_back({rule_, std::string(rule_) + ": " + text});
    }
    void expect(const std::string& what, uint64_t found, uint64_t expected) {
        if (found != expected)
            fail(what + " " + hex(found) + " differs from " + hex(expected));
    }

private:
    const char* rule_;
    std::vector<check_failure>& failures_;
};

// A file that is no image, or is cut short, is refused here with `error`
// and no rule runs on it.
std::optional<check_context> open_image(byte_span f, std::string& error) {
    const uint64_t length = f.size();
    if (length == 0) {
        error = "file is empty";
        return std::nullopt;
    }
    if (length < boot_header_end) {
        error = "not a boot image: " + hex(length) +
                " bytes, too short to hold the first sector and boot_header (" +
                hex(boot_header_end) + " bytes)";
        return std::nullopt;
    }
    if (f[0] != 'M' || f[1] != 'Z') {
        error = "not a boot image: no \"MZ\" at offset 0";
        return std::nullopt;
    }
    if (get_field(f, hf_header_magic) != header_magic_hdrs) {
        error = "not a boot image: no \"HdrS\" at " + hex(hf_header_magic.offset);
        return std::nullopt;
    }
    check_context c;
    c.f = f;
    c.length = length;
    c.sectors = get_field(f, hf_setup_sector_count);
    c.setup_total = (c.sectors + 1) * sector_size;
    c.pm_size = get_field(f, hf_image_paragraphs) * 16;
    if (c.setup_total + c.pm_size > length) {
        error = "truncated: file is " + hex(length) + " bytes, boot_header declares " +
                hex(c.setup_total + c.pm_size) + " (setup_sector_count " +
                std::to_string(c.sectors) + ", image_paragraphs " + hex(c.pm_size / 16) + ")";
        return std::nullopt;
    }
    c.reloc_address = c.setup_total - reloc_section_size;
    c.init_area_size = get_field(f, hf_init_area_size);
    c.compressed_offset = get_field(f, hf_compressed_offset);
    c.compressed_length = get_field(f, hf_compressed_length);
    c.h = load<pe_headers>(f, pe_header_offset);
    if (c.reloc_address >= sector_size)
        c.reloc_block = load<base_relocation_block>(f, c.reloc_address);
    return c;
}

// file-length: the file is exactly the setup sectors and the protected-mode
// image (open_image has refused a shorter one)
void check_file_length(check_context& c, rule_report& out) {
    if (c.length != c.setup_total + c.pm_size)
        out.fail("file is " + hex(c.length) +
                 " bytes, (setup_sector_count + 1) x 512 + image_paragraphs x 16 "
                 "is " + hex(c.setup_total + c.pm_size));
}

// checksum: the last four bytes are the complement of the CRC-32 of all
// bytes before them
void check_checksum(check_context& c, rule_report& out) {
    const uint32_t stored_checksum = uint32_t(get_le(c.f, c.length - 4, 4));
    const uint32_t body_crc = crc32(c.f.first(c.length - 4));
    if (stored_checksum != uint32_t(~body_crc))
        out.fail("image_checksum " + hex(stored_checksum) +
                 " differs from the complement of the CRC-32 of the bytes before it, " +
                 hex(uint32_t(~body_crc)));
}

// first-sector: the pointer to the PE header, its signature, the refusal
// message, the zero gap behind the section table and the 0xFF 0xFF marker
void check_first_sector(check_context& c, rule_report& out) {
    const byte_span f = c.f;
    out.expect("e_lfanew", get_le(f, e_lfanew_offset, 4), pe_header_offset);
    if (std::memcmp(f.data() + pe_header_offset, "PE\0\0", 4) != 0)
        out.fail("no \"PE\" and two zero bytes at " + hex(pe_header_offset));
    if (std::memcmp(f.data() + refusal_message_offset, refusal_message, refusal_message_size) != 0)
        out.fail("the refusal message at " + hex(refusal_message_offset) +
                 " differs from \"Use a boot loader. ... reboot...\"");
    for (uint32_t i = pe_gap_offset; i < clear_marker_offset; ++i) {
        if (f[i] != 0) {
            out.fail("byte " + hex(f[i]) + " at " + hex(i) + " between the section "
                     "table and the boot_header (must be zero)");
            break;
        }
    }
    if (f[clear_marker_offset] != 0xFF || f[clear_marker_offset + 1] != 0xFF)
        out.fail("bytes at " + hex(clear_marker_offset) + " are " + hex(f[clear_marker_offset]) +
                 " " + hex(f[clear_marker_offset + 1]) + ", not 0xFF 0xFF");
}

// coff-header
void check_coff_header(check_context& c, rule_report& out) {
    const coff_file_header& coff = c.h.coff;
    out.expect("Machine", coff.machine, pe::machine_x86_64);
    out.expect("NumberOfSections", coff.number_of_sections, section_count);
    out.expect("TimeDateStamp", coff.time_date_stamp, 0);
    out.expect("PointerToSymbolTable", coff.pointer_to_symbol_table, 0);
    out.expect("NumberOfSymbols", coff.number_of_symbols, pe::number_of_symbols);
    out.expect("SizeOfOptionalHeader", coff.size_of_optional_header,
               sizeof(pe32plus_optional_header));
    out.expect("Characteristics", coff.characteristics, pe::file_characteristics);
}

// optional-header (the sizes and addresses that follow the layout have
// their own rules below; the linker version is a build setting)
void check_optional_header(check_context& c, rule_report& out) {
    const pe32plus_optional_header& o = c.h.optional;
    out.expect("Magic", o.magic, pe::pe32plus_magic);
    out.expect("SizeOfInitializedData", o.size_of_initialized_data, 0);
    out.expect("BaseOfCode", o.base_of_code, sector_size);
    out.expect("ImageBase", o.image_base, 0);
    out.expect("FileAlignment", o.file_alignment, pe::file_alignment);
    out.expect("MajorOperatingSystemVersion", o.major_operating_system_version, 0);
    out.expect("MinorOperatingSystemVersion", o.minor_operating_system_version, 0);
    out.expect("MajorImageVersion", o.major_image_version, 0);
    out.expect("MinorImageVersion", o.minor_image_version, 0);
    out.expect("MajorSubsystemVersion", o.major_subsystem_version, 0);
    out.expect("MinorSubsystemVersion", o.minor_subsystem_version, 0);
    out.expect("Win32VersionValue", o.win32_version_value, 0);
    out.expect("SizeOfHeaders", o.size_of_headers, pe::size_of_headers);
    out.expect("CheckSum", o.check_sum, 0);
    out.expect("Subsystem", o.subsystem, pe::subsystem_efi_application);
    out.expect("DllCharacteristics", o.dll_characteristics, 0);
    out.expect("SizeOfStackReserve", o.size_of_stack_reserve, 0);
    out.expect("SizeOfStackCommit", o.size_of_stack_commit, 0);
    out.expect("SizeOfHeapReserve", o.size_of_heap_reserve, 0);
    out.expect("SizeOfHeapCommit", o.size_of_heap_commit, 0);
    out.expect("LoaderFlags", o.loader_flags, 0);
    out.expect("NumberOfRvaAndSizes", o.number_of_rva_and_sizes, data_directory_count);
    for (uint32_t i = 0; i < data_directory_count; ++i) {
        out.expect("data directory " + std::to_string(i) + " address",
                   o.directories[i].virtual_address, 0);
        out.expect("data directory " + std::to_string(i) + " size", o.directories[i].size, 0);
    }
}

// section-table: names, flags, and where the three file sections lie
void check_section_table(check_context& c, rule_report& out) {
    static constexpr uint32_t flags[section_count] = {
        pe::code_section_flags, pe::reloc_section_flags, pe::code_section_flags,
        pe::bss_section_flags};
    for (uint32_t i = 0; i < section_count; ++i) {
        const section_header& s = c.h.sections[i];
        const std::string name = std::string(pe::section_names[i]);
        if (std::memcmp(s.name, pe::section_names[i], sizeof s.name) != 0)
            out.fail("section " + std::to_string(i) + " is named \"" +
                     printable(std::string(s.name, strnlen(s.name, sizeof s.name))) +
                     "\", not \"" + name + "\"");
        out.expect(name + " Characteristics", s.characteristics, flags[i]);
        out.expect(name + " PointerToRelocations", s.pointer_to_relocations, 0);
        out.expect(name + " PointerToLinenumbers", s.pointer_to_linenumbers, 0);
        out.expect(name + " NumberOfRelocations", s.number_of_relocations, 0);
        out.expect(name + " NumberOfLinenumbers", s.number_of_linenumbers, 0);
    }
    struct file_section {
        section_index index;
        uint64_t address, size;
        const char* address_rule;
        const char* size_rule;
    };
    const file_section file_sections[] = {
        {setup_section, sector_size, c.reloc_address - sector_size, "0x200",
         "setup_sector_count x 512 - 0x20"},
        {reloc_section, c.reloc_address, reloc_section_size,
         "(setup_sector_count + 1) x 512 - 0x20", "0x20"},
        {text_section, c.setup_total, c.pm_size, "(setup_sector_count + 1) x 512",
         "image_paragraphs x 16"},
    };
    for (const file_section& fs : file_sections) {
        const section_header& s = c.h.sections[fs.index];
        const std::string name = pe::section_names[fs.index];
        if (s.virtual_address != fs.address)
            out.fail(name + " VirtualAddress " + hex(s.virtual_address) + " differs from " +
                     fs.address_rule + " = " + hex(fs.address));
        if (s.pointer_to_raw_data != s.virtual_address)
            out.fail(name + " PointerToRawData " + hex(s.pointer_to_raw_data) +
                     " differs from its VirtualAddress " + hex(s.virtual_address));
        if (s.virtual_size != fs.size)
            out.fail(name + " VirtualSize " + hex(s.virtual_size) + " differs from " +
                     fs.size_rule + " = " + hex(fs.size));
        if (s.size_of_raw_data != s.virtual_size)
            out.fail(name + " SizeOfRawData " + hex(s.size_of_raw_data) +
                     " differs from its VirtualSize " + hex(s.virtual_size));
    }
    out.expect(".bss SizeOfRawData", c.h.sections[bss_section].size_of_raw_data, 0);
    out.expect(".bss PointerToRawData", c.h.sections[bss_section].pointer_to_raw_data, 0);
}

// boot-header: the constant fields, and the payload's fixed place
void check_boot_header(check_context& c, rule_report& out) {
    for (const header_constant& k : header_constants)
        out.expect(k.name, get_le(c.f, k.offset, k.width), k.value);
    out.expect("compressed_offset", c.compressed_offset, compressed_kernel_offset);
}

// image-size: the loaded image is as large as the boot_header says
void check_image_size(check_context& c, rule_report& out) {
    if (c.h.optional.size_of_image != c.init_area_size)
        out.fail("SizeOfImage " + hex(c.h.optional.size_of_image) +
                 " differs from init_area_size " + hex(c.init_area_size));
}

// bss-address: .bss starts where the file ends
void check_bss_address(check_context& c, rule_report& out) {
    const section_header& bss = c.h.sections[bss_section];
    if (bss.virtual_address != c.length)
        out.fail(".bss VirtualAddress " + hex(bss.virtual_address) +
                 " differs from the file length " + hex(c.length));
}

// bss-size: .bss fills the rest of the loaded image
void check_bss_size(check_context& c, rule_report& out) {
    const section_header& bss = c.h.sections[bss_section];
    const uint64_t size_of_image = c.h.optional.size_of_image;
    if (size_of_image < c.length)
        out.fail("SizeOfImage " + hex(size_of_image) + " is below the file length " +
                 hex(c.length) + ", which leaves no room for .bss");
    else if (bss.virtual_size != size_of_image - c.length)
        out.fail(".bss VirtualSize " + hex(bss.virtual_size) +
                 " differs from SizeOfImage - file length = " + hex(size_of_image - c.length));
}

// uninitialized-size
void check_uninitialized_size(check_context& c, rule_report& out) {
    const section_header& bss = c.h.sections[bss_section];
    if (c.h.optional.size_of_uninitialized_data != bss.virtual_size)
        out.fail("SizeOfUninitializedData " + hex(c.h.optional.size_of_uninitialized_data) +
                 " differs from .bss VirtualSize " + hex(bss.virtual_size));
}

// code-size: everything behind the first sector counts as code
void check_code_size(check_context& c, rule_report& out) {
    if (c.h.optional.size_of_code != c.length - sector_size)
        out.fail("SizeOfCode " + hex(c.h.optional.size_of_code) +
                 " differs from file length - 0x200 = " + hex(c.length - sector_size));
}

// entry-point: the firmware enters the protected-mode image at its UEFI entry
void check_entry_point(check_context& c, rule_report& out) {
    const uint64_t entry = c.h.optional.address_of_entry_point;
    if (entry != c.setup_total + uefi_entry_offset)
        out.fail("AddressOfEntryPoint " + hex(entry) +
                 " differs from (setup_sector_count + 1) x 512 + 0x210 = " +
                 hex(c.setup_total + uefi_entry_offset));
}

// section-alignment: the firmware aligns the image as a boot loader would
void check_section_alignment(check_context& c, rule_report& out) {
    const uint64_t load_alignment = get_field(c.f, hf_load_alignment);
    if (c.h.optional.section_alignment != load_alignment)
        out.fail("SectionAlignment " + hex(c.h.optional.section_alignment) +
                 " differs from load_alignment " + hex(load_alignment));
}

// load-alignment: load_alignment and min_alignment_log2 agree
void check_load_alignment(check_context& c, rule_report& out) {
    const uint64_t load_alignment = get_field(c.f, hf_load_alignment);
    const uint64_t log2 = get_field(c.f, hf_min_alignment_log2);
    if (log2 >= 32)
        out.fail("min_alignment_log2 " + std::to_string(log2) +
                 " is too large for the 32-bit load_alignment");
    else if (load_alignment != uint64_t(1) << log2)
        out.fail("load_alignment " + hex(load_alignment) +
                 " differs from 2 to the power min_alignment_log2 (" + std::to_string(log2) +
                 ") = " + hex(uint64_t(1) << log2));
}

// version-text: a NUL-terminated printable text among the setup code
// and data, in front of the .reloc block
void check_version_text(check_context& c, rule_report& out) {
    const byte_span f = c.f;
    const uint64_t reloc_address = c.reloc_address;
    const uint64_t version_text = get_field(f, hf_version_text_offset) + 0x200;
    if (version_text < boot_header_end || version_text >= reloc_address) {
        out.fail("version_text_offset + 0x200 = " + hex(version_text) +
                 " lies outside the setup code and data (" + hex(boot_header_end) + "-" +
                 hex(reloc_address) + ")");
        return;
    }
    uint64_t end = version_text;
    while (end < reloc_address && f[end] >= 0x20 && f[end] < 0x7F)
        ++end;
    if (end == reloc_address || f[end] != 0)
        out.fail("the text at " + hex(version_text) +
                 " is not printable ASCII up to a NUL (byte " +
                 hex(end < reloc_address ? f[end] : 0) + " at " + hex(end) + ")");
    else if (end == version_text)
        out.fail("the text at " + hex(version_text) + " is empty");
    else if (f[version_text - 1] >= 0x20 && f[version_text - 1] < 0x7F)
        out.fail("version_text_offset + 0x200 = " + hex(version_text) +
                 " does not point at the start of the text: the byte in "
                 "front of it, " + hex(f[version_text - 1]) + ", is printable too");
}

// setup-signature: the setup code refuses to run unless it finds the
// signature, the last word of its data; the setup sectors end right
// behind that data with the .reloc block, so the signature ends in the
// 0x200 bytes in front of the block
void check_setup_signature(check_context& c, rule_report& out) {
    const uint64_t reloc_address = c.reloc_address;
    if (reloc_address < boot_header_end + 4)
        return;
    const uint64_t from = std::max<uint64_t>(
        boot_header_end, reloc_address - std::min<uint64_t>(reloc_address, sector_size + 3));
    bool found = false;
    for (uint64_t i = from; i + 4 <= reloc_address && !found; ++i)
        found = get_le(c.f, i, 4) == setup_signature_value;
    if (!found)
        out.fail("no setup_signature " + hex(setup_signature_value) +
                 " ends in the 0x200 bytes in front of the .reloc block (" + hex(from) + "-" +
                 hex(reloc_address) + "): the setup code would refuse to run");
}

// heap-end: the setup code's zero-filled data ends at heap_end_offset
// and its stack lies 0x200 above; both must clear the loaded setup
// sectors and stay inside the 64 KiB segment
void check_heap_end(check_context& c, rule_report& out) {
    const uint64_t heap_end = get_field(c.f, hf_heap_end_offset);
    if (heap_end < c.setup_total)
        out.fail("heap_end_offset " + hex(heap_end) +
                 " lies inside the setup sectors, which end at " + hex(c.setup_total) +
                 ": the setup code's data and stack would overwrite its own code");
    else if (heap_end > 0x10000 - 0x200)
        out.fail("heap_end_offset " + hex(heap_end) +
                 " leaves no 0x200 bytes of stack below the end of the 64 KiB setup "
                 "segment");
}

// reloc-block: one empty block fills the .reloc section, zeros behind it
void check_reloc_block(check_context& c, rule_report& out) {
    if (!c.reloc_block) {
        out.fail("setup_sector_count " + std::to_string(c.sectors) +
                 " leaves no room for the .reloc block");
        return;
    }
    out.expect(".reloc block size", c.reloc_block->block_size, reloc_block_size);
    out.expect(".reloc entry", c.reloc_block->entry, 0);
    for (uint64_t i = c.reloc_address + reloc_block_size; i < c.setup_total; ++i) {
        if (c.f[i] != 0) {
            out.fail("byte " + hex(c.f[i]) + " at " + hex(i) +
                     " after the .reloc block (must be zero)");
            break;
        }
    }
}

// reloc-page: the block names the page just past itself (a missing block
// is reloc-block's failure)
void check_reloc_page(check_context& c, rule_report& out) {
    if (!c.reloc_block)
        return;
    const uint64_t past_block = c.reloc_address + reloc_block_size;
    if (c.reloc_block->page_address != past_block)
        out.fail(".reloc page address " + hex(c.reloc_block->page_address) +
                 " differs from the address just past the block, " + hex(past_block));
}

// payload-bounds: compressed_kernel lies inside the protected-mode image,
// in front of image_checksum. When it does, the member is inflated here,
// once, into c.payload for the payload rules that follow.
void check_payload_bounds(check_context& c, rule_report& out) {
    const uint64_t room = c.pm_size >= image_checksum_size ? c.pm_size - image_checksum_size : 0;
    if (c.compressed_offset >= room || c.compressed_length > room - c.compressed_offset) {
        out.fail("compressed_kernel (" + hex(c.compressed_length) + " bytes at " +
                 hex(c.compressed_offset) +
                 ") does not lie inside the protected-mode image's " + hex(room) +
                 " bytes before image_checksum");
        return;
    }
    payload_facts& p = c.payload.emplace();
    p.start = c.setup_total + c.compressed_offset;
    // The kernel is inflated from the output address up towards the
    // moved copy of the protected-mode image. That copy ends at
    // init_area_size at the latest and is at least the image's own
    // length long, so its code behind the payload starts at code_bound
    // or below: neither the inflated kernel nor a segment move may
    // reach there.
    const uint64_t moved_bound = c.init_area_size > c.pm_size ? c.init_area_size - c.pm_size : 0;
    p.code_bound = moved_bound + c.compressed_offset + c.compressed_length;
    p.gzip = measure_gzip_member(c.f.subspan(p.start, room - c.compressed_offset), p.code_bound,
                                 &p.kernel);
}

// payload-header: the decompressor skips the file name and nothing else
void check_payload_header(check_context& c, rule_report& out) {
    if (!c.payload)
        return;
    const uint8_t flags = c.payload->gzip.flags;
    if (flags & (gzip_fextra | gzip_fcomment | gzip_fhcrc))
        out.fail("gzip member at " + hex(c.payload->start) + " sets FLG " + hex(flags) +
                 ": the decompressor skips only FNAME and would inflate "
                 "the FEXTRA, FCOMMENT or FHCRC bytes");
}

// payload-size: the inflated kernel stays below the moved image's code
void check_payload_size(check_context& c, rule_report& out) {
    if (!c.payload || !c.payload->gzip.over_limit)
        return;
    out.fail("gzip member at " + hex(c.payload->start) + " " + c.payload->gzip.error +
             ": inflated at the output address it would reach the "
             "moved image's code (init_area_size - image_paragraphs x 16 + "
             "compressed_offset + compressed_length = " +
             hex(c.payload->code_bound) + ")");
}

// kernel: the inflated kernel is one the decompressor can load
void check_payload_kernel(check_context& c, rule_report& out) {
    if (!c.payload || !c.payload->gzip.ok)
        return;
    const tovak::kernel_elf::kernel_check k =
        tovak::kernel_elf::check_kernel(c.payload->kernel, c.init_area_size, c.payload->code_bound);
    if (!k.ok)
        out.fail("the kernel inflated from the payload is refused: " + k.error);
}

// payload-length: the member is sound and exactly compressed_length long
// (one that inflates too far is payload-size's failure)
void check_payload_length(check_context& c, rule_report& out) {
    if (!c.payload || c.payload->gzip.over_limit)
        return;
    const gzip_member_info& g = c.payload->gzip;
    if (!g.ok)
        out.fail("gzip member at " + hex(c.payload->start) + ": " + g.error);
    else if (g.length != c.compressed_length)
        out.fail("gzip member at " + hex(c.payload->start) + " is " + hex(g.length) +
                 " bytes long, compressed_length is " + hex(c.compressed_length));
}

// payload-trailer: the trailer describes the data inflated
void check_payload_trailer(check_context& c, rule_report& out) {
    if (!c.payload || !c.payload->gzip.ok)
        return;
    const gzip_member_info& g = c.payload->gzip;
    if (g.stored_crc != g.data_crc)
        out.fail("gzip trailer CRC32 " + hex(g.stored_crc) +
                 " differs from the CRC-32 of the inflated data " + hex(g.data_crc));
    if (g.stored_size != uint32_t(g.data_size))
        out.fail("gzip trailer ISIZE " + hex(g.stored_size) + " differs from the inflated size " +
                 hex(g.data_size));
}

struct check_rule {
    const char* name;
    void (*run)(check_context&, rule_report&);
};

// The rules in the order in which they report.
constexpr check_rule check_rules[] = {
    {"file-length", check_file_length},
    {"checksum", check_checksum},
    {"first-sector", check_first_sector},
    {"coff-header", check_coff_header},
    {"optional-header", check_optional_header},
    {"section-table", check_section_table},
    {"boot-header", check_boot_header},
    {"image-size", check_image_size},
    {"bss-address", check_bss_address},
    {"bss-size", check_bss_size},
    {"uninitialized-size", check_uninitialized_size},
    {"code-size", check_code_size},
    {"entry-point", check_entry_point},
    {"section-alignment", check_section_alignment},
    {"load-alignment", check_load_alignment},
    {"version-text", check_version_text},
    {"setup-signature", check_setup_signature},
    {"heap-end", check_heap_end},
    {"reloc-block", check_reloc_block},
    {"reloc-page", check_reloc_page},
    {"payload-bounds", check_payload_bounds}, // fills c.payload for the rules below
    {"payload-header", check_payload_header},
    {"payload-size", check_payload_size},
    {"kernel", check_payload_kernel},
    {"payload-length", check_payload_length},
    {"payload-trailer", check_payload_trailer},
};

constexpr auto rule_names = [] {
    std::array<const char*, std::size(check_rules)> names{};
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = check_rules[i].name;
    return names;
}();

// The one line for an image that breaks no rule.
std::string consistent_summary(const check_context& c) {
    const gzip_member_info& g = c.payload->gzip;
    return "boot image consistent: " + hex(c.length) + " bytes, " + std::to_string(c.sectors) +
           " setup sectors, protected-mode image " + hex(c.pm_size) + " bytes, compressed kernel " +
           hex(c.compressed_length) + " bytes at " + hex(c.compressed_offset) + " inflating to " +
           hex(g.data_size) + ", image_checksum " + hex(get_le(c.f, c.length - 4, 4));
}

} // namespace

std::span<const char* const> check_rule_names() { return rule_names; }

check_report check_image(byte_span f) {
    check_report report;
    std::optional<check_context> c = open_image(f, report.error);
    if (!c)
        return report;
    report.readable = true;
    for (const check_rule& rule : check_rules) {
        rule_report out(rule.name, report.failures);
        rule.run(*c, out);
    }
    // No failure means the payload was found and inflated.
    if (report.failures.empty() && c->payload && c->payload->gzip.ok)
        report.summary = consistent_summary(*c);
    return report;
}

} // namespace tovak::image
