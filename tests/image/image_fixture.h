// Synthetic inputs of the image tool: a setup link (first sector with the
// stub, e_lfanew and refusal message, boot_header with its fixed values and
// zero derived fields, code, version text, data, setup_signature) and a
// protected-mode image (entry area, gzip member, code, zeroed checksum
// slot) with their layout files. The gzip members are built with the
// system zlib, and the header values written here come from the boot
// protocol's tables, not from the tool's own tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot_image_layout.h"

namespace image_fixture {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- setup

struct setup_shape {
    uint32_t version_text = 0x3530;
    uint32_t setup_signature = 0x3688; // setup.bin ends 4 bytes after it
    uint32_t setup_memory_end = 0x4970;
    std::string version = "6.1.0-tovak (builder@buildhost) #1 SMP Mon Jan 1 00:00:00 UTC 2024";
};

bytes make_setup_bin(const setup_shape& shape);
tovak::image::setup_layout setup_layout_of(const setup_shape& shape);
std::string setup_layout_text(const tovak::image::setup_layout& layout);

// --------------------------------------------------------------- gzip

// Raw DEFLATE data from the system zlib.
bytes raw_deflate(const bytes& data, int level = 9);
// DEFLATE data made of stored blocks of at most 65535 bytes.
bytes stored_deflate(const bytes& data);
// A gzip member around DEFLATE data of `data`: header with the given FLG
// (FNAME, FEXTRA, FCOMMENT and FHCRC fields filled in when set), then the
// DEFLATE bytes, then CRC32 and ISIZE (from the system zlib's crc32).
bytes gzip_member(const bytes& data, const bytes& deflate, uint8_t flags = 0,
                  const std::string& name = "kernel.elf");
// A member of exactly `length` bytes (stored blocks around pseudo-random
// data).
bytes gzip_member_of_length(uint64_t length);
bytes pseudo_random(size_t count, uint32_t seed);
uint32_t zlib_crc32(const uint8_t* data, size_t count);

// ------------------------------------------------------------- kernel

// One program header of a fixture kernel.
struct kernel_segment {
    uint32_t type = 1; // PT_LOAD
    uint64_t offset = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};
// An ELF64 x86-64 executable of `file_size` bytes (at least the header,
// the program headers and every segment's bytes, which hold a pattern)
// with these program headers at 0x40 and entry point `entry`; p_vaddr is
// p_paddr.
bytes kernel_elf(const std::vector<kernel_segment>& segments, uint64_t entry = 0x1000000,
                 uint64_t file_size = 0);
// The kernel of the small image: code at 16 MiB, data 16 KiB above it with
// memory beyond its file bytes.
bytes sound_kernel();

// ----------------------------------------------------- protected-mode image

struct pm_fixture {
    bytes bin;
    tovak::image::pm_layout layout;
};
// Entry code up to 0x3B4, the member, two zero bytes, `tail` bytes of
// code and data, zero padding to a whole paragraph with the checksum slot
// (four zero bytes) at the end. The memory layout puts a 0x10000-byte zero
// area and page tables behind the image and the moved copy far enough up.
pm_fixture make_pm(const bytes& member, uint64_t tail);
// The same with the sizes given exactly (for the reference-sized image).
pm_fixture make_pm_sized(const bytes& member, uint64_t image_size, uint64_t memory_size,
                         uint64_t moved_image_offset, uint64_t kernel_image_size,
                         uint64_t kernel_memory_size);

// -------------------------------------------------------------- inputs

struct image_inputs {
    bytes setup_bin;
    tovak::image::setup_layout setup;
    pm_fixture pm;
};
// A small image: 8 setup sectors, a compressed member of a few KiB.
image_inputs small_inputs();
// An image with the sizes of the reference build: 27 setup sectors,
// compressed_length 0x6533CA, image_paragraphs 0x65CDB, init_area_size
// 0x1435000, file length 0x6605B0.
image_inputs reference_inputs();
// Assembles the inputs; throws when the tool refuses them.
bytes build(const image_inputs& inputs);

// ---------------------------------------------------------- byte access

uint64_t read_le(const bytes& data, uint64_t offset, unsigned width);
void write_le(bytes& data, uint64_t offset, unsigned width, uint64_t value);
// Recomputes the trailing checksum word with the system zlib's crc32.
void reseal(bytes& image);

} // namespace image_fixture
