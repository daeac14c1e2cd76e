// Kernel extraction: the decompressor's main routine and its companions.
// Addresses are physical (identity-mapped while the decompressor runs);
// the code reaches memory through hw::phys_ptr.
#pragma once

#include <stdint.h>

#include "tovak/boot_params.h"
#include "tovak/decompressor_heap.h"
#include "tovak/elf_load_rules.h"

extern "C" {

// The kernel image is linked to run here; a PT_LOAD segment whose p_paddr
// is P belongs at output + (P - kernel_link_address).
inline constexpr uint64_t kernel_link_address = tovak::elf::kernel_link_base;
// Size of the bump heap that starts at decompress_kernel's heap argument
// (shared with the image tool).
using tovak::decompressor_heap_size;
// Capacity that no_more_input is told a refill buffer has.
inline constexpr uint64_t refill_buffer_size = 16384;

// Prepares the record, starts the console, inflates the gzip-wrapped ELF64
// kernel image in place at `output`, places its PT_LOAD segments and
// returns `output`. Every failure ends in fatal_error. `output_length` and
// `run_size` are passed by the caller and not used.
uint64_t decompress_kernel(uint64_t record, uint64_t heap, uint64_t input, uint64_t input_length,
                           uint64_t output, uint64_t output_length, uint64_t run_size);

// Zeroes the spans that a loader which did not clear the record left stale.
void clear_stale_boot_fields(tovak::boot_params* record);

// Bump heap. All of it lies in the zero-filled area, so it starts empty.
extern uint64_t heap_start;      // first byte of the heap
extern uint64_t heap_limit;      // first byte past it; 0 = no limit
extern uint64_t heap_next;       // bump pointer; 0 = nothing taken yet
extern int32_t heap_live_count;  // blocks taken and not yet freed

// A 4-byte aligned block, or 0 when it would reach the limit. A refused
// request still moves heap_next.
uint64_t heap_alloc(uint64_t size);
// Forgets one block; when none is left the whole heap is free again.
void heap_free(uint64_t block);

// Inflates the gzip member at `input` to `output` through zlib's raw
// inflate, with the stream record and the inflate state taken from the
// heap and no separate history window. Returns zlib's last result; every
// failure it detects ends in fatal_error.
int inflate_gzip_payload(uint64_t input, uint64_t input_length, uint64_t output);

// Input refill: the whole input is in memory from the start, so a request
// for more always fails with -1.
int64_t no_more_input(uint64_t buffer, uint64_t capacity);

// Where the segments may go. run_moved_image sets the first two (in the
// zero area, after clearing it); inflate_gzip_payload sets the third.
// All three count bytes from the output address.
extern uint64_t output_area_size;   // init_area_size: the memory this image may use
extern uint64_t moved_code_offset;  // where the moved copy's code starts; the moves end at or below it
extern uint64_t inflated_size;      // bytes of the inflated kernel image

// Moves the PT_LOAD segments of the ELF64 image at `output` into place,
// after checking every program header against the placement rules
// (elf_load_rules.h); a header that breaks one ends in fatal_error.
void place_elf_segments(uint64_t output);

}
