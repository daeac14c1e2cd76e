// Freestanding memory routines of the image code. The 64-bit images
// (decompressor, zlib's inflate, EFI stub) build memory_routines.cpp; the
// setup code has its own copy_bytes, a string move in 4-byte units
// (setup/bios_runtime.cpp), and none of the others.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Byte counts are size_t in every build: 64 bits in the 64-bit images,
// 32 bits in the 16-bit setup code.

// Copies `count` bytes in ascending address order, in units of 8 bytes
// (4 in the setup code), then the rest one byte at a time. Overlap is safe
// only when the destination lies at or below the source. Returns the
// destination.
void* copy_bytes(void* destination, const void* source, size_t count);

// Stores the low 8 bits of `value` `count` times. Returns the destination.
void* set_bytes(void* destination, int value, size_t count);

// 0 when the `count` bytes (at least 1) are equal, 1 when any differs.
int bytes_differ(const void* a, const void* b, size_t count);

}
