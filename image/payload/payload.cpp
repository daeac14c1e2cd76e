#include "payload.h"

#include "tovak/decompressor_heap.h"

#include <elf.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace tovak::payload {

namespace {

using bytes::hex;
using bytes::read_at;

// Whether [offset, offset + length) lies inside `size` bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
    // Subtracting only after offset <= size avoids the wrap-around that offset + length could
    // suffer with huge values from a file. With size 100, offset 96 and length 8, the test 8 <= 4
    // fails; length 0 at offset 100 passes.
    return offset <= size && length <= size - offset;
}

} // namespace

// The mask works only when alignment is a power of two. 0x1234 with alignment 0x1000 becomes
// 0x2233 and then 0x2000; an aligned value stays as it is.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// ------------------------------------------------------------ compression

std::vector<uint8_t> gzip_compress(byte_span data) {
    z_stream zs{};
    // Window bits 15 + 16: a gzip wrapper with zlib's minimal header (no
    // name, time 0).
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound is asked after deflateInit2, so it allows for the settings and the wrapper
    // chosen there. That room lets a single Z_FINISH call do the whole job, without a loop that
    // grows the buffer.
    std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Anything short of Z_STREAM_END is an incomplete member and is dropped. An empty vector can
    // stand for failure because even empty input yields a gzip header and trailer.
    if (rc != Z_STREAM_END) return {};
    return out;
}

uint64_t gzip_header_length(byte_span member) {
    if (member.size() < 10 || member[0] != 0x1F || member[1] != 0x8B || member[2] != 8) return 0;
    uint64_t n = 10;
    // The name ends at a zero byte that belongs to the header: a three-letter name gives 10 + 3 +
    // 1 = 14. A name that is still open at the end of the member yields 0, like a wrong signature.
    if (member[3] & 0x08) {
        while (n < member.size() && member[n] != 0) ++n;
        if (n == member.size()) return 0;
        ++n;
    }
    return n;
}

// --------------------------------------------------------- in-place margin

stream_lead measure_lead(byte_span member, uint64_t step) {
    stream_lead r;
    const uint64_t header = gzip_header_length(member);
    if (header == 0) {
        r.error = "not a gzip member with deflate data";
        return r;
    }
    // With a step of 0 no input would ever be fed, and the Z_BUF_ERROR branch that continues would
    // loop for ever.
    if (step == 0) step = 1;
    z_stream zs{};
    // Negative window bits select raw DEFLATE, so zlib neither parses the gzip header nor checks
    // the trailer. Feeding therefore starts at `header`, and zs.total_in does not include the
    // header bytes.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        r.error = "inflateInit2 failed";
        return r;
    }
    // Output only needs counting: inflate keeps its own history window.
    std::vector<uint8_t> scratch(1 << 16);
    uint64_t next = header;
    int64_t max_lead = 0;
    int rc = Z_OK;
    for (;;) {
        // New input is given only once the last piece is used up. Small pieces keep the bound
        // tight, since all output of a call is set against the input consumed before that call.
        if (zs.avail_in == 0 && next < member.size()) {
            const uint64_t n = std::min<uint64_t>(step, member.size() - next);
            zs.next_in = const_cast<Bytef*>(member.data() + next);
            zs.avail_in = static_cast<uInt>(n);
            next += n;
        }
        // The header is added because the lead is counted from the start of the member. With a
        // 10-byte header, 32 bytes consumed before the call and 500 bytes written after it, the
        // lead is 500 - 42 = 458.
        const int64_t consumed_before = int64_t(header + zs.total_in);
        zs.next_out = scratch.data();
        zs.avail_out = static_cast<uInt>(scratch.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        max_lead = std::max(max_lead, int64_t(zs.total_out) - consumed_before);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that this call could make no progress. With member bytes left it
        // means "feed more"; with none left the stream is cut short. A call without new input can
        // still succeed, because inflate may have output pending from when the scratch buffer
        // filled up.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && next < member.size()) continue;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            r.error = "the member ends before its DEFLATE data does";
            break;
        }
        if (rc != Z_OK) {
            // zs.msg is copied into the string here, while the stream still exists; it may be
            // null, hence the fallback text.
            r.error = std::string("corrupt DEFLATE data (") + (zs.msg ? zs.msg : "zlib error") + ")";
            break;
        }
    }
    r.inflated = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return r;
    r.ok = true;
    // max_lead started at 0 and only grew, so the cast to unsigned cannot meet a negative value.
    r.max_lead = uint64_t(max_lead) + inflate_lookahead;
    return r;
}

// A member of 1000 bytes ends at 948 + 1000 = 1948 (0x79C), so the code can start at 0x7A0 at the
// earliest.
uint64_t least_run_moved_image_offset(uint64_t compressed) {
    return align_up(compressed_offset + compressed, run_moved_image_alignment);
}

offset_plan plan_moved_image_offset(uint64_t compressed, uint64_t inflated, uint64_t max_lead,
                                    uint64_t written_end) {
    offset_plan p;
    // The differences are taken as signed numbers because they can fall below zero, which simply
    // means that no shift is needed. Unsigned, they would wrap to enormous offsets.
    auto page_up = [](int64_t v) { return v <= 0 ? 0 : align_up(uint64_t(v), moved_offset_alignment); };
    // For 16 MiB inflated and 5 MiB compressed: 0x1000000 - 0x500000 - 0x3B4 + 0x1000 + 0x10000 =
    // 0xB10C4C, rounded up to 0xB11000.
    p.formula_offset = page_up(int64_t(inflated) - int64_t(compressed) - int64_t(compressed_offset) +
                               int64_t(inflated >> 12) + 65536);
    // Output at O + w must stay below unread input at O + M + 0x3B4 + c.
    p.stream_offset = page_up(int64_t(max_lead) - int64_t(compressed_offset));
    // The output, and the segments moved within it, end below the moved
    // copy's run_moved_image, whose code runs throughout.
    p.code_offset = page_up(int64_t(std::max(inflated, written_end)) -
                            int64_t(least_run_moved_image_offset(compressed)));
    p.moved_image_offset = std::max({p.formula_offset, p.stream_offset, p.code_offset});
    p.raised = p.moved_image_offset > p.formula_offset;
    return p;
}

// ------------------------------------------------------------ the whole step

prepared_payload prepare_payload(byte_span kernel_elf) {
    prepared_payload p;
    const kernel_check k = check_kernel(kernel_elf);
    if (!k.ok) {
        p.error = k.error;
        return p;
    }
    p.kernel_image_size = k.image_size;
    p.kernel_memory_size = k.memory_size;
    p.member = gzip_compress(kernel_elf);
    if (p.member.empty()) {
        p.error = "compression failed";
        return p;
    }
    // The lead is measured on the very member that was produced, because it depends on how
    // compression is spread along the stream: a stretch that shrinks well early on lets the output
    // race ahead, whatever the total ratio.
    p.lead = measure_lead(p.member);
    if (!p.lead.ok || p.lead.inflated != kernel_elf.size()) {
        p.error = "the compressed kernel does not inflate back to its " +
                  std::to_string(kernel_elf.size()) + " bytes" +
                  (p.lead.error.empty() ? "" : ": " + p.lead.error);
        return p;
    }
    // The segments' moves, and their memory beyond the file bytes, end
    // below the moved copy's code: the boot holds every segment to the
    // area init_area_size describes.
    p.plan = plan_moved_image_offset(p.member.size(), k.image_size, p.lead.max_lead,
                                     std::max(k.placed_end, k.memory_size));
    // Set last, so each early return above leaves ok false.
    p.ok = true;
    return p;
}

// Expects a payload whose ok is set. After a failure the plan still holds its defaults, and
// MOVED_IMAGE_OFFSET would come out as zero.
std::string constants_header(const prepared_payload& p, const std::string& payload_path) {
    std::string s;
    s += "/* Payload constants of one protected-mode image, written by tovak_payload. */\n";
    s += "#define PAYLOAD_FILE \"" + payload_path + "\"\n";
    s += "#define MOVED_IMAGE_OFFSET " + hex(p.plan.moved_image_offset) + "\n";
    s += "#define COMPRESSED_LENGTH " + hex(p.member.size()) + "\n";
    s += "#define KERNEL_IMAGE_SIZE " + hex(p.kernel_image_size) + "\n";
    s += "#define KERNEL_MEMORY_SIZE " + hex(p.kernel_memory_size) + "\n";
    return s;
}

// ---------------------------------------------------------- the linked image

namespace {

// The section index is kept so that check_linked_image can look for the symbol nearest to a
// relocation within the same section.
struct elf_symbol {
    uint64_t value;
    uint16_t section;
};

// Holds copies of the headers and symbols, so the ELF bytes are needed again only for section
// names. When error is set, the other members may be only partly filled.
struct linked_elf {
    std::string error;
    std::vector<Elf64_Shdr> sections;
    std::map<std::string, elf_symbol> symbols;
    std::string section_name(uint16_t index, byte_span elf) const {
        // Section names serve only the messages, so a bad index or offset gives "?" instead of a
        // failure of its own.
        if (index >= sections.size() || eh.e_shstrndx >= sections.size()) return "?";
        const Elf64_Shdr& names = sections[eh.e_shstrndx];
        const uint64_t at = names.sh_offset + sections[index].sh_name;
        if (!inside(at, 1, elf.size())) return "?";
        return std::string(reinterpret_cast<const char*>(elf.data() + at),
                           strnlen(reinterpret_cast<const char*>(elf.data() + at), elf.size() - at));
    }
    Elf64_Ehdr eh{};
};

linked_elf read_linked_elf(byte_span elf) {
    linked_elf r;
    const auto eh = read_at<Elf64_Ehdr>(elf, 0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_machine != EM_X86_64) {
        r.error = "the linked image is not an ELF64 x86-64 file";
        return r;
    }
    r.eh = *eh;
    // The stride and the extent of the whole table are settled here, which is why the loop below
    // can dereference each read without a test. The count is widened to 64 bits before it is
    // multiplied.
    if (eh->e_shentsize != sizeof(Elf64_Shdr) ||
        !inside(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr), elf.size())) {
        r.error = "the linked image's section headers are unreadable";
        return r;
    }
    for (uint16_t i = 0; i < eh->e_shnum; ++i)
        r.sections.push_back(*read_at<Elf64_Shdr>(elf, eh->e_shoff + uint64_t(i) * sizeof(Elf64_Shdr)));
    for (const Elf64_Shdr& s : r.sections) {
        if (s.sh_type != SHT_SYMTAB) continue;
        // sh_link names the string table that belongs to this symbol table. The entry size must
        // match because the walk below advances by sizeof(Elf64_Sym).
        if (s.sh_link >= r.sections.size() || s.sh_entsize != sizeof(Elf64_Sym) ||
            !inside(s.sh_offset, s.sh_size, elf.size())) {
            r.error = "the linked image's symbol table is unreadable";
            return r;
        }
        const Elf64_Shdr& strtab = r.sections[s.sh_link];
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            const Elf64_Sym sym = *read_at<Elf64_Sym>(elf, s.sh_offset + off);
            const uint64_t at = strtab.sh_offset + sym.st_name;
            // Nameless entries, such as the reserved first one, cannot be looked up and are passed
            // over. A name outside the file is skipped too; if it was a required symbol, it is
            // later reported as missing.
            if (sym.st_name == 0 || !inside(at, 1, elf.size())) continue;
            // strnlen stops at the end of the file, so a string without a terminator is cut there
            // and not read beyond.
            const std::string name(reinterpret_cast<const char*>(elf.data() + at),
                                   strnlen(reinterpret_cast<const char*>(elf.data() + at), elf.size() - at));
            // Globals win over a local of the same name.
            if (ELF64_ST_BIND(sym.st_info) != STB_LOCAL || !r.symbols.count(name))
                r.symbols[name] = {sym.st_value, sym.st_shndx};
        }
    }
    // A stripped image gets this one message instead of a "missing" line for each required symbol.
    if (r.symbols.empty()) r.error = "the linked image has no symbols";
    return r;
}

// Used for messages only. For nullptr the caller prints the type number, so the list need not be
// complete.
const char* relocation_name(uint32_t type) {
    switch (type) {
    case R_X86_64_64: return "R_X86_64_64";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_32S: return "R_X86_64_32S";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_GOT32: return "R_X86_64_GOT32";
    case R_X86_64_GOT64: return "R_X86_64_GOT64";
    default: return nullptr;
    }
}

// Relocations whose value does not depend on where the image runs.
bool position_independent(uint32_t type) {
    // Apart from R_X86_64_NONE, which patches nothing, these encode a distance between two places
    // in the image, and both move together. Types not listed count as absolute, so an unfamiliar
    // one is reported and not let through.
    switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PC64:
    case R_X86_64_PLT32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTOFF64:
        return true;
    default:
        return false;
    }
}

} // namespace

image_check check_linked_image(byte_span elf, byte_span bin) {
    image_check r;
    auto fail = [&](std::string message) { r.errors.push_back(std::move(message)); };
    const linked_elf le = read_linked_elf(elf);
    if (!le.error.empty()) {
        fail(le.error);
        return r;
    }

    static const char* const required[] = {
        "entry_32bit", "entry_32bit_end", "firmware_handover_32", "firmware_handover_32_end",
        "firmware_handover_32_prepare", "firmware_handover_32_prepare_end",
        "entry_64bit", "entry_64bit_end", "uefi_image_entry", "uefi_image_entry_end",
        "handover_continue", "handover_continue_end", "move_image_up", "move_image_up_end",
        "firmware_handover_64", "firmware_handover_64_end", "compressed_kernel", "compressed_kernel_end", "run_moved_image",
        "run_moved_image_end", "cpu_check_halt", "cpu_check_halt_end", "check_cpu_features",
        "got_start", "got_end", "decompressor_gdt", "decompressor_gdt_end", "firmware_interface_32",
        "firmware_interface_64",
        "image_checksum", "image_end", "zero_area_start", "decompressor_heap", "decompressor_stack",
        "decompressor_stack_end", "zero_area_end", "identity_page_tables", "image_memory_end",
        "moved_image_offset", "compressed_length", "kernel_image_size", "kernel_memory_size",
        "decompress_kernel"};
    std::map<std::string, uint64_t> v;
    for (const char* name : required) {
        auto it = le.symbols.find(name);
        if (it == le.symbols.end())
            fail(std::string("symbol ") + name + " is missing from the linked image");
        else
            v[name] = it->second.value;
    }
    if (!r.errors.empty()) return r;

    auto expect_eq = [&](const char* what, uint64_t found, uint64_t wanted) {
        if (found != wanted) fail(std::string(what) + " is " + hex(found) + ", not " + hex(wanted));
    };
    auto expect_order = [&](const char* low, const char* high) {
        if (v[low] > v[high]) fail(std::string(low) + " (" + hex(v[low]) + ") lies above " + high + " (" +
                                   hex(v[high]) + ")");
    };

    // The fixed offsets of the first 0x3B4 bytes.
    expect_eq("entry_32bit", v["entry_32bit"], 0);
    expect_eq("firmware_handover_32", v["firmware_handover_32"], 0x190);
    expect_eq("entry_64bit", v["entry_64bit"], 0x200);
    expect_eq("uefi_image_entry", v["uefi_image_entry"], 0x210);
    expect_eq("handover_continue", v["handover_continue"], 0x260);
    expect_eq("move_image_up", v["move_image_up"], 0x2A0);
    expect_eq("firmware_handover_64", v["firmware_handover_64"], 0x390);
    expect_eq("compressed_kernel", v["compressed_kernel"], compressed_offset);
    if (v["entry_32bit_end"] > 0x190) fail("entry_32bit runs into firmware_handover_32 at 0x190");
    if (v["firmware_handover_32_end"] > 0x200) fail("firmware_handover_32 runs into entry_64bit at 0x200");
    if (v["entry_64bit_end"] > 0x210) fail("entry_64bit runs into uefi_image_entry at 0x210");
    if (v["uefi_image_entry_end"] > 0x260) fail("uefi_image_entry runs into handover_continue at 0x260");
    if (v["handover_continue_end"] > 0x2A0) fail("handover_continue runs into move_image_up at 0x2A0");
    if (v["move_image_up_end"] > 0x390) fail("move_image_up runs into firmware_handover_64 at 0x390");
    if (v["firmware_handover_64_end"] > compressed_offset)
        fail("firmware_handover_64 runs into compressed_kernel at " + hex(compressed_offset));
    expect_eq("firmware_interface_64", v["firmware_interface_64"], v["firmware_interface_32"] + 97);
    expect_eq("payload length", v["compressed_kernel_end"] - v["compressed_kernel"], v["compressed_length"]);

    // The order after the payload.
    expect_order("compressed_kernel_end", "run_moved_image");
    expect_order("run_moved_image_end", "cpu_check_halt");
    expect_eq("cpu_check_halt's length", v["cpu_check_halt_end"] - v["cpu_check_halt"], 3);
    expect_order("cpu_check_halt_end", "check_cpu_features");
    expect_order("check_cpu_features", "decompress_kernel");
    expect_order("decompress_kernel", "got_start");
    expect_order("got_start", "got_end");
    if ((v["got_end"] - v["got_start"]) % 8 != 0) fail("the global offset table is not whole 8-byte entries");
    expect_order("got_end", "decompressor_gdt");
    expect_eq("decompressor_gdt's size", v["decompressor_gdt_end"] - v["decompressor_gdt"], 0x30);
    expect_order("decompressor_gdt_end", "image_checksum");
    expect_eq("image_end", v["image_end"], v["image_checksum"] + 4);
    if (v["image_end"] % 16 != 0) fail("the image (" + hex(v["image_end"]) + " bytes) is not whole paragraphs");
    expect_eq("zero_area_start", v["zero_area_start"], align_up(v["image_end"], 64));
    expect_eq("decompressor_heap", v["decompressor_heap"], v["zero_area_start"]);
    expect_eq("decompressor_stack", v["decompressor_stack"], v["decompressor_heap"] + decompressor_heap_size);
    expect_eq("decompressor_stack_end", v["decompressor_stack_end"], v["decompressor_stack"] + 0x4000);
    expect_order("decompressor_stack_end", "zero_area_end");
    if (v["zero_area_end"] % 8 != 0) fail("the zero area does not end on an 8-byte boundary");
    expect_eq("identity_page_tables", v["identity_page_tables"], align_up(v["zero_area_end"], 0x1000));
    expect_eq("image_memory_end", v["image_memory_end"], v["identity_page_tables"] + 0x6000);

    // The raw bytes.
    expect_eq("the raw image's size", bin.size(), v["image_end"]);
    if (bin.size() == v["image_end"]) {
        if (bin.size() >= 4 && (bin[bin.size() - 4] | bin[bin.size() - 3] | bin[bin.size() - 2] | bin[bin.size() - 1]))
            fail("the checksum slot is not zero");
        const uint64_t ck = v["compressed_kernel"];
        if (!inside(ck, 3, bin.size()) || bin[ck] != 0x1F || bin[ck + 1] != 0x8B || bin[ck + 2] != 8)
            fail("no gzip member at compressed_kernel");
        const std::pair<uint64_t, uint64_t> reserved[] = {
            {v["entry_32bit_end"], 0x190},          {v["firmware_handover_32_end"], 0x200},
            {v["entry_64bit_end"], 0x210},          {v["uefi_image_entry_end"], 0x260},
            {v["handover_continue_end"], 0x2A0},    {v["move_image_up_end"], 0x390},
            {v["firmware_handover_64_end"], 0x3B4}};
        for (auto [from, to] : reserved)
            for (uint64_t i = from; i < to && i < bin.size(); ++i)
                if (bin[i] != 0) {
                    fail("byte " + hex(i) + " between the entry routines is not zero");
                    break;
                }
    }

    // The moved copy: offset, and the inflated kernel ending below its code.
    const uint64_t moved = v["moved_image_offset"];
    if (moved % moved_offset_alignment != 0) fail("moved_image_offset " + hex(moved) + " is not a multiple of 4096");
    if (v["kernel_image_size"] > moved + v["run_moved_image"])
        fail("the inflated kernel (" + hex(v["kernel_image_size"]) + " bytes) reaches the moved copy's "
             "run_moved_image at " + hex(moved + v["run_moved_image"]));

    // Nothing may depend on the link address except entry_32bit,
    // firmware_handover_32 and its preparation step, which add the run-time
    // start themselves,
    // decompressor_gdt's slot 0, which entry_32bit overwrites before use,
    // and the service_caller field of each firmware interface record (a
    // 64-bit link address that the EFI stub's entry code rebases).
    const std::pair<uint64_t, uint64_t> link_address_users[] = {
        {v["entry_32bit"], v["entry_32bit_end"]},
        {v["firmware_handover_32"], v["firmware_handover_32_end"]},
        {v["firmware_handover_32_prepare"], v["firmware_handover_32_prepare_end"]},
        {v["decompressor_gdt"], v["decompressor_gdt"] + 8}};
    const uint64_t service_callers[] = {v["firmware_interface_32"] + interface_service_caller,
                                        v["firmware_interface_64"] + interface_service_caller};
    for (uint16_t i = 0; i < le.sections.size(); ++i) {
        const Elf64_Shdr& s = le.sections[i];
        if (s.sh_type == SHT_DYNAMIC) fail("the linked image has a dynamic section");
        if (s.sh_type != SHT_RELA && s.sh_type != SHT_REL) continue;
        if (s.sh_flags & SHF_ALLOC) {
            fail("the linked image carries run-time relocations (" + le.section_name(i, elf) + ")");
            continue;
        }
        if (s.sh_type != SHT_RELA || s.sh_info >= le.sections.size() ||
            !(le.sections[s.sh_info].sh_flags & SHF_ALLOC))
            continue;
        if (s.sh_entsize != sizeof(Elf64_Rela) || !inside(s.sh_offset, s.sh_size, elf.size())) {
            fail("relocation section " + le.section_name(i, elf) + " is unreadable");
            continue;
        }
        for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
            const Elf64_Rela rel = *read_at<Elf64_Rela>(elf, s.sh_offset + off);
            const uint32_t type = ELF64_R_TYPE(rel.r_info);
            if (position_independent(type)) continue;
            bool allowed = false;
            for (auto [from, to] : link_address_users)
                allowed |= rel.r_offset >= from && rel.r_offset < to;
            for (uint64_t at : service_callers)
                allowed |= rel.r_offset == at && type == R_X86_64_64;
            if (allowed) continue;
            // Name the routine or object it lies in.
            std::string where;
            uint64_t best = 0;
            for (const auto& [name, sym] : le.symbols)
                if (sym.section == s.sh_info && sym.value <= rel.r_offset && sym.value >= best) {
                    best = sym.value;
                    where = name;
                }
            const char* name = relocation_name(type);
            fail(std::string("absolute relocation ") + (name ? name : ("type " + std::to_string(type)).c_str()) +
                 " at " + hex(rel.r_offset) + " (" + le.section_name(s.sh_info, elf) +
                 (where.empty() ? "" : ", in " + where) +
                 "): the moved copy would use a link address");
        }
    }

    r.layout.compressed_offset = v["compressed_kernel"];
    r.layout.compressed_length = v["compressed_length"];
    r.layout.image_size = v["image_end"];
    r.layout.memory_size = v["image_memory_end"];
    r.layout.moved_image_offset = moved;
    r.layout.init_area_size = moved + v["image_memory_end"];
    r.layout.kernel_image_size = v["kernel_image_size"];
    r.layout.kernel_memory_size = v["kernel_memory_size"];
    return r;
}

} // namespace tovak::payload
