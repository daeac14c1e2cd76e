/*
 * Accepts or refuses a kernel ELF according to whether the decompressor can move its segments into
 * place inside the buffer that also holds the file, and measures the memory the result takes.
 * Header fields are tested first, then each PT_LOAD on its own, then the segments in pairs, and
 * last the entry point. The later steps rely on the earlier ones: the pair tests and the totals
 * add up addresses that the per-segment rules have already bounded. The first rule broken ends the
 * check with one message.
 */
#include "kernel_elf.h"

#include <elf.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "tovak/decompressor_heap.h"
#include "tovak/elf64.h"
#include "tovak/elf_load_rules.h"

namespace tovak::kernel_elf {

namespace {

using bytes::hex;
using bytes::read_at;

// Whether two non-empty ranges share a byte.
bool overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
    // Ranges are half-open, so neighbours that touch do not overlap: 0x1000-0x2000 and
    // 0x2000-0x3000 fail on 0x2000 < 0x2000. The sums must not wrap.
    return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

// The alignment must be a power of two, as the mask depends on it: 0x205800 to 0x1000 gives
// 0x206000, and an aligned value stays as it is.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

using tovak::elf::load_rule;

std::string load_name(uint16_t index) { return "program header " + std::to_string(index) + " (PT_LOAD)"; }

// A PT_LOAD whose sums are known not to wrap.
struct load {
    // Position in the whole program header table, other types included, so that messages name the
    // entry as ELF tools number it.
    uint16_t index;
    Elf64_Phdr ph;
    uint64_t destination; // offset from the output address
    uint64_t memory_end;  // p_paddr + the larger of p_memsz and p_filesz
};

} // namespace

// With 56-byte entries, a heap of 560 bytes would give 559 / 56 = 9, not 10.
uint64_t max_program_headers() {
    // heap_alloc refuses a block that would end at the heap's limit or
    // beyond; the heap starts 4-byte aligned, so the table may take every
    // byte of it but the last.
    return (tovak::decompressor_heap_size - 1) / sizeof(tovak::elf::program_header);
}

// area_size and write_limit count from the output address. The sizes in the result are filled in
// only once every rule has passed; a refusal carries just the error.
kernel_check check_kernel(byte_span elf, uint64_t area_size, uint64_t write_limit) {
    static_assert(sizeof(tovak::elf::program_header) == sizeof(Elf64_Phdr));
    static_assert(sizeof(tovak::elf::file_header) == sizeof(Elf64_Ehdr));
    kernel_check r;
    auto refuse = [&](const char* rule, std::string why) {
        r.error = std::string(rule) + ": " + why;
        return r;
    };
    // The size test comes first because the identification bytes are indexed directly, here and
    // below, before a whole header is known to be present.
    if (elf.size() < EI_NIDENT || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0)
        return refuse("ELF header", "not an ELF file (no ELF magic at its start)");
    // The class is settled before the header is read, since an ELF32 header is shorter and laid
    // out differently; a tiny ELF32 file would otherwise be reported as cut short.
    if (elf[EI_CLASS] == ELFCLASS32)
        return refuse("ELF header", "an ELF32 file; the kernel must be an ELF64 x86-64 executable");
    if (elf[EI_CLASS] != ELFCLASS64)
        return refuse("ELF header", "ELF class " + std::to_string(elf[EI_CLASS]) + " is not ELF64");
    if (elf[EI_DATA] != ELFDATA2LSB) return refuse("ELF header", "not a little-endian ELF file");
    const auto eh = read_at<Elf64_Ehdr>(elf, 0);
    if (!eh)
        return refuse("ELF header", "cut short (" + std::to_string(elf.size()) + " bytes)");
    if (eh->e_machine != EM_X86_64)
        return refuse("ELF header", "ELF machine " + std::to_string(eh->e_machine) + ", not x86-64 (62)");
    if (eh->e_type != ET_EXEC)
        return refuse("ELF header",
                      "ELF type " + std::to_string(eh->e_type) + ", not an executable (ET_EXEC)");
    if (eh->e_phnum == 0) return refuse("program headers", "no program headers");
    // The count covers entries of every type, not just PT_LOAD, because the whole table has to fit
    // in the heap.
    if (eh->e_phnum > max_program_headers())
        return refuse("program headers",
                      std::to_string(eh->e_phnum) + " program headers (" +
                          hex(uint64_t(eh->e_phnum) * sizeof(Elf64_Phdr)) +
                          " bytes) are more than the decompressor's " + hex(tovak::decompressor_heap_size) +
                          "-byte heap can take (at most " + std::to_string(max_program_headers()) + ")");
    // The loop below steps by sizeof(Elf64_Phdr), so any other entry size would make it read from
    // the wrong places.
    if (eh->e_phentsize != sizeof(Elf64_Phdr))
        return refuse("program headers", "entries of " + std::to_string(eh->e_phentsize) +
                                             " bytes, not 56");
    // The loop dereferences what read_at returns without testing it, and depends on this check for
    // that.
    if (tovak::elf::check_program_header_table(eh->e_phoff, eh->e_phnum, elf.size()) != load_rule::none)
        return refuse("program headers", "program header table at " + hex(eh->e_phoff) +
                                             " runs past the end of the file");

    const tovak::elf::load_area area{elf.size(), 0, area_size, write_limit, kernel_link_address};
    std::vector<load> loads;
    for (uint16_t i = 0; i < eh->e_phnum; ++i) {
        const Elf64_Phdr ph = *read_at<Elf64_Phdr>(elf, eh->e_phoff + uint64_t(i) * sizeof(Elf64_Phdr));
        if (ph.p_type != PT_LOAD) continue;
        const std::string name = load_name(i);
        if (loads.empty() && ph.p_paddr != kernel_link_address)
            return refuse("first PT_LOAD", "first PT_LOAD has p_paddr " + hex(ph.p_paddr) + ", not " +
                                               hex(kernel_link_address) +
                                               " (16 MiB): the kernel must be linked to run there");
        const tovak::elf::load_segment seg{ph.p_offset, ph.p_filesz, ph.p_paddr, ph.p_memsz};
        const uint64_t span = std::max(ph.p_memsz, ph.p_filesz);
        // Wraps to a huge value when p_paddr lies below the link address; the
        // destination_outside_area case looks for that before it prints the offset.
        const uint64_t destination = ph.p_paddr - kernel_link_address;
        switch (tovak::elf::check_load_segment(seg, area)) {
        case load_rule::none:
            break;
        case load_rule::address_wraps:
            // One rule covers two sums. An unsigned sum smaller than its operand has wrapped,
            // which tells the file range from the memory range.
            if (ph.p_offset + ph.p_filesz < ph.p_offset)
                return refuse("address wraps", name + ": p_offset " + hex(ph.p_offset) + " + p_filesz " +
                                                   hex(ph.p_filesz) + " wraps past the top of the address space");
            return refuse("address wraps", name + ": p_paddr " + hex(ph.p_paddr) + " + p_memsz " + hex(span) +
                                               " wraps past the top of the address space");
        case load_rule::source_outside_image:
            return refuse("segment outside the file",
                          name + " (offset " + hex(ph.p_offset) + ", " + hex(ph.p_filesz) +
                              " bytes) runs past the end of the file (" + hex(elf.size()) + " bytes)");
        case load_rule::destination_outside_area:
            if (ph.p_paddr < kernel_link_address)
                return refuse("destination outside the output area",
                              name + " has p_paddr " + hex(ph.p_paddr) + ", below " + hex(kernel_link_address) +
                                  ": it would land below the output address");
            return refuse("destination outside the output area",
                          name + " occupies " + hex(destination) + "-" + hex(destination + span) +
                              " from the output address, past the end of the output area (" +
                              hex(area_size) + " bytes)");
        // Only p_filesz counts here, as just the file's bytes are moved; the zero-filled tail
        // counts towards the area instead.
        case load_rule::destination_over_decompressor:
            return refuse("segment moved over the decompressor",
                          name + " is moved to " + hex(destination) + "-" + hex(destination + ph.p_filesz) +
                              " from the output address, past " + hex(write_limit) +
                              ", where the decompressor's moved image runs");
        // For example, p_offset 0x1000, p_paddr 0x1200000 and p_filesz 0x400000 give destination
        // 0x200000, 0x1FF000 above the source. The first bytes written there destroy source bytes
        // not yet read.
        case load_rule::destination_above_source:
            return refuse(
                "segment moved up over its source",
                name + " goes to " + hex(destination) + " from the output address, " +
                    hex(destination - ph.p_offset) + " above its file offset " + hex(ph.p_offset) +
                    ", and its " + hex(ph.p_filesz) +
                    " bytes overlap there: the boot's forward copy would overwrite them before "
                    "reading them; link the kernel so that each segment's file offset keeps pace "
                    "with its address (p_offset >= p_paddr - " + hex(kernel_link_address) +
                    "), e.g. with a page size that matches the segments' alignment (GNU ld "
                    "-z max-page-size=0x200000)");
        default:
            return refuse("segment placement", name + " cannot be placed");
        }
        loads.push_back({i, ph, destination, ph.p_paddr + span});
    }
    // Also guarantees that loads.front() exists below.
    if (loads.empty()) return refuse("first PT_LOAD", "no PT_LOAD segment");

    // Table order matters: a is always moved before b, which check_load_order needs to know.
    for (size_t a = 0; a < loads.size(); ++a) {
        for (size_t b = a + 1; b < loads.size(); ++b) {
            const load& x = loads[a];
            const load& y = loads[b];
            // Compares whole memory ranges, so a segment placed in another's zero-filled tail is
            // refused too.
            if (overlap(x.ph.p_paddr, x.memory_end - x.ph.p_paddr, y.ph.p_paddr,
                        y.memory_end - y.ph.p_paddr))
                return refuse("overlapping segments",
                              load_name(y.index) + " (" + hex(y.ph.p_paddr) + "-" + hex(y.memory_end) +
                                  ") overlaps " + load_name(x.index) + " (" + hex(x.ph.p_paddr) + "-" +
                                  hex(x.memory_end) + ") in memory");
            const tovak::elf::load_segment earlier{x.ph.p_offset, x.ph.p_filesz, x.ph.p_paddr, x.ph.p_memsz};
            const tovak::elf::load_segment later{y.ph.p_offset, y.ph.p_filesz, y.ph.p_paddr, y.ph.p_memsz};
            // For example, an earlier segment moved to 0x200000-0x300000 would destroy a later one
            // whose file bytes start at 0x250000, even if their final places are apart.
            if (tovak::elf::check_load_order(earlier, later, kernel_link_address) != load_rule::none)
                return refuse("segment moved over a later source",
                              load_name(x.index) + " is moved to " + hex(x.destination) + "-" +
                                  hex(x.destination + x.ph.p_filesz) +
                                  " from the output address, over the source of " +
                                  load_name(y.index) + " (file " + hex(y.ph.p_offset) + "-" +
                                  hex(y.ph.p_offset + y.ph.p_filesz) +
                                  ") before that is moved; order the program headers by address "
                                  "or keep each segment's file offset in pace with its address");
        }
    }

    const Elf64_Phdr& first = loads.front().ph;
    // Either address form is accepted, since a kernel may be linked with virtual addresses that
    // differ from its physical ones.
    if (eh->e_entry != first.p_vaddr && eh->e_entry != first.p_paddr)
        return refuse("entry point",
                      "e_entry " + hex(eh->e_entry) + " is not the start of the first PT_LOAD (" +
                          load_name(loads.front().index) + ", p_vaddr " + hex(first.p_vaddr) +
                          "): the kernel is entered at the output address, where that segment begins");

    uint64_t memory_end = 0;
    // Takes maxima over all segments because the table need not be sorted by address.
    for (const load& l : loads) {
        memory_end = std::max(memory_end, l.memory_end);
        // Ends at the file bytes, unlike memory_end: p_paddr 0x1200000, p_filesz 0x3000 and
        // p_memsz 0x5800 give placed_end 0x203000 but a memory_size of 0x206000.
        r.placed_end = std::max(r.placed_end, l.destination + l.ph.p_filesz);
    }
    r.ok = true;
    r.image_size = elf.size();
    // Cannot go below zero, as the first PT_LOAD starts exactly at the link address.
    r.memory_size = align_up(memory_end - kernel_link_address, 0x1000);
    return r;
}

} // namespace tovak::kernel_elf
