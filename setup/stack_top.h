// Where setup_entry puts the top of its stack. setup_entry.S computes the
// same in assembly (it runs before any stack of ours exists); this is the
// rule in one place, for the host tests and for anyone reading the entry.
#pragma once

#include <stdint.h>

#include "tovak/boot_params.h"

// ss, ds, sp: the registers as the loader left them. load_flags and
// heap_end_offset: the header fields in the setup segment. memory_end:
// setup_memory_end, the end of the zero-filled data.
//
// A loader that set SS = DS chose the stack itself: its SP stays. Otherwise
// the stack goes 512 bytes above the heap end that the loader granted (or
// above our own data when it granted none); a top past 0xFFFF wraps to 0.
// The top is then rounded down to a dword, and 0 means the segment's end.
constexpr uint32_t setup_stack_top(uint16_t ss, uint16_t ds, uint16_t sp, uint8_t load_flags,
                                   uint16_t heap_end_offset, uint16_t memory_end) {
    uint32_t top = sp;
    if (ss != ds) {
        top = (load_flags & tovak::heap_valid_flag) ? heap_end_offset : memory_end;
        top += 0x200;
        if (top > 0xFFFF) top = 0;
    }
    top &= ~uint32_t(3);
    if (top == 0) top = 0xFFFC;
    return top;
}
