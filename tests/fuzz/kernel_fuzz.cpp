// libFuzzer target over the payload step's kernel rules (check_kernel).
//
// Input: bytes 0-3: the output area's size, bytes 4-7: the write limit
// (both little-endian, 0 meaning the most init_area_size can say); then
// the kernel ELF. Whatever check_kernel accepts is placed the way the boot
// places it, with a forward byte copy per PT_LOAD in table order, and every
// segment must then hold exactly its file bytes, inside the area and below
// the write limit, with no two segments sharing memory.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_elf.h"

namespace {

using namespace tovak::kernel_elf;

[[noreturn]] void fail(const char* what, unsigned index) {
    std::fprintf(stderr, "accepted kernel misplaced: %s (program header %u)\n", what, index);
    std::abort();
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Placement is simulated only for kernels whose moves end this low.
constexpr uint64_t simulated_area = 64u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint64_t area = le32(data) ? le32(data) : largest_area_size;
    const uint64_t limit = le32(data + 4) ? le32(data + 4) : largest_area_size;
    const std::vector<uint8_t> elf(data + 8, data + size);
    const kernel_check k = check_kernel(elf, area, limit);
    if (!k.ok) {
        if (k.error.empty() || k.error.find('\n') != std::string::npos) fail("refusal not one line", 0);
        return 0;
    }
    if (k.image_size != elf.size()) fail("image size", 0);

    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64_Phdr> loads;
    std::vector<unsigned> index;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        loads.push_back(ph);
        index.push_back(i);
    }
    if (loads.empty() || loads[0].p_paddr != kernel_link_address) fail("first PT_LOAD", 0);
    if (eh.e_entry != loads[0].p_vaddr && eh.e_entry != loads[0].p_paddr) fail("entry point", index[0]);

    uint64_t end = elf.size();
    for (size_t i = 0; i < loads.size(); ++i) {
        const Elf64_Phdr& ph = loads[i];
        const uint64_t destination = ph.p_paddr - kernel_link_address;
        const uint64_t span = std::max(ph.p_memsz, ph.p_filesz);
        if (ph.p_paddr < kernel_link_address || destination > area || span > area - destination)
            fail("outside the area", index[i]);
        if (ph.p_filesz != 0 && destination + ph.p_filesz > limit) fail("past the write limit", index[i]);
        if (ph.p_filesz != 0 && ph.p_offset + ph.p_filesz > elf.size()) fail("source outside the file", index[i]);
        for (size_t j = 0; j < i; ++j) {
            const uint64_t other = std::max(loads[j].p_memsz, loads[j].p_filesz);
            if (span && other && ph.p_paddr < loads[j].p_paddr + other && loads[j].p_paddr < ph.p_paddr + span)
                fail("overlaps an earlier segment", index[i]);
        }
        end = std::max(end, destination + ph.p_filesz);
    }
    if (end > simulated_area) return 0;

    std::vector<uint8_t> memory(end, 0xCC);
    std::copy(elf.begin(), elf.end(), memory.begin());
    for (const Elf64_Phdr& ph : loads) // the boot's forward copy
        for (uint64_t b = 0; b < ph.p_filesz; ++b)
            memory[ph.p_paddr - kernel_link_address + b] = memory[ph.p_offset + b];
    for (size_t i = 0; i < loads.size(); ++i) {
        const Elf64_Phdr& ph = loads[i];
        if (ph.p_filesz != 0 &&
            std::memcmp(memory.data() + (ph.p_paddr - kernel_link_address), elf.data() + ph.p_offset, ph.p_filesz) != 0)
            fail("segment bytes corrupted by the moves", index[i]);
    }
    return 0;
}
