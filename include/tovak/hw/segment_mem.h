// Real-mode memory outside the setup segment, reached through FS and GS.
// The setup code keeps CS = DS = ES = SS = its own segment; anything else
// (the command line, the BIOS configuration table, the text screen, the
// A20 wrap-around probe) is read and written through these accessors.
// Host builds link a fake one-megabyte real-mode memory.
#pragma once

#include <stdint.h>

namespace hw {

#if defined(TOVAK_HOST)
uint16_t get_fs();
void set_fs(uint16_t segment);
uint16_t get_gs();
void set_gs(uint16_t segment);
uint8_t fs_read8(uint16_t offset);
uint16_t fs_read16(uint16_t offset);
uint32_t fs_read32(uint16_t offset);
void fs_write8(uint16_t offset, uint8_t value);
void fs_write16(uint16_t offset, uint16_t value);
void fs_write32(uint16_t offset, uint32_t value);
uint8_t gs_read8(uint16_t offset);
uint16_t gs_read16(uint16_t offset);
uint32_t gs_read32(uint16_t offset);
void gs_write8(uint16_t offset, uint8_t value);
void gs_write16(uint16_t offset, uint16_t value);
void gs_write32(uint16_t offset, uint32_t value);
// The setup segment itself (DS) on the host: the segment number that the
// fake reports for DS, and host pointers for near addresses.
uint16_t get_ds();
#else
static inline uint16_t get_fs() { uint16_t s; asm volatile("movw %%fs, %0" : "=rm"(s)); return s; }
static inline void set_fs(uint16_t s) { asm volatile("movw %0, %%fs" : : "rm"(s)); }
static inline uint16_t get_gs() { uint16_t s; asm volatile("movw %%gs, %0" : "=rm"(s)); return s; }
static inline void set_gs(uint16_t s) { asm volatile("movw %0, %%gs" : : "rm"(s)); }
static inline uint16_t get_ds() { uint16_t s; asm volatile("movw %%ds, %0" : "=rm"(s)); return s; }

#define TOVAK_SEG_RW(seg, bits, suffix, reg)                                              \
    static inline uint##bits##_t seg##_read##bits(uint16_t off) {                        \
        uint##bits##_t v;                                                                 \
        asm volatile("mov" suffix " %%" #seg ":%1, %0" : "=" reg(v) : "m"(*(uint##bits##_t*)(uintptr_t)off)); \
        return v;                                                                         \
    }                                                                                     \
    static inline void seg##_write##bits(uint16_t off, uint##bits##_t v) {               \
        asm volatile("mov" suffix " %1, %%" #seg ":%0" : "+m"(*(uint##bits##_t*)(uintptr_t)off) : "ri"(v)); \
    }
TOVAK_SEG_RW(fs, 8, "b", "q")
TOVAK_SEG_RW(fs, 16, "w", "r")
TOVAK_SEG_RW(fs, 32, "l", "r")
TOVAK_SEG_RW(gs, 8, "b", "q")
TOVAK_SEG_RW(gs, 16, "w", "r")
TOVAK_SEG_RW(gs, 32, "l", "r")
#undef TOVAK_SEG_RW
#endif

// Near addresses in the setup segment (DS) as pointers: on the machine a
// pointer is the offset; on the host, offsets map into the fake real-mode
// memory at the segment that get_ds() reports (the setup heap lives there).
#if defined(TOVAK_HOST)
void* ds_pointer(uint32_t offset);
#else
static inline void* ds_pointer(uint32_t offset) { return (void*)(uintptr_t)offset; }
#endif

} // namespace hw
