/*
 * Builds repeatable synthetic inputs for the boot image assembler and joins them into a finished
 * image. A setup binary and a protected-mode image are each produced together with the layout
 * numbers that describe them, and build passes the four pieces to assemble_image. The
 * protected-mode side is layered: an ELF kernel goes into a gzip member, and the member goes
 * between entry code and trailing code. Filler comes from a seeded generator and no mutable state
 * is shared, so equal arguments give equal bytes in whatever order the functions are called.
 */
#include "image_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tovak/boot_params.h"

namespace image_fixture {

namespace {

// Rounds up to a multiple of unit, which must not be zero: round_up(0x12C00, 4096) is 0x13000, and
// a value that is already a multiple stays as it is.
uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// 66 bytes with the closing NUL, so from 0x40 it ends at 0x81, right before the 0x82 that
// make_setup_bin stores at 0x3C.
constexpr char message[] =
    "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";

} // namespace

// Width may be at most 8, since byte i is shifted by 8 * i bits into a 64-bit result. The bytes 78
// 56 read with width 2 give 0x5678.
uint64_t read_le(const bytes& data, uint64_t offset, unsigned width) {
    if (offset + width > data.size())
        throw std::out_of_range("read_le past the end");
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t(data[offset + i]) << (8 * i);
    return v;
}

// Bits of value above the given width are dropped: 0x12345 with width 2 stores 45 23.
void write_le(bytes& data, uint64_t offset, unsigned width, uint64_t value) {
    if (offset + width > data.size())
        throw std::out_of_range("write_le past the end");
    for (unsigned i = 0; i < width; ++i)
        data[offset + i] = uint8_t(value >> (8 * i));
}

uint32_t zlib_crc32(const uint8_t* data, size_t count) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (count > 0) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so large buffers go
        // through in pieces of at most 1 GiB with the CRC carried along.
        const uInt take = uInt(std::min<size_t>(count, 1u << 30));
        crc = ::crc32(crc, data, take);
        data += take;
        count -= take;
    }
    return uint32_t(crc);
}

// Needs an image of at least four bytes. The old checksum word stays out of the CRC, so the result
// depends only on the bytes before it and resealing twice changes nothing.
void reseal(bytes& image) {
    const size_t body = image.size() - 4;
    write_le(image, body, 4, uint32_t(~zlib_crc32(image.data(), body)));
}

bytes pseudo_random(size_t count, uint32_t seed) {
    bytes out(count);
    // The added 1 gives seed 0 a nonzero start. Xorshift maps zero to zero, so a zero state would
    // fill the whole buffer with zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 7);
    }
    return out;
}

// ------------------------------------------------------------------ setup

bytes make_setup_bin(const setup_shape& shape) {
    // The shape must keep its order: version_text above 0x268, and the version with its NUL ending
    // no later than setup_signature. Later writes lie over earlier ones, and the parts left
    // untouched remain zero.
    bytes bin(shape.setup_signature + 4, 0);
    bin[0] = 'M';
    bin[1] = 'Z';
    // Stand-in for the boot-sector stub: 45 bytes of code ending at 0x02E.
    for (uint32_t i = 2; i <= 0x2E; ++i)
        bin[i] = uint8_t(0xB0 + i);
    write_le(bin, 0x3C, 4, 0x82);
    std::memcpy(bin.data() + 0x40, message, sizeof message);
    // These two bytes sit directly in front of the header, whose copy starts at 0x1F1 and leaves
    // them alone.
    bin[0x1EF] = 0xFF;
    bin[0x1F0] = 0xFF;

    // Value-initialised, so a field that is not assigned below reaches the binary as zero.
    tovak::boot_header h{};
    h.root_read_only = 1;
    h.video_mode_request = 0xFFFF;
    h.boot_signature = 0xAA55;
    // Stored as EB 66 at 0x200, a short jump. Its displacement counts from 0x202, so it lands on
    // 0x268, where the code bytes begin.
    h.entry_jump = 0x66EB;
    std::memcpy(&h.header_magic, "HdrS", 4);
    h.protocol_version = 0x020D;
    h.legacy_load_segment = 0x1000;
    h.load_flags = 0x01;
    h.setup_move_limit = 0x8000;
    h.entry32_address = 0x100000;
    // The field has 16 bits, so setup_memory_end must stay below 0x10000 to survive the cast.
    h.heap_end_offset = uint16_t(shape.setup_memory_end);
    h.initrd_address_limit = 0x7FFFFFFF;
    h.load_alignment = 0x200000;
    h.relocatable = 1;
    // 2^21 is 0x200000, the same value as load_alignment; change the two together.
    h.min_alignment_log2 = 21;
    h.extended_load_flags = 0x000F;
    h.command_line_max = 2047;
    h.preferred_address = 0x1000000;
    h.firmware_handover_offset = 0x190;
    std::memcpy(bin.data() + 0x1F1, &h, sizeof h);

    // Code from 0x268 up to the version text, data after it.
    const bytes code = pseudo_random(shape.version_text - 0x268, 0x5e70);
    std::copy(code.begin(), code.end(), bin.begin() + 0x268);
    // The version text follows data that ends in a NUL, as in the setup link.
    bin[shape.version_text - 1] = 0;
    std::memcpy(bin.data() + shape.version_text, shape.version.c_str(), shape.version.size() + 1);
    const uint32_t data_start = shape.version_text + uint32_t(shape.version.size()) + 1;
    // Filler runs through the letters A to Z and contains no zero byte, up to the signature that
    // takes the last four bytes.
    for (uint32_t i = data_start; i < shape.setup_signature; ++i)
        bin[i] = uint8_t(0x41 + i % 26);
    write_le(bin, shape.setup_signature, 4, 0x5A5AAA55);
    return bin;
}

// Taken from the same shape as the binary, so offsets and contents agree. The values are matched
// by position and must follow the member order of setup_layout.
tovak::image::setup_layout setup_layout_of(const setup_shape& shape) {
    return {shape.version_text, shape.setup_signature, shape.setup_memory_end};
}

std::string setup_layout_text(const tovak::image::setup_layout& l) {
    using tovak::image::layout_line;
    return layout_line("version_text", l.version_text) +
           layout_line("setup_signature", l.setup_signature) +
           layout_line("setup_memory_end", l.setup_memory_end);
}

// ------------------------------------------------------------------- gzip

bytes raw_deflate(const bytes& data, int level) {
    z_stream s{};
    // Negative window bits ask zlib for raw DEFLATE without its own header and trailer, because
    // gzip_member adds the gzip ones.
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Room for the worst case lets a single Z_FINISH call complete the stream; anything but
    // Z_STREAM_END is therefore an error.
    bytes out(deflateBound(&s, uLong(data.size())));
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// 65535 is the largest length the 16-bit LEN field holds. For 70000 bytes the first block carries
// 65535 and the last 4465 (0x1171), with header 01 71 11 8E EE. The do loop runs once even for
// empty data, as a stream needs a final block.
bytes stored_deflate(const bytes& data) {
    bytes out;
    size_t pos = 0;
    do {
        const size_t take = std::min<size_t>(data.size() - pos, 65535);
        const bool last = pos + take == data.size();
        out.push_back(last ? 0x01 : 0x00); // BFINAL, BTYPE 00, padding to the byte
        out.push_back(uint8_t(take));
        out.push_back(uint8_t(take >> 8));
        out.push_back(uint8_t(~take));
        out.push_back(uint8_t(~take >> 8));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(pos),
                   data.begin() + std::ptrdiff_t(pos + take));
        pos += take;
    } while (pos < data.size());
    return out;
}

// The optional fields must come in the order FEXTRA, FNAME, FCOMMENT, FHCRC that gzip lays down.
// The deflate bytes are not compared with data, from which the trailer is computed, so the caller
// has to pass a matching pair.
bytes gzip_member(const bytes& data, const bytes& deflate, uint8_t flags, const std::string& name) {
    bytes m = {0x1F, 0x8B, 0x08, flags, 0x12, 0x34, 0x56, 0x78, 0x02, 0x03};
    if (flags & 0x04) { // FEXTRA: one 6-byte subfield
        // XLEN is 8 and covers a two-byte ID, a two-byte length of 4 and four data bytes.
        const uint8_t extra[] = {8, 0, 'T', 'v', 4, 0, 1, 2, 3, 4};
        m.insert(m.end(), std::begin(extra), std::end(extra));
    }
    if (flags & 0x08)
        m.insert(m.end(), name.c_str(), name.c_str() + name.size() + 1);
    if (flags & 0x10) {
        const char comment[] = "built for a test";
        m.insert(m.end(), comment, comment + sizeof comment);
    }
    if (flags & 0x02) {
        // FHCRC is the low half of the CRC over all header bytes so far, so it has to be added
        // after the other fields.
        const uint32_t crc = zlib_crc32(m.data(), m.size());
        m.push_back(uint8_t(crc));
        m.push_back(uint8_t(crc >> 8));
    }
    m.insert(m.end(), deflate.begin(), deflate.end());
    const uint32_t crc = zlib_crc32(data.data(), data.size());
    for (unsigned i = 0; i < 4; ++i)
        m.push_back(uint8_t(crc >> (8 * i)));
    for (unsigned i = 0; i < 4; ++i)
        m.push_back(uint8_t(uint32_t(data.size()) >> (8 * i)));
    return m;
}

// Tries block counts until the data left over needs exactly that many blocks. For 0x6533CA that is
// 102 blocks around 0x6531BA data bytes. Some lengths cannot be reached: 65559 to 65563 are too
// long for one block and too short for two, so the loop runs on until it throws.
bytes gzip_member_of_length(uint64_t length) {
    // 10 header bytes, 5 bytes per stored block, 8 trailer bytes.
    for (uint64_t blocks = 1;; ++blocks) {
        if (18 + 5 * blocks > length)
            throw std::invalid_argument("member length too small");
        const uint64_t data_size = length - 18 - 5 * blocks;
        if (data_size <= blocks * 65535 && (blocks == 1 || data_size > (blocks - 1) * 65535)) {
            // A kernel: one PT_LOAD of everything after the headers.
            bytes data = pseudo_random(data_size, uint32_t(length));
            // 120 bytes are the ELF header (64) plus one program header (56); shorter data stays
            // purely pseudo-random.
            if (data_size >= 120) {
                const bytes header = kernel_elf({{1, 120, 0x1000000, data_size - 120, data_size - 120}});
                std::copy(header.begin(), header.begin() + 120, data.begin());
            }
            bytes m = gzip_member(data, stored_deflate(data));
            if (m.size() != length)
                throw std::logic_error("stored member of the wrong length");
            return m;
        }
    }
}

// ------------------------------------------------------------------ kernel

bytes kernel_elf(const std::vector<kernel_segment>& segments, uint64_t entry, uint64_t file_size) {
    // The file grows to the largest of the requested size, the headers and the furthest segment
    // end. The headers are written over the pattern, so fields that must be zero are stored
    // explicitly.
    uint64_t size = std::max<uint64_t>(file_size, 64 + 56 * segments.size());
    for (const kernel_segment& k : segments)
        size = std::max(size, k.offset + k.filesz);
    bytes elf = pseudo_random(size, 0xE1F);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(elf.data(), ident, sizeof ident);
    write_le(elf, 0x10, 2, 2);      // e_type: ET_EXEC
    write_le(elf, 0x12, 2, 62);     // e_machine: x86-64
    write_le(elf, 0x14, 4, 1);      // e_version
    write_le(elf, 0x18, 8, entry);  // e_entry
    write_le(elf, 0x20, 8, 64);     // e_phoff
    write_le(elf, 0x28, 8, 0);      // e_shoff
    write_le(elf, 0x30, 4, 0);      // e_flags
    write_le(elf, 0x34, 2, 64);     // e_ehsize
    write_le(elf, 0x36, 2, 56);     // e_phentsize
    write_le(elf, 0x38, 2, segments.size());
    write_le(elf, 0x3A, 6, 0);      // no section headers
    for (size_t i = 0; i < segments.size(); ++i) {
        const kernel_segment& k = segments[i];
        const uint64_t at = 64 + 56 * i;
        write_le(elf, at + 0x00, 4, k.type);
        write_le(elf, at + 0x04, 4, 5); // p_flags: read, execute
        write_le(elf, at + 0x08, 8, k.offset);
        write_le(elf, at + 0x10, 8, k.paddr); // p_vaddr
        write_le(elf, at + 0x18, 8, k.paddr);
        write_le(elf, at + 0x20, 8, k.filesz);
        write_le(elf, at + 0x28, 8, k.memsz);
        write_le(elf, at + 0x30, 8, 0x1000); // p_align
    }
    return elf;
}

// File bytes end at 0x2C00. The second segment fills 0x400 bytes from the file and claims 0x2000
// in memory, up to 0x1006000.
bytes sound_kernel() {
    return kernel_elf({{1, 0x1000, 0x1000000, 0x1800, 0x1800}, {1, 0x2800, 0x1004000, 0x400, 0x2000}});
}

// --------------------------------------------------------- protected mode

pm_fixture make_pm_sized(const bytes& member, uint64_t image_size, uint64_t memory_size,
                         uint64_t moved_image_offset, uint64_t kernel_image_size,
                         uint64_t kernel_memory_size) {
    const uint64_t payload_end = 0x3B4 + member.size();
    // Also keeps the code length computed below from wrapping around: two zero bytes follow the
    // member and four more are held for the checksum.
    if (image_size % 16 || payload_end + 2 + 4 > image_size)
        throw std::invalid_argument("protected-mode image too small for its member");
    pm_fixture pm;
    pm.bin.assign(image_size, 0);
    // Entry code in front of the payload, code and data after it.
    const bytes entries = pseudo_random(0x3B4, 0xE7);
    std::copy(entries.begin(), entries.end(), pm.bin.begin());
    std::copy(member.begin(), member.end(), pm.bin.begin() + 0x3B4);
    const bytes code = pseudo_random(image_size - (payload_end + 2) - 4, 0xC0DE);
    std::copy(code.begin(), code.end(), pm.bin.begin() + std::ptrdiff_t(payload_end + 2));
    pm.layout.compressed_offset = 0x3B4;
    pm.layout.compressed_length = member.size();
    pm.layout.image_size = image_size;
    pm.layout.memory_size = memory_size;
    pm.layout.moved_image_offset = moved_image_offset;
    pm.layout.init_area_size = moved_image_offset + memory_size;
    pm.layout.kernel_image_size = kernel_image_size;
    pm.layout.kernel_memory_size = kernel_memory_size;
    return pm;
}

pm_fixture make_pm(const bytes& member, uint64_t tail) {
    const uint64_t image_size = round_up(0x3B4 + member.size() + 2 + tail + 4, 16);
    // Zero area (heap 0x8000, stack 0x4000, globals 0x60) from the next
    // 64-byte boundary, then six page-table pages from a 4 KiB boundary.
    const uint64_t memory_size = round_up(round_up(image_size, 64) + 0xC060, 4096) + 0x6000;
    // The last four bytes of a gzip member are ISIZE, so the kernel size is known without
    // inflating. For sound_kernel it is 0x2C00, which gives a moved offset of 0x13000.
    const uint64_t inflated = read_le(member, member.size() - 4, 4);
    const uint64_t moved = round_up(inflated + 0x10000, 4096);
    return make_pm_sized(member, image_size, memory_size, moved, inflated,
                         round_up(inflated, 4096));
}

// ----------------------------------------------------------------- inputs

image_inputs small_inputs() {
    setup_shape shape;
    // The binary ends at 0xFF4, just inside eight 512-byte sectors.
    shape.version_text = 0x0E00;
    shape.setup_signature = 0x0FF0;
    shape.setup_memory_end = 0x1800;
    const bytes kernel = sound_kernel();
    const bytes member = gzip_member(kernel, raw_deflate(kernel), 0x08);
    return {make_setup_bin(shape), setup_layout_of(shape), make_pm(member, 0x500)};
}

// The setup binary of 0x368C bytes takes 28 sectors, or 0x3800, and with the 0x65CDB0 image makes
// 0x6605B0. The kernel sizes are stated outright and do not come from the member's ISIZE as in
// make_pm.
image_inputs reference_inputs() {
    const setup_shape shape; // the reference build's setup offsets
    const bytes member = gzip_member_of_length(0x6533CA);
    return {make_setup_bin(shape), setup_layout_of(shape),
            make_pm_sized(member, 0x65CDB0, 0x1435000 - 0xDC6000, 0xDC6000, 0x1407870,
                          0x152E000)};
}

bytes build(const image_inputs& in) {
    const auto result = tovak::image::assemble_image(in.setup_bin, in.setup, in.pm.bin, in.pm.layout);
    // Only the first error goes into the exception text.
    if (!result.errors.empty())
        throw std::runtime_error("assembly refused: " + result.errors.front());
    return result.image;
}

} // namespace image_fixture
