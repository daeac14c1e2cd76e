/*
 * Copies, fills and compares raw memory, keeping no state between calls. Target builds also define
 * the standard names: memcpy is copy_bytes, and memmove hands it every move whose destination is
 * not above the source, so copy_bytes must keep its ascending order.
 */
#include "memory_routines.h"

extern "C" {

void* copy_bytes(void* destination, const void* source, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    // For 29 bytes, 3 units move 24 and the byte loop moves the last 5.
    for (size_t units = count / 8; units != 0; --units) {
        uint64_t unit;
        // The whole unit is loaded before any is stored, so a destination 3 bytes below the source
        // overwrites only bytes already read.
        __builtin_memcpy(&unit, s, 8); // one unaligned 8-byte load
        __builtin_memcpy(d, &unit, 8);
        d += 8;
        s += 8;
    }
    for (size_t rest = count % 8; rest != 0; --rest) *d++ = *s++;
    return destination;
}

void* set_bytes(void* destination, int value, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto byte = static_cast<uint8_t>(value);
    for (int32_t stored = 0; static_cast<size_t>(stored) < count; ++stored) d[stored] = byte;
    return destination;
}

int bytes_differ(const void* a, const void* b, size_t count) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i)
        if (x[i] != y[i]) return 1;
    return 0;
}

} // extern "C"

#if defined(TOVAK_TARGET)
// The compiler may emit calls to these for structure copies and clears;
// there is no library to provide them.
extern "C" {
void* memcpy(void* d, const void* s, size_t n) { return copy_bytes(d, s, n); }
void* memset(void* d, int v, size_t n) {
    auto* p = static_cast<uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v);
    return d;
}
void* memmove(void* d, const void* s, size_t n) {
    auto* dp = static_cast<uint8_t*>(d);
    const auto* sp = static_cast<const uint8_t*>(s);
    if (dp <= sp) return copy_bytes(d, s, n);
    // Going down from the end reads the overlapped source tail before it is overwritten.
    while (n != 0) {
        --n;
        dp[n] = sp[n];
    }
    return d;
}
int memcmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    // Bytes compare unsigned: 0x80 against 0x7F gives 1.
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
}
#endif
