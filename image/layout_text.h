// The text form of the build's layout files: one "key=0xHEX" line per
// value. The payload step writes the protected-mode image's file, the setup
// link writes its own, and the image tool reads both. Header-only, so that
// each tool builds it with its own flags and none has to link the other.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovak::image {

// "key=0xHEX\n", the value in upper-case hex digits.
inline std::string layout_line(const char* key, uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "0x%" PRIX64, value);
    return std::string(key) + "=" + digits + "\n";
}

// "key=0xHEX" lines; blank lines are skipped, spaces and tabs around a line
// and a trailing CR are ignored. Every wanted key must appear once; keys
// nobody asked for are allowed.
struct layout_entry {
    const char* key;
    uint64_t* value;
};
inline bool parse_layout_text(std::string_view text, std::span<const layout_entry> wanted,
                              std::string& error) {
    std::vector<bool> seen(wanted.size(), false);
    unsigned line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            error = "line " + std::to_string(line_number) + ": expected key=0xHEX, found \"" +
                    std::string(line) + "\"";
            return false;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (value.size() < 3 || value.size() > 18 || value[0] != '0' ||
            (value[1] != 'x' && value[1] != 'X')) {
            error = "line " + std::to_string(line_number) + ": value of " + std::string(key) +
                    " is not 0x followed by 1 to 16 hex digits: \"" + std::string(value) + "\"";
            return false;
        }
        uint64_t v = 0;
        for (char ch : value.substr(2)) {
            unsigned digit;
            if (ch >= '0' && ch <= '9')
                digit = unsigned(ch - '0');
            else if (ch >= 'a' && ch <= 'f')
                digit = unsigned(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F')
                digit = unsigned(ch - 'A' + 10);
            else {
                error = "line " + std::to_string(line_number) + ": value of " + std::string(key) +
                        " is not hexadecimal: \"" + std::string(value) + "\"";
                return false;
            }
            v = v << 4 | digit;
        }
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (key != wanted[i].key)
                continue;
            if (seen[i]) {
                error = "line " + std::to_string(line_number) + ": " + std::string(key) +
                        " given twice";
                return false;
            }
            seen[i] = true;
            *wanted[i].value = v;
        }
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (!seen[i]) {
            error = std::string("missing key ") + wanted[i].key;
            return false;
        }
    }
    return true;
}

} // namespace tovak::image
