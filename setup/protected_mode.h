// The setup code's last step: interrupts and NMI off (or the loader's hook),
// A20 open, x87 reset, interrupt controllers masked, an empty interrupt
// table and setup_code_gdt loaded, then the switch to flat 32-bit protected
// mode and the jump to entry32_address with boot_params in ESI.
#pragma once

#include <stdint.h>

#include "tovak/hw/cpu.h"

// setup_code_gdt's limit: its last slot is the task segment's
// (tovak::task_selector); 0x08 is unused.
inline constexpr uint16_t setup_code_gdt_limit = 0x27;

inline constexpr uint16_t cmos_index_port = 0x70;
inline constexpr uint8_t cmos_nmi_off = 0x80;
inline constexpr uint16_t x87_clear_busy_port = 0xF0;
inline constexpr uint16_t x87_reset_port = 0xF1;
inline constexpr uint16_t pic_primary_mask_port = 0x21;
inline constexpr uint16_t pic_secondary_mask_port = 0xA1;
inline constexpr uint8_t pic_primary_mask = 0xFB;   // all but the cascade, line 2
inline constexpr uint8_t pic_secondary_mask = 0xFF;

// Null, unused, flat code, flat data, task segment (base 0x1000, limit
// 103). The processor marks the task descriptor busy when TR is loaded.
extern uint64_t setup_code_gdt[5];
extern hw::descriptor_table_register32 setup_code_gdt_pointer;
extern const hw::descriptor_table_register32 setup_null_idt;

#if defined(__i386__)
#define TOVAK_SWITCH_ARGS __attribute__((regparm(3)))
#else
#define TOVAK_SWITCH_ARGS
#endif

extern "C" {
// Sets CR0.PE and far-jumps to pm32_landing, which loads the data and task
// selectors, makes the stack pointer linear, clears the other registers and
// jumps to `entry` with EAX = entry and ESI = boot_params_linear. The
// descriptor tables must be loaded. Arguments in EAX and EDX.
[[noreturn]] void protected_mode_switch(uint32_t entry, uint32_t boot_params_linear) TOVAK_SWITCH_ARGS;
}

[[noreturn]] void protected_mode_enter();
