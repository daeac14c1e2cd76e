// Report lines of the programs that run inside the guest (the sample
// kernel, the test loader): "<Prefix>key=value\n" written one character at
// a time through the program's own PutChar. Freestanding and header-only:
// the loader builds it for i686, the kernel for x86-64.
#pragma once

#include <stdint.h>

namespace tovak_report {

template <void (*PutChar)(char), const char* Prefix>
struct report_output {
    static void put_str(const char* s);
    // Lower-case hex without leading zeros: 0x0, 0x1f, ...
    static void put_hex(uint64_t v);
    static void put_dec(uint64_t v);
    // "<Prefix>key="
    static void begin_field(const char* key);
    // "<Prefix>key=VALUE\n"
    static void field_hex(const char* key, uint64_t v);
    static void field_text(const char* key, const char* v);
};

// Defined out of the class so that they are not marked inline: the
// compiler inlines them as it would the program's own static functions.

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::put_str(const char* s) {
    while (*s) PutChar(*s++);
}

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::put_hex(uint64_t v) {
    put_str("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) PutChar("0123456789abcdef"[(v >> shift) & 0xF]);
}

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::put_dec(uint64_t v) {
    char digits[21];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) PutChar(digits[--n]);
}

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::begin_field(const char* key) {
    put_str(Prefix);
    put_str(key);
    PutChar('=');
}

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::field_hex(const char* key, uint64_t v) {
    begin_field(key);
    put_hex(v);
    PutChar('\n');
}

template <void (*PutChar)(char), const char* Prefix>
void report_output<PutChar, Prefix>::field_text(const char* key, const char* v) {
    begin_field(key);
    put_str(v);
    PutChar('\n');
}

} // namespace tovak_report
