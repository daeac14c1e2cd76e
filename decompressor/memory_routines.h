// Freestanding memory routines shared by the decompressor, zlib's inflate
// and the EFI stub.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Copies `count` bytes in ascending address order: count / 8 eight-byte
// units, then the rest one byte at a time. Overlap is safe only when the
// destination lies at or below the source. Returns the destination.
void* copy_bytes(void* destination, const void* source, uint64_t count);

// Stores the low 8 bits of `value` `count` times. Returns the destination.
void* set_bytes(void* destination, int value, uint64_t count);

// 0 when the `count` bytes (at least 1) are equal, 1 when any differs.
int bytes_differ(const void* a, const void* b, uint64_t count);

}
