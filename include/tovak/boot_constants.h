// Values of the image and of the way it is entered that more than one part
// relies on: where the kernel goes, how the image is aligned, and the
// descriptor tables that the entries run on. The C++ takes them from here,
// the assembly of both images through tovak_asm_offsets.h
// (lib/tovak_asm_offsets.cpp), so that each is written once.
//
// Register bits and numbers that the processor defines (CR0, CR4, EFER)
// are in tovak/hw/cpu.h; the records' layouts are with the records.
#pragma once

#include <stdint.h>

namespace tovak {

// ------------------------------------------------------------ placement
// The kernel is linked to run at 16 MiB (its first PT_LOAD's p_paddr), the
// boot header's preferred_address says so, and the output address is the
// image's start rounded up to the load alignment, but never lower than
// this: the decompressor, the setup code's memory check and the EFI stub's
// relocation all take this floor.
inline constexpr uint64_t lowest_output_address = 0x1000000; // 16 MiB

// The boot header's load_alignment and min_alignment_log2, and the
// alignment the output address falls back to when a loader's
// load_alignment is 0 or not a power of two.
inline constexpr uint32_t image_load_alignment_log2 = 21;
inline constexpr uint32_t image_load_alignment = uint32_t(1) << image_load_alignment_log2; // 2 MiB

// The 32-bit hand-over entry's offset in the protected-mode image, which the
// boot header's firmware_handover_offset names for loaders; the 64-bit one
// lies 0x200 bytes further on.
inline constexpr uint32_t firmware_handover_offset = 0x190;

// ------------------------------------------------------ descriptor tables
// Code at 0x10 and data at 0x18 in every table the 32-bit entry is reached
// on (the loader's, the setup code's, the firmware's at the 32-bit
// hand-over), and so in the image's own tables too, which add the task
// segment at 0x20: the setup code's and the long-mode ones
// (decompressor_gdt, the EFI stub's thunk_gdt and handoff_gdt).
inline constexpr uint16_t code_selector = 0x10;
inline constexpr uint16_t data_selector = 0x18;
inline constexpr uint16_t task_selector = 0x20;

// The descriptors of the image's own tables; all are ring 0 and present,
// with base 0.
inline constexpr uint64_t code64_descriptor = 0x00AF9A000000FFFF; // 64-bit code (L set), execute/read
inline constexpr uint64_t code32_descriptor = 0x00CF9A000000FFFF; // 32-bit code, 4 GiB, execute/read
inline constexpr uint64_t data_descriptor = 0x00CF92000000FFFF;   // data, 4 GiB, read/write
inline constexpr uint64_t task_descriptor = 0x0080890000000000;   // available task segment, limit 0

} // namespace tovak
