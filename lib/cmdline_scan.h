// Command-line option scanners. The state machines are written once
// (cmdline_scan_impl.h); each build reads the line through its own line
// source: the 64-bit images through physical memory (cmdline_scan.cpp),
// the 16-bit setup code through FS (cmdline_scan_real_mode.cpp). Addresses
// are uintptr_t: 64 bits in the 64-bit images, 32 bits in the setup code,
// which reaches no line above 0xFFFFF.
//
// find_option_value, the lookup on the image's own command line, is one
// of the hooks each image provides (image_hooks.h).
#pragma once

#include <stdint.h>

#include "image_hooks.h"

extern "C" {

// The last name=value word's value into buffer (at most size-1 bytes and a
// NUL); -1 when the address is 0 or no such word exists, else the value's
// full length. Reads no byte past (address & ~0xF) + 0xFFFF.
int find_option_value_at(uintptr_t address, const char* name, char* buffer, int size);
// -1 when the address is 0, 0 when the bare word is absent, else the
// 1-based position of its first byte.
int find_option_word_at(uintptr_t address, const char* word);

}
