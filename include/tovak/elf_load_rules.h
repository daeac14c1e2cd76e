// Placement rules for the PT_LOAD segments of the kernel image, written once
// for the two places that apply them: the decompressor, which moves the
// segments with the forward-only copy_bytes just before it enters the
// kernel, and the host image tool, which refuses at build time a kernel
// that the decompressor would refuse at boot.
//
// Header-only and freestanding: <stdint.h>, tovak/boot_constants.h and
// constexpr code, no library.
//
// Every quantity is relative to the output address, where the inflated
// kernel image starts: a segment's source is image offset p_offset, its
// destination is p_paddr - link_base (the kernel is linked to run at
// link_base, which lands at the output address).
#pragma once

#include <stdint.h>

#include "tovak/boot_constants.h"

namespace tovak::elf {

// The rule that a program header breaks, or none. Checked in this order,
// so a header that breaks several reports the first.
enum class load_rule : uint8_t {
    none = 0,
    // e_phoff + 56 x e_phnum runs past the end of the inflated image.
    table_outside_image,
    // One of p_offset + p_filesz, p_paddr + p_memsz (or + p_filesz when
    // larger) or output + area size wraps past 2^64.
    address_wraps,
    // p_offset + p_filesz runs past the end of the inflated image.
    source_outside_image,
    // p_paddr lies below link_base, or the segment (its larger of p_filesz
    // and p_memsz) ends past area_size from the output address.
    destination_outside_area,
    // The bytes the move writes (p_filesz of them) end past write_limit:
    // above it lie the decompressor's own moved code, data and stack,
    // which run while the segments are moved.
    destination_over_decompressor,
    // The destination lies above the source and the two overlap: the
    // forward copy would overwrite source bytes it has not read yet.
    destination_above_source,
    // An earlier segment's move writes over bytes of a later segment's
    // source before that one is moved.
    destination_over_later_source,
};

// The program-header fields that placement reads.
struct load_segment {
    uint64_t offset;  // p_offset
    uint64_t filesz;  // p_filesz
    uint64_t paddr;   // p_paddr
    uint64_t memsz;   // p_memsz
};

// Where the segments are placed.
struct load_area {
    uint64_t image_size;   // bytes of the inflated kernel image
    uint64_t output;       // the output address
    uint64_t area_size;    // bytes from the output address on that the kernel may occupy (init_area_size)
    uint64_t write_limit;  // bytes from the output address on that the moves may write
    uint64_t link_base;    // the physical address the kernel is linked to run at
};

inline constexpr uint64_t program_header_bytes = 56;
// 16 MiB: the kernel is linked to run at the lowest output address.
inline constexpr uint64_t kernel_link_base = tovak::lowest_output_address;

namespace detail {
// a + b, or false when the sum wraps.
constexpr bool add(uint64_t a, uint64_t b, uint64_t& sum) {
    sum = a + b;
    return sum >= a;
}
constexpr uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }
} // namespace detail

// The program header table: e_phnum entries of 56 bytes at e_phoff.
constexpr load_rule check_program_header_table(uint64_t phoff, uint64_t phnum, uint64_t image_size) {
    if (phnum > UINT64_MAX / program_header_bytes) return load_rule::address_wraps;
    uint64_t end = 0;
    if (!detail::add(phoff, phnum * program_header_bytes, end)) return load_rule::address_wraps;
    if (end > image_size) return load_rule::table_outside_image;
    return load_rule::none;
}

// One PT_LOAD on its own.
constexpr load_rule check_load_segment(const load_segment& s, const load_area& a) {
    uint64_t source_end = 0, memory_end = 0, area_end = 0;
    if (!detail::add(s.offset, s.filesz, source_end)) return load_rule::address_wraps;
    if (!detail::add(s.paddr, detail::larger(s.filesz, s.memsz), memory_end)) return load_rule::address_wraps;
    if (!detail::add(a.output, a.area_size, area_end)) return load_rule::address_wraps;

    if (s.filesz != 0 && source_end > a.image_size) return load_rule::source_outside_image;

    if (s.paddr < a.link_base) return load_rule::destination_outside_area;
    const uint64_t destination = s.paddr - a.link_base;
    if (memory_end - a.link_base > a.area_size) return load_rule::destination_outside_area;

    if (s.filesz != 0 && destination + s.filesz > a.write_limit) return load_rule::destination_over_decompressor;

    if (destination > s.offset && destination < source_end) return load_rule::destination_above_source;
    return load_rule::none;
}

// Two PT_LOADs in the order they are moved: `earlier` is moved first.
// Both are assumed to pass check_load_segment. A segment whose
// destination is its source writes every byte back unchanged.
constexpr load_rule check_load_order(const load_segment& earlier, const load_segment& later, uint64_t link_base) {
    const uint64_t destination = earlier.paddr - link_base;
    if (earlier.filesz == 0 || later.filesz == 0 || destination == earlier.offset) return load_rule::none;
    if (destination < later.offset + later.filesz && later.offset < destination + earlier.filesz)
        return load_rule::destination_over_later_source;
    return load_rule::none;
}

} // namespace tovak::elf
