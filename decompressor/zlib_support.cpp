// What zlib takes from its environment. Built without a C library, zlib
// calls zmemcpy() where it would call memcpy(); here that is copy_bytes,
// so inflate's stored-block and window copies run through the same forward
// copy as the rest of the decompressor. Inflate needs no other routine:
// its allocator comes with each stream, and zmemcmp()/zmemzero() are only
// used by deflate.
#include "memory_routines.h"

extern "C" {
#include "zutil.h"
}

extern "C" void ZLIB_INTERNAL zmemcpy(Bytef* destination, const Bytef* source, uInt count) {
    copy_bytes(destination, source, count);
}
