#include "console.h"
#include "decompress_kernel.h"
#include "elf64.h"
#include "memory_routines.h"
#include "tovak/hw/phys_mem.h"

extern "C" void place_elf_segments(uint64_t output) {
    tovak::elf::file_header header;
    copy_bytes(&header, hw::phys_ptr<const void>(output), sizeof header);

    uint32_t magic;
    copy_bytes(&magic, header.e_ident, sizeof magic);
    if (magic != tovak::elf::magic) fatal_error("Kernel is not a valid ELF file");

    console_write("Parsing ELF... ");

    const uint64_t table_bytes = sizeof(tovak::elf::program_header) * uint64_t(header.e_phnum);
    const uint64_t block = heap_alloc(table_bytes);
    if (block == 0) fatal_error("Failed to allocate space for phdrs");

    // The headers lie at the start of the output area, which the moves
    // below overwrite: work from a copy.
    auto* phdrs = hw::phys_ptr<tovak::elf::program_header>(block);
    copy_bytes(phdrs, hw::phys_ptr<const void>(output + header.e_phoff), table_bytes);

    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        const tovak::elf::program_header& ph = phdrs[i];
        if (ph.p_type != tovak::elf::pt_load) continue;
        // Forward copy: the kernel's segments only ever move down.
        copy_bytes(hw::phys_ptr<void>(output + ph.p_paddr - kernel_link_address),
                   hw::phys_ptr<const void>(output + ph.p_offset), ph.p_filesz);
    }

    heap_free(block);
}
