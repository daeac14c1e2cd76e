// String and number routines of the image code, the same source in every
// build (64-bit images, 16-bit setup code, host tests). Lengths and
// counts are size_t, as in memory_routines.h; parse_number's value is 64
// bits wide everywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Compares at most n bytes, stopping after a NUL common to both: 0 when
// equal, else -1 or 1 as the first differing byte (unsigned) orders them.
int string_compare_n(const char* a, const char* b, size_t n);
size_t string_length(const char* text);
// The first occurrence of needle in haystack (haystack itself for an empty
// needle), or null.
const char* find_substring(const char* haystack, const char* needle);
// Digits in `base` (0: 0x... hex, 0... octal, else decimal; 16 skips a
// leading 0x) up to the first byte that is none; the end goes to *end_out
// when that is not null. The value wraps modulo 2^64.
uint64_t parse_number(const char* text, const char** end_out, uint32_t base);

}
