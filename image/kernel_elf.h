// The rules a kernel ELF must keep for the boot to place and enter it:
// the payload step holds the kernel file to them before compressing it,
// and the checker holds the kernel it inflates from an image to them.
//
// The boot inflates the kernel at the output address, copies the program
// header table into its 32 KiB heap, moves each PT_LOAD's file bytes with
// a forward-only copy from output + p_offset to output + p_paddr - 16 MiB,
// in table order, and enters the kernel at the output address.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "byte_reading.h"
#include "tovak/elf_load_rules.h"

namespace tovak::kernel_elf {

using bytes::byte_span;

// The first PT_LOAD's p_paddr: the address the kernel is linked to run at.
inline constexpr uint64_t kernel_link_address = tovak::elf::kernel_link_base;

// The most program headers whose copy the decompressor's heap takes.
uint64_t max_program_headers();

struct kernel_check {
    bool ok = false;
    std::string error;            // "rule: what was found", one line
    uint64_t image_size = 0;      // kernel_image_size: the file's size
    uint64_t memory_size = 0;     // kernel_memory_size: highest p_paddr + p_memsz - 16 MiB, 4 KiB up
    uint64_t placed_end = 0;      // highest p_paddr + p_filesz - 16 MiB: where the segment moves end
};

// An ELF64 little-endian x86-64 executable whose program headers lie in the
// file and fit the decompressor's heap, whose PT_LOADs lie in the file, land
// at or above 16 MiB without an address sum wrapping, do not overlap in
// memory, and can each be moved by the forward copy without overwriting a
// source not yet read; the first PT_LOAD has p_paddr 0x1000000 and the entry
// point is its start. Every segment keeps to the `area_size` bytes from the
// output address on (the image's init_area_size) and its moves write
// nothing at or past `write_limit` from it (where the decompressor's moved
// copy runs); before the image exists, both are the most that
// init_area_size can say.
inline constexpr uint64_t largest_area_size = 0xFFFFFFFF;
kernel_check check_kernel(byte_span elf, uint64_t area_size = largest_area_size,
                          uint64_t write_limit = largest_area_size);

} // namespace tovak::kernel_elf
