// The last check before the switch to protected mode: the memory that the
// decompressor is about to write (the output area, init_area_size bytes
// from the output address on) must be RAM that the BIOS memory map calls
// usable, and must not hold what the loader handed over (the initial RAM
// disk, the command line). Without a memory map (no E820h
// entries) only the second half is checked.
#pragma once

#include <stdint.h>

// The output address the decompressor will choose for an image started at
// `image_start`: rounded up to `alignment` (2 MiB when that is 0 or not a
// power of two), 16 MiB when lower.
uint64_t expected_output_address(uint32_t image_start, uint32_t alignment);

// Prints the reason and stops in setup_halt when the output area is not
// usable RAM or overlaps one of the loader's ranges; returns otherwise.
void check_output_area();
