// String and number routines of the freestanding code (decompressor and
// EFI stub; the setup code builds its own copy from the same source).
#pragma once

#include <stdint.h>

extern "C" {

int string_compare_n(const char* a, const char* b, uint64_t n);
uint64_t string_length(const char* text);
const char* find_substring(const char* haystack, const char* needle);
uint64_t parse_number(const char* text, const char** end_out, uint32_t base);

}
