// The size of the decompressor's bump heap, for the decompressor, whose
// heap it is (zlib's stream record and inflate state while the kernel
// inflates, then the copy of the program header table that placement
// walks), and for the image tool, which refuses a kernel whose program
// header table would not fit in it.
//
// Header-only and freestanding.
#pragma once

#include <stdint.h>

namespace tovak {

inline constexpr uint64_t decompressor_heap_size = 0x8000;

} // namespace tovak
