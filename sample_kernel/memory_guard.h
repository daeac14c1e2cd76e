// A guard range: memory that a loader fills with this pattern and names on
// the kernel command line as "memory_guard=<start>,<bytes>" (hexadecimal,
// 0x prefixes allowed); the sample kernel reports whether the pattern is
// still there. The hand-over loader of the tests puts one right behind the
// image's file, where nothing of the boot may write.
#pragma once

#include <stdint.h>

namespace tovak_guard {

inline constexpr char option[] = "memory_guard=";

// The byte at `offset` from the guard's start: it changes with the offset,
// so neither zeroes nor a shifted copy of the range pass for it.
constexpr uint8_t pattern_byte(uint64_t offset) {
    return uint8_t((offset * 0x9D) ^ (offset >> 9) ^ 0xA5);
}

} // namespace tovak_guard
