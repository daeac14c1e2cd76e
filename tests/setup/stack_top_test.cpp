// Where setup_entry puts its stack (the rule that setup_entry.S follows).
#include <gtest/gtest.h>

#include "stack_top.h"

namespace {

struct stack_case {
    const char* what;
    uint16_t ss, ds, sp;
    uint8_t load_flags;
    uint16_t heap_end_offset;
    uint16_t memory_end;
    uint32_t top;
};

constexpr uint8_t heap_valid = tovak::heap_valid_flag;

constexpr stack_case stack_cases[] = {
    // The loader's own stack (SS = DS): its SP, rounded down to a dword.
    {"SS = DS, SP 0: the segment's top", 0x1000, 0x1000, 0x0000, 0, 0, 0x4970, 0xFFFC},
    {"SS = DS keeps SP", 0x1000, 0x1000, 0x9000, 0, 0, 0x4970, 0x9000},
    {"SS = DS, SP rounded down", 0x1000, 0x1000, 0x9003, 0, 0, 0x4970, 0x9000},
    {"SS = DS, SP 2 rounds to 0: the top", 0x1000, 0x1000, 0x0002, 0, 0, 0x4970, 0xFFFC},
    {"SS = DS ignores the heap end", 0x1000, 0x1000, 0x8000, heap_valid, 0x2000, 0x4970, 0x8000},
    // A stack of our own above the data...
    {"no heap: above setup_memory_end", 0x0030, 0x1000, 0x0100, 0, 0x9000, 0x4970, 0x4B70},
    {"no heap: heap end ignored", 0x0030, 0x1000, 0x0100, 0x7F, 0xF000, 0x4970, 0x4B70},
    {"no heap: unaligned memory end", 0x0030, 0x1000, 0x0100, 0, 0, 0x4971, 0x4B70},
    // ...or above the heap end that the loader granted.
    {"heap end 0x9001", 0x0030, 0x1000, 0x0100, heap_valid, 0x9001, 0x4970, 0x9200},
    {"heap end 0xFDFF: 0xFFFF rounded", 0x0030, 0x1000, 0x0100, heap_valid, 0xFDFF, 0x4970, 0xFFFC},
    {"heap end 0xFE00 overflows to 0", 0x0030, 0x1000, 0x0100, heap_valid, 0xFE00, 0x4970, 0xFFFC},
    {"heap end 0xFFFF overflows", 0x0030, 0x1000, 0x0100, heap_valid, 0xFFFF, 0x4970, 0xFFFC},
    {"heap end 0xFDFB with other load flags", 0x0030, 0x1000, 0x0100, heap_valid | 0x01, 0xFDFB, 0x4970, 0xFFF8},
};

TEST(SetupStackTop, Table) {
    for (const stack_case& c : stack_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(setup_stack_top(c.ss, c.ds, c.sp, c.load_flags, c.heap_end_offset, c.memory_end),
                  c.top);
    }
}

// The rule is usable where the entry's constants are fixed at compile time.
static_assert(setup_stack_top(0x2000, 0x2000, 0, 0, 0, 0x4970) == 0xFFFC);

} // namespace
