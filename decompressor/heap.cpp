#include "decompress_kernel.h"

// Not initialised here: the heap variables sit in the zero-filled area.
extern "C" {
uint64_t heap_start;
uint64_t heap_limit;
uint64_t heap_next;
int32_t heap_live_count;

uint64_t heap_alloc(uint64_t size) {
    const uint64_t from = heap_next != 0 ? heap_next : heap_start;
    const uint64_t block = (from + 3) & ~uint64_t(3);
    heap_next = block + size;
    // A block that would end exactly at the limit is refused as well.
    if (heap_limit != 0 && heap_next >= heap_limit) return 0;
    ++heap_live_count;
    return block;
}

void heap_free(uint64_t) {
    if (--heap_live_count == 0) heap_next = heap_start;
}
}
