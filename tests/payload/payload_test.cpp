// Payload step: which kernels it takes, the gzip member it makes, the move
// offset and whether inflating in place at that offset really works, and
// the check of the linked image.
#include <elf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "payload.h"

namespace {

using namespace tovak::payload;
using bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ fixtures

struct segment {
    uint32_t type;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

// An ELF64 x86-64 executable: header, program headers, then each
// segment's bytes in turn (a counting pattern).
struct elf_spec {
    uint8_t elf_class = ELFCLASS64;
    uint16_t machine = EM_X86_64;
    uint16_t type = ET_EXEC;
    std::vector<segment> segments = {{PT_LOAD, 0x1000000, 0x1800, 0x1800},
                                     {PT_NOTE, 0x1001800, 0x24, 0x24},
                                     {PT_LOAD, 0x1010000, 0x154, 0x4160}};
};

bytes make_elf(const elf_spec& spec) {
    const uint64_t phoff = sizeof(Elf64_Ehdr);
    uint64_t data = phoff + spec.segments.size() * sizeof(Elf64_Phdr);
    bytes out(data);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = spec.elf_class;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = spec.type;
    eh.e_machine = spec.machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = 0x1000000;
    eh.e_phoff = phoff;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = uint16_t(spec.segments.size());
    std::memcpy(out.data(), &eh, sizeof eh);
    for (size_t i = 0; i < spec.segments.size(); ++i) {
        const segment& s = spec.segments[i];
        Elf64_Phdr ph{};
        ph.p_type = s.type;
        ph.p_offset = out.size();
        ph.p_vaddr = ph.p_paddr = s.paddr;
        ph.p_filesz = s.filesz;
        ph.p_memsz = s.memsz;
        std::memcpy(out.data() + phoff + i * sizeof(Elf64_Phdr), &ph, sizeof ph);
        for (uint64_t b = 0; b < s.filesz; ++b) out.push_back(uint8_t(b * 7 + i));
    }
    return out;
}

bytes random_bytes(size_t n, uint64_t seed) {
    bytes out(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x >> 24);
    }
    return out;
}

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Text-like data: words from a small vocabulary in a pseudo-random order.
bytes wordy_bytes(size_t n) {
    static const char* const words[] = {"mov ", "rax, ", "[rbp-8]", "call ", "ret\n", "push ", "lea ",
                                        "0x1000", "jne ", "cmp "};
    const bytes pick = random_bytes(n, 99);
    bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const char* w = words[pick[i % n] % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// Wraps raw DEFLATE data in a gzip member of the plain 10-byte header.
bytes gzip_wrap(const bytes& raw, const bytes& data) {
    bytes m = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    m.insert(m.end(), raw.begin(), raw.end());
    const uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
    const uint32_t size = uint32_t(data.size());
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) m.push_back(uint8_t(size >> (8 * i)));
    return m;
}

// A legal member that needs more room than the formula gives: highly
// compressible data, then `empty_blocks` empty stored blocks that add
// compressed bytes and no output. When the zeros are out, the output leads
// the input by nearly their whole size, while the formula subtracts the
// padding's length from the inflated size.
bytes zeros_then_empty_blocks(const bytes& zeros, size_t empty_blocks) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    bytes raw(deflateBound(&zs, zeros.size()) + 64);
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    zs.next_out = raw.data();
    zs.avail_out = uInt(raw.size());
    EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);  // ends byte-aligned
    raw.resize(zs.total_out);
    deflateEnd(&zs);
    for (size_t i = 0; i < empty_blocks; ++i) raw.insert(raw.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    raw.insert(raw.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});  // the final block, empty too
    return gzip_wrap(raw, zeros);
}

// Inflates `member` the way the moved image does: the member lies `gap`
// bytes above the start of the output in one buffer and the output is
// written over it from the bottom up. True when the result is `expected`.
bool inflates_in_place(const bytes& member, uint64_t gap, const bytes& expected) {
    const uint64_t header = gzip_header_length(member);
    if (header == 0) return false;
    bytes area(std::max<uint64_t>(gap + member.size(), expected.size()) + 16);
    std::memcpy(area.data() + gap, member.data(), member.size());
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    zs.next_in = area.data() + gap + header;
    zs.avail_in = uInt(member.size() - header);
    zs.next_out = area.data();
    // Output is offered only up to the next unread input byte at a time:
    // zlib copies stored blocks with memcpy, which must not overlap (the
    // decompressor's own copy runs forward, where an overlap is harmless).
    // The bytes written and read, and their order, stay the same.
    int rc = Z_OK;
    while (rc == Z_OK && zs.total_out < expected.size()) {
        const int64_t distance = zs.next_in - zs.next_out;
        const uint64_t left = expected.size() - zs.total_out;
        zs.avail_out = uInt(distance > 0 ? std::min<uint64_t>(left, uint64_t(distance)) : left);
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    while (rc == Z_OK) {  // the end of the stream, with no output left
        zs.avail_out = 0;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END && zs.total_out == expected.size() &&
           std::memcmp(area.data(), expected.data(), expected.size()) == 0;
}

bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------- the kernel check

TEST(KernelCheck, AcceptsTheKernelAndSizesIt) {
    const bytes elf = make_elf({});
    const kernel_check k = check_kernel(elf);
    ASSERT_TRUE(k.ok) << k.error;
    EXPECT_EQ(k.image_size, elf.size());
    // Highest p_paddr + p_memsz (0x1010000 + 0x4160) from 16 MiB, 4 KiB up.
    EXPECT_EQ(k.memory_size, 0x15000u);
    EXPECT_EQ(k.placed_end, 0x10154u);
}

struct refusal {
    const char* what;
    std::function<bytes()> make;
    const char* message;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.what; }

class KernelRefusal : public testing::TestWithParam<refusal> {};

TEST_P(KernelRefusal, SaysWhy) {
    const kernel_check k = check_kernel(GetParam().make());
    EXPECT_FALSE(k.ok);
    EXPECT_NE(k.error.find(GetParam().message), std::string::npos) << k.error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelRefusal,
    testing::Values(
        refusal{"text", [] { return bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}; },
                "not an ELF file"},
        refusal{"empty", [] { return bytes{}; }, "not an ELF file"},
        refusal{"elf32", [] { elf_spec s; s.elf_class = ELFCLASS32; return make_elf(s); }, "an ELF32 file"},
        refusal{"first_load_low",
                [] {
                    elf_spec s;
                    s.segments[0].paddr = 0x200000;
                    return make_elf(s);
                },
                "first PT_LOAD has p_paddr 0x200000, not 0x1000000"},
        refusal{"first_load_high",
                [] {
                    elf_spec s;
                    s.segments = {{PT_NOTE, 0x1000000, 0x10, 0x10}, {PT_LOAD, 0x1200000, 0x100, 0x100}};
                    return make_elf(s);
                },
                "first PT_LOAD has p_paddr 0x1200000, not 0x1000000"},
        refusal{"later_load_below",
                [] {
                    elf_spec s;
                    s.segments[2].paddr = 0x800000;
                    return make_elf(s);
                },
                "PT_LOAD 2 has p_paddr 0x800000, below 0x1000000"},
        refusal{"no_load",
                [] {
                    elf_spec s;
                    s.segments = {{PT_NOTE, 0x1000000, 0x10, 0x10}};
                    return make_elf(s);
                },
                "no PT_LOAD segment"},
        refusal{"other_machine", [] { elf_spec s; s.machine = EM_AARCH64; return make_elf(s); },
                "not x86-64"},
        refusal{"shared_object", [] { elf_spec s; s.type = ET_DYN; return make_elf(s); },
                "not an executable"},
        refusal{"truncated_segment",
                [] {
                    bytes e = make_elf({});
                    e.resize(e.size() - 1);
                    return e;
                },
                "PT_LOAD 2 (offset"},
        refusal{"truncated_headers",
                [] {
                    bytes e = make_elf({});
                    e.resize(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr));
                    return e;
                },
                "program header table at 0x40 runs past the end of the file"}),
    [](const testing::TestParamInfo<refusal>& info) { return info.param.what; });

// ------------------------------------------------------------ compression

TEST(Compression, MakesOnePlainGzipMemberThatInflatesBack) {
    const bytes data = concat(wordy_bytes(50000), random_bytes(3000, 1));
    const bytes m = gzip_compress(data);
    ASSERT_GE(m.size(), 18u);
    EXPECT_EQ(gzip_header_length(m), 10u);
    EXPECT_EQ(m[3], 0) << "no flags: no name, no comment";
    EXPECT_EQ(m[4] | m[5] | m[6] | m[7], 0) << "no time stamp";
    EXPECT_LT(m.size(), data.size());
    bytes back(data.size());
    uLongf n = back.size();
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = const_cast<Bytef*>(m.data());
    zs.avail_in = uInt(m.size());
    zs.next_out = back.data();
    zs.avail_out = uInt(n);
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_in, m.size()) << "one member, nothing after it";
    inflateEnd(&zs);
    EXPECT_EQ(back, data);
}

TEST(Compression, HeaderLengthFollowsTheDecompressor) {
    bytes named = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 'k', 'e', 'r', 'n', 0, 0xAA};
    EXPECT_EQ(gzip_header_length(named), 15u);
    named.resize(14);  // the name never ends
    EXPECT_EQ(gzip_header_length(named), 0u);
    // Only FNAME is honoured: FEXTRA's bytes count as DEFLATE data.
    const bytes extra = {0x1F, 0x8B, 8, 0x04, 0, 0, 0, 0, 0, 3, 2, 0, 'x', 'y'};
    EXPECT_EQ(gzip_header_length(extra), 10u);
    EXPECT_EQ(gzip_header_length(bytes{0x1F, 0x8B, 9, 0, 0, 0, 0, 0, 0, 3}), 0u);
    EXPECT_EQ(gzip_header_length(bytes{0x1F, 0x8B, 8}), 0u);
}

// ------------------------------------------------------- the move offset

uint64_t formula(uint64_t compressed, uint64_t inflated) {
    const int64_t v = int64_t(inflated) - int64_t(compressed) - 0x3B4 + int64_t(inflated >> 12) + 65536;
    return v <= 0 ? 0 : align_up(uint64_t(v), 4096);
}

struct shape {
    const char* what;
    std::function<bytes()> make;
};

void PrintTo(const shape& s, std::ostream* os) { *os << s.what; }

class ZlibStreams : public testing::TestWithParam<shape> {};

// For what zlib's deflate makes, the formula is enough, the measurement
// agrees, and inflating in place at the offset gives the data back.
TEST_P(ZlibStreams, FormulaSufficesAndInflatesInPlace) {
    const bytes data = GetParam().make();
    const bytes m = gzip_compress(data);
    const stream_lead lead = measure_lead(m);
    ASSERT_TRUE(lead.ok) << lead.error;
    EXPECT_EQ(lead.inflated, data.size());
    const offset_plan p = plan_moved_image_offset(m.size(), data.size(), lead.max_lead);
    EXPECT_EQ(p.formula_offset, formula(m.size(), data.size()));
    EXPECT_FALSE(p.raised) << "stream needs " << p.stream_offset << ", formula gives " << p.formula_offset;
    EXPECT_EQ(p.moved_image_offset % 4096, 0u);
    EXPECT_GE(p.moved_image_offset + compressed_offset, lead.max_lead);
    EXPECT_LE(data.size(), p.moved_image_offset + least_run_moved_image_offset(m.size()));
    EXPECT_TRUE(inflates_in_place(m, p.moved_image_offset + compressed_offset, data));
    // The measured lead is a true bound: in place at exactly that gap works.
    EXPECT_TRUE(inflates_in_place(m, lead.max_lead, data));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ZlibStreams,
    testing::Values(shape{"zeros", [] { return bytes(1 << 20, 0); }},
                    shape{"random", [] { return random_bytes(300000, 2); }},
                    shape{"zeros_then_random", [] { return concat(bytes(1 << 20, 0), random_bytes(200000, 3)); }},
                    shape{"random_then_zeros", [] { return concat(random_bytes(200000, 4), bytes(1 << 20, 0)); }},
                    shape{"words", [] { return wordy_bytes(400000); }},
                    shape{"kernel_elf", [] {
                              elf_spec s;
                              s.segments = {{PT_LOAD, 0x1000000, 0x60000, 0x60000},
                                            {PT_LOAD, 0x1200000, 0x8000, 0x40000}};
                              return make_elf(s);
                          }},
                    shape{"tiny", [] { return bytes{'x'}; }}),
    [](const testing::TestParamInfo<shape>& info) { return info.param.what; });

TEST(MoveOffset, MeasurementCatchesAStreamTheFormulaUnderestimates) {
    const bytes zeros(1 << 20, 0);
    const bytes m = zeros_then_empty_blocks(zeros, 128 * 1024 / 5);
    const stream_lead lead = measure_lead(m);
    ASSERT_TRUE(lead.ok) << lead.error;
    ASSERT_EQ(lead.inflated, zeros.size());
    const offset_plan p = plan_moved_image_offset(m.size(), zeros.size(), lead.max_lead);

    // The formula's offset is short of what this stream needs...
    EXPECT_LT(p.formula_offset + compressed_offset, lead.max_lead);
    // ...and in place there the zeros overwrite padding blocks not yet read.
    EXPECT_FALSE(inflates_in_place(m, p.formula_offset + compressed_offset, zeros));
    // The plan raises the offset to the measured need, which works.
    EXPECT_TRUE(p.raised);
    EXPECT_EQ(p.moved_image_offset, p.stream_offset);
    EXPECT_GE(p.moved_image_offset + compressed_offset, lead.max_lead);
    EXPECT_TRUE(inflates_in_place(m, p.moved_image_offset + compressed_offset, zeros));
    // The bound is tight to within its step and look-ahead allowance.
    EXPECT_TRUE(inflates_in_place(m, lead.max_lead, zeros));
    EXPECT_FALSE(inflates_in_place(m, lead.max_lead - 64, zeros));
}

TEST(MoveOffset, OutputStaysBelowTheMovedCode) {
    // A kernel whose segments are placed far beyond the inflated end
    // raises the offset so that the moves stay below run_moved_image.
    const uint64_t compressed = 0x2000, inflated = 0x40000, lead = 0x3F000;
    const uint64_t placed_end = 0x400000;
    const offset_plan plain = plan_moved_image_offset(compressed, inflated, lead, inflated);
    EXPECT_FALSE(plain.raised);
    const offset_plan p = plan_moved_image_offset(compressed, inflated, lead, placed_end);
    EXPECT_TRUE(p.raised);
    EXPECT_EQ(p.moved_image_offset, p.code_offset);
    EXPECT_GE(p.moved_image_offset + least_run_moved_image_offset(compressed), placed_end);
    EXPECT_LT(p.moved_image_offset - 4096 + least_run_moved_image_offset(compressed), placed_end);
    EXPECT_EQ(least_run_moved_image_offset(0x6533CA), 0x653780u);
}

TEST(MoveOffset, RefusesBrokenMembers) {
    const bytes data = wordy_bytes(20000);
    bytes m = gzip_compress(data);
    EXPECT_FALSE(measure_lead(bytes(m.begin(), m.begin() + 40)).ok) << "cut short";
    m[0] = 0x1E;
    EXPECT_FALSE(measure_lead(m).ok) << "not gzip";
    bytes bad = gzip_compress(data);
    bad[10] |= 0x06;  // BTYPE 11: reserved
    const stream_lead r = measure_lead(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("corrupt"), std::string::npos) << r.error;
}

TEST(PreparePayload, BuildsTheConstantsFromTheKernel) {
    elf_spec s;
    s.segments = {{PT_LOAD, 0x1000000, 0x30000, 0x30000}, {PT_LOAD, 0x1100000, 0x1000, 0x9000}};
    const bytes elf = make_elf(s);
    const prepared_payload p = prepare_payload(elf);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.kernel_image_size, elf.size());
    EXPECT_EQ(p.kernel_memory_size, 0x109000u);
    // The second segment lands 1 MiB up, beyond the inflated end: the code
    // rule sets the offset.
    EXPECT_EQ(p.plan.moved_image_offset, p.plan.code_offset);
    EXPECT_GE(p.plan.moved_image_offset + least_run_moved_image_offset(p.member.size()), 0x101000u);
    EXPECT_TRUE(p.plan.raised);
    const std::string h = constants_header(p, "/tmp/x/kernel.gz");
    EXPECT_NE(h.find("#define PAYLOAD_FILE \"/tmp/x/kernel.gz\"\n"), std::string::npos) << h;
    char line[80];
    std::snprintf(line, sizeof line, "#define COMPRESSED_LENGTH 0x%zX\n", p.member.size());
    EXPECT_NE(h.find(line), std::string::npos) << h;
    std::snprintf(line, sizeof line, "#define MOVED_IMAGE_OFFSET 0x%llX\n",
                  (unsigned long long)p.plan.moved_image_offset);
    EXPECT_NE(h.find(line), std::string::npos) << h;

    elf_spec wrong;
    wrong.segments[0].paddr = 0x100000;
    const prepared_payload refused = prepare_payload(make_elf(wrong));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("first PT_LOAD"), std::string::npos) << refused.error;
}

// ----------------------------------------------------- the linked image

#ifdef LINKED_IMAGE_ELF

struct linked_image : testing::Test {
    bytes elf = read_file(LINKED_IMAGE_ELF);
    bytes bin = read_file(LINKED_IMAGE_BIN);

    Elf64_Shdr section(size_t i) const {
        Elf64_Ehdr eh;
        std::memcpy(&eh, elf.data(), sizeof eh);
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    }
    size_t section_count() const {
        Elf64_Ehdr eh;
        std::memcpy(&eh, elf.data(), sizeof eh);
        return eh.e_shnum;
    }
    // The file offset of the first relocation of the section relocating
    // the allocated section at `address`.
    size_t first_relocation_for(uint64_t address) const {
        for (size_t i = 0; i < section_count(); ++i) {
            const Elf64_Shdr s = section(i);
            if (s.sh_type == SHT_RELA && section(s.sh_info).sh_addr == address && s.sh_size > 0)
                return s.sh_offset;
        }
        return 0;
    }
    std::string errors_of(const bytes& e, const bytes& b) const {
        std::string all;
        for (const std::string& s : check_linked_image(e, b).errors) all += s + "\n";
        return all;
    }
};

TEST_F(linked_image, IsSoundAndDescribed) {
    ASSERT_FALSE(elf.empty());
    const image_check c = check_linked_image(elf, bin);
    EXPECT_TRUE(c.errors.empty()) << errors_of(elf, bin);
    EXPECT_EQ(c.layout.compressed_offset, 0x3B4u);
    EXPECT_EQ(c.layout.image_size, bin.size());
    EXPECT_EQ(c.layout.image_size % 16, 0u);
    EXPECT_EQ(c.layout.init_area_size, c.layout.moved_image_offset + c.layout.memory_size);
    const std::string text = tovak::image::pm_layout_text(c.layout);
    EXPECT_EQ(text.rfind("compressed_offset=0x3B4\ncompressed_length=0x", 0), 0u) << text;
    EXPECT_NE(text.find("\nkernel_memory_size=0x"), std::string::npos) << text;
}

TEST_F(linked_image, RefusesAnAbsoluteRelocationInTheMovedCode) {
    // Turn the first relocation of .text (PC-relative) into a 64-bit
    // absolute one.
    size_t text_addr = 0;
    for (size_t i = 0; i < section_count(); ++i)
        if (section(i).sh_type == SHT_PROGBITS && (section(i).sh_flags & SHF_EXECINSTR) && section(i).sh_addr > 0)
            text_addr = section(i).sh_addr;
    const size_t at = first_relocation_for(text_addr);
    ASSERT_NE(at, 0u);
    bytes e = elf;
    Elf64_Rela r;
    std::memcpy(&r, e.data() + at, sizeof r);
    r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_64);
    std::memcpy(e.data() + at, &r, sizeof r);
    const std::string errors = errors_of(e, bin);
    EXPECT_NE(errors.find("absolute relocation R_X86_64_64"), std::string::npos) << errors;
    EXPECT_NE(errors.find("the moved copy would use a link address"), std::string::npos) << errors;
}

TEST_F(linked_image, AllowsLinkAddressesOnlyInEntry32bit) {
    // entry_32bit's relocations are absolute on purpose; the same one moved
    // into move_image_up is refused.
    const size_t at = first_relocation_for(0);
    ASSERT_NE(at, 0u);
    bytes e = elf;
    Elf64_Rela r;
    for (size_t off = at;; off += sizeof r) {
        std::memcpy(&r, e.data() + off, sizeof r);
        if (ELF64_R_TYPE(r.r_info) == R_X86_64_32) {
            EXPECT_LT(r.r_offset, 0x190u);
            r.r_offset = 0x2B0;
            std::memcpy(e.data() + off, &r, sizeof r);
            break;
        }
    }
    const std::string errors = errors_of(e, bin);
    EXPECT_NE(errors.find("absolute relocation R_X86_64_32 at 0x2B0 (.head, in move_image_up)"),
              std::string::npos)
        << errors;
}

TEST_F(linked_image, AllowsDataLinkAddressesOnlyInTheServiceCallerFields) {
    // The two 64-bit relocations of the initialised data are the firmware
    // interface records' service_caller fields; either one moved to the
    // field before it, or narrowed to 32 bits, is refused.
    std::vector<size_t> data_absolute;
    for (size_t i = 0; i < section_count(); ++i) {
        const Elf64_Shdr s = section(i);
        if (s.sh_type != SHT_RELA || !(section(s.sh_info).sh_flags & SHF_WRITE)) continue;
        for (size_t off = s.sh_offset; off + sizeof(Elf64_Rela) <= s.sh_offset + s.sh_size;
             off += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            std::memcpy(&r, elf.data() + off, sizeof r);
            if (ELF64_R_TYPE(r.r_info) == R_X86_64_64) data_absolute.push_back(off);
        }
    }
    ASSERT_EQ(data_absolute.size(), 2u);
    struct change {
        const char* what;
        int64_t shift;
        uint32_t type;
        const char* message;
    };
    const change changes[] = {
        {"moved to console_out", -8, R_X86_64_64, "absolute relocation R_X86_64_64 at "},
        {"narrowed", 0, R_X86_64_32, "absolute relocation R_X86_64_32 at "},
    };
    for (size_t at : data_absolute)
        for (const change& c : changes) {
            bytes e = elf;
            Elf64_Rela r;
            std::memcpy(&r, e.data() + at, sizeof r);
            r.r_offset += c.shift;
            r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), c.type);
            std::memcpy(e.data() + at, &r, sizeof r);
            const std::string errors = errors_of(e, bin);
            EXPECT_NE(errors.find(c.message), std::string::npos) << c.what << ": " << errors;
            EXPECT_NE(errors.find("in firmware_interface_"), std::string::npos) << c.what << ": " << errors;
        }
}

TEST_F(linked_image, RefusesRawBytesThatDoNotMatch) {
    struct fault {
        const char* what;
        std::function<void(bytes&)> apply;
        const char* message;
    };
    const fault faults[] = {
        {"short", [](bytes& b) { b.resize(b.size() - 16); }, "the raw image's size"},
        {"checksum slot", [](bytes& b) { b.back() = 1; }, "the checksum slot is not zero"},
        {"payload", [](bytes& b) { b[0x3B4] = 0; }, "no gzip member at compressed_kernel"},
        {"gap", [](bytes& b) { b[0x1FF] = 0x90; }, "byte 0x1FF between the entry routines is not zero"},
    };
    for (const fault& f : faults) {
        bytes b = bin;
        f.apply(b);
        const std::string errors = errors_of(elf, b);
        EXPECT_NE(errors.find(f.message), std::string::npos) << f.what << ": " << errors;
    }
    EXPECT_NE(errors_of(bytes(elf.begin(), elf.begin() + 100), bin).find("unreadable"), std::string::npos);
}

#endif

} // namespace
