#include "console.h"
#include "decompress_kernel.h"
#include "memory_routines.h"
#include "tovak/elf64.h"
#include "tovak/elf_load_rules.h"
#include "tovak/hw/phys_mem.h"

using tovak::elf::load_rule;

extern "C" {
uint64_t output_area_size;
uint64_t moved_code_offset;
}

namespace {

const char* rule_message(load_rule rule) {
    switch (rule) {
    case load_rule::none: break;
    case load_rule::table_outside_image: return "Kernel program headers lie outside the kernel image";
    case load_rule::address_wraps: return "Kernel segment addresses wrap around";
    case load_rule::source_outside_image: return "Kernel segment lies outside the kernel image";
    case load_rule::destination_outside_area: return "Kernel segment destination lies outside the output area";
    case load_rule::destination_over_decompressor: return "Kernel segment destination overlaps the decompressor";
    case load_rule::destination_above_source: return "Kernel segment would be moved up over itself";
    case load_rule::destination_over_later_source: return "Kernel segment would be moved over another segment";
    }
    return nullptr;
}

void fail_on(load_rule rule) {
    if (rule != load_rule::none) fatal_error(rule_message(rule));
}

tovak::elf::load_segment segment_of(const tovak::elf::program_header& ph) {
    return {ph.p_offset, ph.p_filesz, ph.p_paddr, ph.p_memsz};
}

} // namespace

extern "C" void place_elf_segments(uint64_t output) {
    tovak::elf::file_header header;
    copy_bytes(&header, hw::phys_ptr<const void>(output), sizeof header);

    uint32_t magic;
    copy_bytes(&magic, header.e_ident, sizeof magic);
    // An image shorter than its own header has no header of its own: what
    // lies there is older memory.
    if (magic != tovak::elf::magic || inflated_size < sizeof header) fatal_error("Kernel is not a valid ELF file");

    console_write("Parsing ELF... ");

    fail_on(tovak::elf::check_program_header_table(header.e_phoff, header.e_phnum, inflated_size));

    const uint64_t table_bytes = sizeof(tovak::elf::program_header) * uint64_t(header.e_phnum);
    const uint64_t block = heap_alloc(table_bytes);
    if (block == 0) fatal_error("Failed to allocate space for phdrs");

    // The headers lie at the start of the output area, which the moves
    // below overwrite: work from a copy.
    auto* phdrs = hw::phys_ptr<tovak::elf::program_header>(block);
    copy_bytes(phdrs, hw::phys_ptr<const void>(output + header.e_phoff), table_bytes);

    // Every header is checked before the first byte moves. The moves run
    // in table order with the forward-only copy_bytes, from the inflated
    // image up to the decompressor's own moved code.
    const tovak::elf::load_area area{inflated_size, output, output_area_size, moved_code_offset,
                                     kernel_link_address};
    for (uint32_t i = 0; i < header.e_phnum; ++i)
        if (phdrs[i].p_type == tovak::elf::pt_load) fail_on(tovak::elf::check_load_segment(segment_of(phdrs[i]), area));
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        if (phdrs[i].p_type != tovak::elf::pt_load) continue;
        for (uint32_t j = i + 1; j < header.e_phnum; ++j)
            if (phdrs[j].p_type == tovak::elf::pt_load)
                fail_on(tovak::elf::check_load_order(segment_of(phdrs[i]), segment_of(phdrs[j]), kernel_link_address));
    }

    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        const tovak::elf::program_header& ph = phdrs[i];
        if (ph.p_type != tovak::elf::pt_load) continue;
        copy_bytes(hw::phys_ptr<void>(output + ph.p_paddr - kernel_link_address),
                   hw::phys_ptr<const void>(output + ph.p_offset), ph.p_filesz);
    }

    heap_free(block);
}
