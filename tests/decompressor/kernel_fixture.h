// Test fixtures for the kernel extraction: gzip members built at test time
// (deflate from the system zlib, loaded with dlopen so that its symbols
// never mix with the decompressor's own inflate), small ELF64 kernel images,
// and a rig that lays out a boot the way the moved image does: record,
// heap, output area with the compressed member inside it, text screens and
// a UART on the fake machine.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.h"
#include "decompress_kernel.h"
#include "tovak/elf64.h"
#include "fake_hw.h"
#include "tovak/boot_params.h"
#include "zlib.h"

namespace fixture {

using bytes = std::vector<uint8_t>;

// ------------------------------------------------------------- deflate

// The system zlib's compressor, kept in its own link scope.
class system_zlib {
public:
    static const system_zlib& get() {
        static const system_zlib lib;
        return lib;
    }

    // Raw DEFLATE data (no zlib or gzip wrapper). With a dictionary the
    // data may refer back into it, which an inflate without that history
    // must reject.
    bytes raw_deflate(const bytes& data, int level = 6, const bytes& dictionary = {}) const {
        z_stream s{};
        if (deflate_init2_(&s, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                           int(sizeof s)) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        if (!dictionary.empty() &&
            deflate_set_dictionary_(&s, dictionary.data(), uInt(dictionary.size())) != Z_OK)
            throw std::runtime_error("deflateSetDictionary failed");
        bytes out;
        std::vector<uint8_t> chunk(1 << 20);
        size_t pos = 0;
        int ret;
        do {
            const size_t take = std::min<size_t>(data.size() - pos, 1 << 30);
            s.next_in = const_cast<Bytef*>(data.data() + pos);
            s.avail_in = uInt(take);
            pos += take;
            const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
            do {
                s.next_out = chunk.data();
                s.avail_out = uInt(chunk.size());
                ret = deflate_(&s, flush);
                out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - s.avail_out));
            } while (s.avail_out == 0);
        } while (ret != Z_STREAM_END);
        deflate_end_(&s);
        return out;
    }

    uint32_t crc(const bytes& data) const {
        return uint32_t(crc32_(0, data.data(), uInt(data.size())));
    }

private:
    system_zlib() {
        handle_ = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error("the system zlib (libz.so.1) is not installed");
        deflate_init2_ = sym<decltype(deflate_init2_)>("deflateInit2_");
        deflate_ = sym<decltype(deflate_)>("deflate");
        deflate_end_ = sym<decltype(deflate_end_)>("deflateEnd");
        deflate_set_dictionary_ = sym<decltype(deflate_set_dictionary_)>("deflateSetDictionary");
        crc32_ = sym<decltype(crc32_)>("crc32");
    }
    template <typename F>
    F sym(const char* name) {
        void* p = dlsym(handle_, name);
        if (p == nullptr) throw std::runtime_error(std::string("libz.so.1 lacks ") + name);
        return reinterpret_cast<F>(p);
    }

    void* handle_;
    int (*deflate_init2_)(z_stream*, int, int, int, int, int, const char*, int);
    int (*deflate_)(z_stream*, int);
    int (*deflate_end_)(z_stream*);
    int (*deflate_set_dictionary_)(z_stream*, const Bytef*, uInt);
    unsigned long (*crc32_)(unsigned long, const Bytef*, uInt);
};

inline constexpr uint8_t flg_fhcrc = 0x02;
inline constexpr uint8_t flg_fextra = 0x04;
inline constexpr uint8_t flg_fname = 0x08;
inline constexpr uint8_t flg_fcomment = 0x10;

struct member_options {
    uint8_t flags = 0;           // FLG; with flg_fname the name below is stored
    std::string name = "tovak";
    int level = 6;
    bytes dictionary;            // deflate against a preset dictionary
};

// One gzip member: 10-byte header, optional stored name, raw DEFLATE data,
// CRC32 and ISIZE.
inline bytes gzip_member(const bytes& data, const member_options& o = {}) {
    const bytes body = system_zlib::get().raw_deflate(data, o.level, o.dictionary);
    bytes m = {0x1F, 0x8B, 0x08, o.flags, 0x12, 0x34, 0x56, 0x78, 0x00, 0x03};
    m.reserve(m.size() + o.name.size() + 1 + body.size() + 8);
    if (o.flags & flg_fname) {
        for (char c : o.name) m.push_back(uint8_t(c));
        m.push_back(0);
    }
    m.insert(m.end(), body.begin(), body.end());
    const uint32_t crc = system_zlib::get().crc(data);
    const uint32_t size = uint32_t(data.size());
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(size >> (8 * i)));
    return m;
}

// Where the DEFLATE data of a member starts (header and stored name).
inline size_t deflate_data_offset(const bytes& member) {
    size_t at = 10;
    if (member[3] & flg_fname)
        while (member[at++] != 0) {}
    return at;
}

// The smallest distance from the output address at which the member can
// lie so that inflating it in place never overwrites input not yet read:
// inflate one input byte at a time and keep the largest lead of the output
// over the input read so far.
inline uint64_t in_place_offset(const bytes& member) {
    const size_t header = deflate_data_offset(member);
    z_stream s{};
    s.zalloc = [](voidpf, uInt n, uInt size) -> voidpf { return std::calloc(n, size); };
    s.zfree = [](voidpf, voidpf p) { std::free(p); };
    if (inflateInit2(&s, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    std::vector<uint8_t> sink(1 << 16);
    int64_t lead = 0;
    uint64_t produced = 0;
    int ret = Z_OK;
    for (size_t i = header; i < member.size() && ret == Z_OK; ++i) {
        s.next_in = const_cast<Bytef*>(&member[i]);
        s.avail_in = 1;
        do {
            s.next_out = sink.data();
            s.avail_out = uInt(sink.size());
            ret = inflate(&s, Z_NO_FLUSH);
            produced += sink.size() - s.avail_out;
        } while (ret == Z_OK && s.avail_out == 0);
        lead = std::max<int64_t>(lead, int64_t(produced) - int64_t(i + 1));
    }
    inflateEnd(&s);
    if (ret != Z_STREAM_END) throw std::runtime_error("in_place_offset: member does not inflate");
    return uint64_t(lead) + 8;
}

// --------------------------------------------------------------- ELF64

struct segment {
    uint32_t type;     // PT_LOAD = 1, PT_NOTE = 4, ...
    uint64_t offset;   // where the bytes lie in the file
    uint64_t paddr;    // where a PT_LOAD belongs (linked at 16 MiB)
    bytes data;        // p_filesz = data.size()
    uint64_t memsz = 0;
};

inline constexpr uint32_t pt_null = 0;
inline constexpr uint32_t pt_load = 1;
inline constexpr uint32_t pt_note = 4;

// An ELF64 x86-64 executable: header, program headers right after it (or
// `phnum_override` headers, the extra ones PT_NULL), segment bytes at their
// offsets.
inline bytes elf_image(const std::vector<segment>& segments, uint64_t entry = 0x1000123,
                       size_t phnum_override = 0) {
    const size_t phnum = std::max(segments.size(), phnum_override);
    size_t size = 64 + 56 * phnum;
    for (const auto& s : segments) size = std::max<size_t>(size, s.offset + s.data.size());
    bytes image(size, 0);
    tovak::elf::file_header h{};
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(h.e_ident, ident, sizeof ident);
    h.e_type = 2;
    h.e_machine = 62;
    h.e_version = 1;
    h.e_entry = entry;
    h.e_phoff = 64;
    h.e_ehsize = 64;
    h.e_phentsize = 56;
    h.e_phnum = uint16_t(phnum);
    std::memcpy(image.data(), &h, sizeof h);
    for (size_t i = 0; i < phnum; ++i) {
        tovak::elf::program_header p{};
        if (i < segments.size()) {
            const auto& s = segments[i];
            p.p_type = s.type;
            p.p_offset = s.offset;
            p.p_vaddr = 0xFFFFFFFF80000000 + s.paddr;
            p.p_paddr = s.paddr;
            p.p_filesz = s.data.size();
            p.p_memsz = std::max<uint64_t>(s.memsz, s.data.size());
        }
        std::memcpy(image.data() + 64 + 56 * i, &p, sizeof p);
    }
    for (const auto& s : segments) std::copy(s.data.begin(), s.data.end(), image.begin() + long(s.offset));
    return image;
}

inline bytes pattern(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng() % 7 + 'a'); // compressible, not trivially
    return b;
}

inline bytes random_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// ------------------------------------------------------------ the boot

// Memory whose every byte outside [0, size) faults: PROT_NONE pages on
// both sides.
class guarded_block {
public:
    explicit guarded_block(size_t size) : size_(size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        inner_ = (size + page - 1) / page * page;
        total_ = inner_ + 2 * page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
        // The usable bytes end exactly at the upper guard page.
        data_ = base_ + page + (inner_ - size);
        if (mprotect(base_ + page, inner_, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect");
    }
    ~guarded_block() { munmap(base_, total_); }
    guarded_block(const guarded_block&) = delete;
    guarded_block& operator=(const guarded_block&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_, inner_, total_;
    uint8_t* base_;
    uint8_t* data_;
};

// Everything that the moved image's zero area holds starts at 0.
inline void clear_zero_area() {
    current_boot_params = nullptr;
    text_buffer = 0;
    crtc_index_port = 0;
    screen_rows = 0;
    screen_cols = 0;
    serial_port_base = 0;
    heap_start = heap_limit = heap_next = 0;
    heap_live_count = 0;
    output_area_size = moved_code_offset = inflated_size = 0;
}

inline constexpr uint64_t default_heap_phys = 0x800000;
inline constexpr uint64_t default_output_phys = 0x1000000;
inline constexpr int screen_width = 80;
inline constexpr int screen_height = 50;

// One boot on the fake machine. The record describes an 80x50 colour text
// screen with the cursor at (0, 0) and asks for a serial console on 0x3F8.
struct boot_rig {
    fake::scope scope;
    fake::uart uart{scope.m.ports, 0x3F8};
    std::unique_ptr<tovak::boot_params> record = std::make_unique<tovak::boot_params>();
    std::string command_line = "earlyprintk=serial";
    bytes colour_screen = bytes(screen_width * screen_height * 2, 0);
    bytes mono_screen = bytes(screen_width * screen_height * 2, 0);
    std::unique_ptr<guarded_block> heap = std::make_unique<guarded_block>(decompressor_heap_size);
    uint64_t heap_phys = default_heap_phys;
    uint64_t output_phys = default_output_phys;
    bytes area;               // the output area, with the member inside it
    uint64_t input_offset = 0;
    // What run_moved_image tells the placement: the area's size (init_area_size)
    // and where the moved code starts; 0 = the end of `area`.
    uint64_t area_size = 0;
    uint64_t code_offset = 0;

    boot_rig() {
        clear_zero_area();
        std::memset(record.get(), 0, sizeof *record);
        auto& si = record->screen_info;
        si.video_mode = 3;
        si.text_columns = screen_width;
        si.text_rows = screen_height;
        set_command_line(command_line);
        for (size_t i = 1; i < colour_screen.size(); i += 2) colour_screen[i] = mono_screen[i] = 0x07;
        scope.m.map(0xB8000, colour_screen.data(), colour_screen.size());
        scope.m.map(0xB0000, mono_screen.data(), mono_screen.size());
    }

    void set_command_line(const std::string& line) {
        command_line = line;
        const auto address = reinterpret_cast<uint64_t>(command_line.c_str());
        record->boot_header.command_line_address = uint32_t(address);
        record->command_line_address_high = uint32_t(address >> 32);
    }

    // Lays out the output area with the member `offset` bytes above the
    // output address (by default as close as in-place inflation allows).
    void place(const bytes& member, uint64_t inflated_size, uint64_t offset = UINT64_MAX) {
        input_offset = offset != UINT64_MAX ? offset : in_place_offset(member);
        area.assign(std::max<uint64_t>(inflated_size, input_offset + member.size()) + 64, 0);
        std::copy(member.begin(), member.end(), area.begin() + long(input_offset));
    }

    // Runs decompress_kernel on the placed member; `input_length` defaults
    // to the member's size.
    uint64_t boot(uint64_t member_size, uint64_t input_length = UINT64_MAX) {
        scope.m.map(heap_phys, heap->data(), heap->size());
        scope.m.map(output_phys, area.data(), area.size());
        output_area_size = area_size != 0 ? area_size : area.size();
        moved_code_offset = code_offset != 0 ? code_offset : area.size();
        return decompress_kernel(reinterpret_cast<uint64_t>(record.get()), heap_phys, output_phys + input_offset,
                                 input_length != UINT64_MAX ? input_length : member_size, output_phys,
                                 area.size(), area.size());
    }

    uint64_t boot_member(const bytes& member, uint64_t inflated_size) {
        place(member, inflated_size);
        return boot(member.size());
    }

    std::string serial() const { return uart.text(); }

    // Characters of the first `rows` screen rows, each up to its first
    // never-written cell.
    static std::vector<std::string> lines(const bytes& screen, int rows, int cols = screen_width) {
        std::vector<std::string> out;
        for (int r = 0; r < rows; ++r) {
            std::string line;
            for (int c = 0; c < cols && screen[2 * (r * cols + c)] != 0; ++c)
                line.push_back(char(screen[2 * (r * cols + c)]));
            out.push_back(line);
        }
        return out;
    }
};

// What a screen shows for console text that neither wraps nor scrolls:
// its lines, split at "\n".
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == '\n')
            out.emplace_back();
        else if (c != '\r')
            out.back().push_back(c);
    }
    return out;
}

// The serial form of console text: "\n" goes out as "\r\n".
inline std::string on_serial(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

} // namespace fixture
