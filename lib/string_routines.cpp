#include "string_routines.h"

#include "memory_routines.h"

// Plain C++ on purpose: the setup code compiles this file for real mode
// (-m16), so nothing here may need more than the compiler's own helpers.

extern "C" {

int string_compare_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<uint8_t>(a[i]);
        const auto y = static_cast<uint8_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0; // both texts end here
    }
    return 0;
}

size_t string_length(const char* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

const char* find_substring(const char* haystack, const char* needle) {
    const size_t m = string_length(needle);
    if (m == 0) return haystack;
    const size_t h = string_length(haystack);
    if (m > h) return nullptr;
    for (size_t i = 0; i <= h - m; ++i)
        if (bytes_differ(haystack + i, needle, m) == 0) return haystack + i;
    return nullptr;
}

namespace {

inline bool is_x_letter(uint8_t b) { return (b | 0x20) == 'x'; }

inline bool is_hex_digit(uint8_t b) {
    return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f');
}

// The value of a digit byte ('0'-'9', 'a'-'f', 'A'-'F'); false for any
// other byte.
inline bool digit_value(uint8_t b, uint32_t& value) {
    if (b >= '0' && b <= '9') {
        value = b - '0';
        return true;
    }
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'f') {
        value = (b | 0x20) - 0x57u;
        return true;
    }
    return false;
}

} // namespace

uint64_t parse_number(const char* text, const char** end_out, uint32_t base) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    if (base == 0) {
        if (p[0] == '0') {
            if (is_x_letter(p[1]) && is_hex_digit(p[2])) {
                base = 16;
                p += 2;
            } else {
                base = 8;
            }
        } else {
            base = 10;
        }
    } else if (base == 16) {
        if (p[0] == '0' && is_x_letter(p[1])) p += 2;
    }

    uint64_t value = 0;
    for (;;) {
        uint32_t digit;
        if (!digit_value(*p, digit) || digit >= base) break;
        value = value * base + digit; // wraps modulo 2^64
        ++p;
    }
    if (end_out) *end_out = reinterpret_cast<const char*>(p);
    return value;
}

} // extern "C"
