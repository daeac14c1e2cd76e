// The parts of the ELF64 format that the decompressor reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tovak::elf {

inline constexpr uint32_t magic = 0x464C457F; // 0x7F 'E' 'L' 'F', little-endian
inline constexpr uint32_t pt_load = 1;

struct __attribute__((packed)) file_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};

struct __attribute__((packed)) program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};

static_assert(sizeof(file_header) == 64);
static_assert(offsetof(file_header, e_entry) == 0x18);
static_assert(offsetof(file_header, e_phoff) == 0x20);
static_assert(offsetof(file_header, e_phnum) == 0x38);
static_assert(sizeof(program_header) == 56);
static_assert(offsetof(program_header, p_offset) == 0x08);
static_assert(offsetof(program_header, p_paddr) == 0x18);
static_assert(offsetof(program_header, p_filesz) == 0x20);

} // namespace tovak::elf
