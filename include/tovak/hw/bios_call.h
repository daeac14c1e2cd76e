// The one way the setup code reaches the PC BIOS: a 44-byte register
// record that bios_call pops into the registers before the software
// interrupt and pushes back after it. Its order is the push-all order of
// the eight general registers, then GS, FS, ES, DS and EFLAGS.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) bios_call_regs {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    union { uint32_t ebp; uint16_t bp; };
    uint32_t esp_slot; // ignored when loading; meaningless after the call
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    union { uint32_t eflags; uint16_t flags; };
};

static_assert(sizeof(bios_call_regs) == 44);
static_assert(offsetof(bios_call_regs, edi) == 0);
static_assert(offsetof(bios_call_regs, esi) == 4);
static_assert(offsetof(bios_call_regs, ebp) == 8);
static_assert(offsetof(bios_call_regs, esp_slot) == 12);
static_assert(offsetof(bios_call_regs, ebx) == 16);
static_assert(offsetof(bios_call_regs, bh) == 17);
static_assert(offsetof(bios_call_regs, edx) == 20);
static_assert(offsetof(bios_call_regs, dh) == 21);
static_assert(offsetof(bios_call_regs, ecx) == 24);
static_assert(offsetof(bios_call_regs, ch) == 25);
static_assert(offsetof(bios_call_regs, eax) == 28);
static_assert(offsetof(bios_call_regs, ah) == 29);
static_assert(offsetof(bios_call_regs, gs) == 32);
static_assert(offsetof(bios_call_regs, fs) == 34);
static_assert(offsetof(bios_call_regs, es) == 36);
static_assert(offsetof(bios_call_regs, ds) == 38);
static_assert(offsetof(bios_call_regs, eflags) == 40);

inline constexpr uint32_t eflags_carry = 0x0001;
inline constexpr uint32_t eflags_zero = 0x0040;
inline constexpr uint32_t eflags_interrupt = 0x0200;
inline constexpr uint32_t eflags_direction = 0x0400;

// BIOS interrupts the setup code uses.
inline constexpr uint8_t bios_int_video = 0x10;
inline constexpr uint8_t bios_int_system = 0x15;
inline constexpr uint8_t bios_int_keyboard = 0x16;
inline constexpr uint8_t bios_int_clock = 0x1A;

extern "C" {
// Loads `in` into the registers, runs INT `interrupt`, and stores the
// registers after it into `out` (which may be `in`, or null). Both records
// lie in the setup segment.
void bios_call(uint8_t interrupt, const bios_call_regs* in, bios_call_regs* out);
}

// Far-calls real-mode code outside the setup code (a boot loader's hook) at
// `far_pointer`: offset in the low 16 bits, segment in the high 16 bits. The
// called code returns with a 16-bit far return; the caller's general and
// segment registers and its flags are kept around it.
#if defined(TOVAK_HOST)
extern "C" void real_mode_far_call(uint32_t far_pointer);
#else
static inline void real_mode_far_call(uint32_t far_pointer) {
    // A far return into the target, with our own return address (CS and
    // the local label) pushed beneath it.
    asm volatile("pushal\n\t"
                 "pushw %%ds\n\tpushw %%es\n\tpushw %%fs\n\tpushw %%gs\n\t"
                 "pushfl\n\t"
                 "pushw %%cs\n\t"
                 "pushw $1f\n\t"
                 "pushl %0\n\t"
                 "lretw\n"
                 "1:\n\t"
                 "popfl\n\t"
                 "popw %%gs\n\tpopw %%fs\n\tpopw %%es\n\tpopw %%ds\n\t"
                 "popal"
                 :
                 : "r"(far_pointer)
                 : "memory", "cc");
}
#endif
