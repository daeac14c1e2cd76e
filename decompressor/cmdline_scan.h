// Command-line option scanners.
#pragma once

#include <stdint.h>

extern "C" {

// The last name=value word's value into buffer (at most size-1 bytes and a
// NUL); -1 when the address is 0 or no such word exists, else the value's
// full length. Reads no byte past (address & ~0xF) + 0xFFFF.
int find_option_value_at(uint64_t address, const char* name, char* buffer, int size);
// -1 when the address is 0, 0 when the bare word is absent, else the
// 1-based position of its first byte.
int find_option_word_at(uint64_t address, const char* word);
// find_option_value_at on the command line of current_boot_params.
int find_option_value(const char* name, char* buffer, int size);

}
