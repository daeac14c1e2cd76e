// libFuzzer target over the command-line scanners and parse_number.
//
// Built without the host fakes: the scanners read the line straight from
// memory (physical address = host address), and the line is placed so that
// its 64 KiB scan window ends where a PROT_NONE page begins. Every result is
// checked against a plain reference that works on a copy of the window.
//
// Input: byte 0: window alignment (bits 0-3), and with bits 4 and 5 both
// set the line goes to the window's end (its first byte fills the window,
// the rest ends at the window's last byte); byte 1: value buffer size;
// byte 2: base for parse_number; byte 3: the option name and bare word
// (bit 7 clear: one from a list; set: the next (byte 3 & 0xF) input bytes);
// then the line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline_scan.h"
#include "cmdline_scan_impl.h"
#include "console.h"
#include "string_routines.h"

// The decompressor's console defines this; find_option_value reads it.
extern "C" tovak::boot_params* current_boot_params = nullptr;

namespace {

constexpr size_t window_bytes = 0x10000;

[[noreturn]] void fail(const char* what, long got, long want) {
    std::fprintf(stderr, "inconsistent: %s: got %ld, expected %ld\n", what, got, want);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "inconsistent: %s\n", what);
        std::abort();
    }
}

// 64 KiB readable, then one page that faults on any access.
uint8_t* guarded_region() {
    static uint8_t* region = [] {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, window_bytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || mprotect(static_cast<uint8_t*>(p) + window_bytes, page, PROT_NONE) != 0)
            std::abort();
        return static_cast<uint8_t*>(p);
    }();
    return region;
}
uint8_t* guard_page() { return guarded_region() + window_bytes; }

const char* const names[] = {"earlyprintk", "console", "debug", "a", "", "=", "console=", "x=y", "ttyS"};

// ------------------------------------------------------------ reference
struct word {
    size_t start, length;
    bool followed; // a byte (NUL or separator) follows inside the window
};

bool is_word_byte(uint8_t c) { return c > 0x20; }

// The words of a line: the window up to its first NUL.
std::vector<word> split(const uint8_t* line, size_t window) {
    std::vector<word> words;
    size_t i = 0;
    for (;;) {
        while (i < window && line[i] != 0 && !is_word_byte(line[i])) ++i;
        if (i == window || line[i] == 0) break;
        const size_t start = i;
        while (i < window && is_word_byte(line[i])) ++i;
        words.push_back({start, i - start, i < window});
    }
    return words;
}

void check_value_scan(const uint8_t* line, size_t window, const std::vector<word>& words,
                      const std::string& name, int size) {
    int want = -1;
    size_t value_start = 0;
    const std::string option = name + "=";
    for (const auto& w : words) {
        if (w.length >= option.size() && std::memcmp(line + w.start, option.data(), option.size()) == 0) {
            want = int(w.length - option.size());
            value_start = w.start + option.size();
        }
    }

    static char buffer[256 + 64];
    std::memset(buffer, 0x5A, sizeof buffer);
    const uint64_t address = reinterpret_cast<uintptr_t>(line);
    const int got = find_option_value_at(address, name.c_str(), buffer, size);
    if (got != want) fail("find_option_value_at result", got, want);

    if (size > 0) {
        const size_t stored = want < 0 ? 0 : std::min<size_t>(size_t(want), size_t(size - 1));
        check(std::memcmp(buffer, line + value_start, stored) == 0, "value bytes");
        check(buffer[stored] == 0, "value NUL");
    }
    for (size_t i = size_t(size); i < sizeof buffer; ++i)
        check(buffer[i] == 0x5A, "byte written past the buffer size");

    // The same line through current_boot_params, both halves of the address.
    tovak::boot_params params{};
    params.boot_header.command_line_address = uint32_t(address);
    params.command_line_address_high = uint32_t(address >> 32);
    current_boot_params = &params;
    static char again[256 + 64];
    const int via_params = find_option_value(name.c_str(), again, size);
    current_boot_params = nullptr;
    if (via_params != got) fail("find_option_value", via_params, got);
    if (size > 0) check(std::strcmp(again, buffer) == 0, "find_option_value buffer");
    (void)window;
}

void check_word_scan(const uint8_t* line, const std::vector<word>& words, const std::string& sought) {
    int want = 0;
    for (const auto& w : words) {
        if (w.followed && w.length == sought.size() && std::memcmp(line + w.start, sought.data(), w.length) == 0) {
            want = int(w.start) + 1;
            break;
        }
    }
    const int got = find_option_word_at(reinterpret_cast<uintptr_t>(line), sought.c_str());
    if (got != want) fail("find_option_word_at", got, want);
}

// parse_number over a NUL-terminated text that ends right at the guard.
void check_parse_number(const uint8_t* data, size_t size, uint32_t base) {
    size = std::min<size_t>(size, 256);
    char* text = reinterpret_cast<char*>(guard_page()) - (size + 1);
    std::memcpy(text, data, size);
    text[size] = 0;
    const auto* t = reinterpret_cast<const uint8_t*>(text);

    // Reference: prefix, then the longest run of digits below the base.
    uint32_t b = base;
    size_t pos = 0;
    auto hex = [](uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    if (b == 0) {
        if (t[0] == '0' && (t[1] | 0x20) == 'x' && hex(t[2])) {
            b = 16;
            pos = 2;
        } else {
            b = t[0] == '0' ? 8 : 10;
        }
    } else if (b == 16 && t[0] == '0' && (t[1] | 0x20) == 'x') {
        pos = 2;
    }
    uint64_t want = 0;
    for (;; ++pos) {
        const uint8_t c = t[pos];
        uint32_t d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        else break;
        if (d >= b) break;
        want = want * b + d;
    }

    const char* end = nullptr;
    const uint64_t got = parse_number(text, &end, base);
    check(end >= text && end <= text + size, "parse_number end outside the text");
    if (size_t(end - text) != pos) fail("parse_number end", long(end - text), long(pos));
    check(got == want, "parse_number value");
    check(parse_number(text, nullptr, base) == got, "parse_number without end_out");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const unsigned alignment = data[0] & 0xF;
    const bool at_end = (data[0] & 0x30) == 0x30;
    const int buffer_size = data[1];
    const uint32_t bases[] = {0, 16, 10, 8, 2, 36, uint32_t(data[2] >> 3), 1};
    const uint32_t base = bases[data[2] & 7];
    data += 4;
    size -= 4;

    std::string name;
    if (data[-1] & 0x80) {
        const size_t n = std::min<size_t>(data[-1] & 0xF, size);
        for (size_t i = 0; i < n && data[i] != 0; ++i) name += char(data[i]);
        data += n;
        size -= n;
    } else {
        name = names[data[-1] % (sizeof names / sizeof names[0])];
    }

    // The line, its window ending at the guard page.
    uint8_t* line = guarded_region() + alignment;
    const size_t window = window_bytes - alignment;
    check(tovak::cmdline::window_length(reinterpret_cast<uintptr_t>(line)) == window, "window length");
    if (at_end && size > 0) {
        // The line's first byte fills the window, and the rest of the line
        // ends exactly at the window's last byte.
        const size_t n = std::min(size - 1, window);
        std::memset(line, data[0], window - n);
        std::memcpy(line + window - n, data + 1, n);
    } else {
        const size_t n = std::min(size, window);
        std::memcpy(line, data, n);
        if (n < window) line[n] = 0;
    }

    const auto words = split(line, window);
    check_value_scan(line, window, words, name, buffer_size);
    check_word_scan(line, words, name);
    check_parse_number(data, size, base);
    return 0;
}
