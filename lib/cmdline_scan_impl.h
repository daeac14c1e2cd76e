// The command-line scanners' state machines, written once for both images.
//
// The 64-bit images instantiate them over physical memory
// (cmdline_scan.cpp); the setup code instantiates them over its FS segment
// (cmdline_scan_real_mode.h, cmdline_scan_real_mode.cpp). A line source is
// any type with
//
//     uint32_t length() const;      // bytes in the scan window, 1..65,536
//     uint8_t at(uint32_t i) const; // byte i of the line, i < length()
//
// The window runs from the line's address to the last byte of the 64 KiB
// that a real-mode segment (address >> 4) reaches: 65,536 - (address mod 16)
// bytes. A NUL ends the line earlier; no byte at or past length() is read.
//
// Words are separated by any byte from 0x01 to 0x20; every byte from 0x21
// to 0xFF is a word character. There is no quoting.
#pragma once

#include <stdint.h>

namespace tovak::cmdline {

// Bytes in the scan window of a line at `address`.
constexpr uint32_t window_length(uint64_t address) {
    return 0x10000u - static_cast<uint32_t>(address & 0xF);
}

constexpr bool is_separator(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// The value of the last `name`=value word on the line: at most size - 1
// value bytes and a NUL go into `buffer` (nothing when size is 0 or less).
// Returns -1 when there is no such word (the buffer then holds an empty
// text), else the value's full length, which may exceed what was stored.
template <typename Source>
int scan_option_value(const Source& line, const char* name, char* buffer, int size) {
    enum { word_start, name_compare, word_skip, value_copy } state = word_start;
    int result = -1;
    char* out = buffer;
    const char* cursor = name;
    const uint32_t length = line.length();

    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = line.at(i);
        if (c == 0) break;
        switch (state) {
        case word_start:
            if (is_separator(c)) break;
            cursor = name;
            state = name_compare;
            [[fallthrough]];
        case name_compare:
            if (c == '=' && *cursor == 0) {
                out = buffer; // a later option word starts the value afresh
                result = 0;
                state = value_copy;
            } else if (is_separator(c)) {
                state = word_start;
            } else if (c != static_cast<uint8_t>(*cursor++)) {
                // Past the name's end the comparison is with its NUL, which
                // no word character equals: a longer word is skipped.
                state = word_skip;
            }
            break;
        case word_skip:
            if (is_separator(c)) state = word_start;
            break;
        case value_copy:
            if (is_separator(c)) {
                state = word_start;
                break;
            }
            if (size > 0 && result < size - 1) *out++ = static_cast<char>(c);
            ++result;
            break;
        }
    }
    if (size > 0) *out = 0;
    return result;
}

// The 1-based position of the first bare `word` on the line, or 0 when it
// is absent. A match counts only when a NUL or a separator inside the
// window follows it.
template <typename Source>
int scan_option_word(const Source& line, const char* word) {
    enum { word_start, word_compare, word_skip } state = word_start;
    int start = 0;
    const char* cursor = word;
    const uint32_t length = line.length();

    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = line.at(i);
        const int position = static_cast<int>(i) + 1;
        switch (state) {
        case word_start:
            if (c == 0) return 0;
            if (is_separator(c)) break;
            start = position;
            cursor = word;
            state = word_compare;
            [[fallthrough]];
        case word_compare:
            if (*cursor == 0) { // every byte of the word has matched
                if (c == 0 || is_separator(c)) return start;
                state = word_skip;
            } else if (c == 0) {
                return 0;
            } else if (is_separator(c)) {
                state = word_start; // a shorter word; look at the next one
            } else if (c != static_cast<uint8_t>(*cursor++)) {
                state = word_skip;
            }
            break;
        case word_skip:
            if (c == 0) return 0;
            if (is_separator(c)) state = word_start;
            break;
        }
    }
    return 0;
}

} // namespace tovak::cmdline
