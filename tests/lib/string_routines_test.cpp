#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "string_routines.h"

namespace {

struct compare_case {
    std::string a, b;
    uint64_t n;
    int expected;
};

TEST(StringCompareN, Table) {
    const compare_case cases[] = {
        {"serial,ttyS1,115200", "serial", 6, 0}, // a prefix of length n
        {"serial,ttyS1,115200", "serial", 7, 1}, // ',' against the NUL
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, 1},
        {"abc", "abd", 2, 0},                    // the difference lies past n
        {"\x80", "a", 1, 1},                     // bytes compare unsigned
        {"a", "\xff", 1, -1},
        {"ab", "ab", 10, 0},                     // both end at the same place
        {"ab", "abc", 3, -1},                    // the NUL is below 'c'
        {"abc", "ab", 3, 1},
        {"", "", 5, 0},
        {"x", "y", 0, 0},
        {"", "a", 0, 0},
        {"aaaz", "aaaa", 4, 1},                  // +1, not the byte difference
        {"aaaa", "aaaz", 4, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_compare_n(c.a.c_str(), c.b.c_str(), c.n), c.expected)
            << '"' << c.a << "\" vs \"" << c.b << "\" n=" << c.n;
}

TEST(StringCompareN, StopsAtTheFirstNulOfEitherText) {
    // Bytes after the NULs are different; a read past either NUL would
    // see them.
    const char a[] = {'a', 'b', 0, 'x', 'y'};
    const char b[] = {'a', 'b', 0, 'z', 'w'};
    EXPECT_EQ(string_compare_n(a, b, 5), 0);
}

TEST(StringLength, Table) {
    const struct {
        const char* text;
        uint64_t expected;
    } cases[] = {{"", 0}, {"a", 1}, {"earlyprintk", 11}, {"a\0bc", 1}, {"\x80\xff", 2}};
    for (const auto& c : cases) EXPECT_EQ(string_length(c.text), c.expected) << c.text;
}

TEST(FindSubstring, Table) {
    const struct {
        const char* haystack;
        const char* needle;
        long expected; // offset into the haystack, -1 for not found
    } cases[] = {
        {"abc", "", 0},             // empty needle: the haystack itself
        {"", "", 0},
        {"ab", "abc", -1},          // needle longer than haystack
        {"aaab", "ab", 2},          // overlapping partial matches are retried
        {"abab", "ab", 0},          // lowest position wins
        {"xyz", "z", 2},            // match ends at the haystack's end
        {"xyz", "yzq", -1},
        {"", "a", -1},
        {"efi=nochunk initrd=a", "initrd=", 12},
        {"initrd", "initrd=", -1},
    };
    for (const auto& c : cases) {
        const char* found = find_substring(c.haystack, c.needle);
        if (c.expected < 0)
            EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
        else
            EXPECT_EQ(found, c.haystack + c.expected) << c.haystack << " / " << c.needle;
    }
}

struct number_case {
    const char* text;
    uint32_t base;
    uint64_t value;
    size_t end; // offset of the first byte not consumed
};

TEST(ParseNumber, Table) {
    const number_case cases[] = {
        // base 0 picks the base from the prefix
        {"0x3f8", 0, 0x3F8, 5},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},           // octal
        {"08", 0, 0, 1},             // '8' is no octal digit
        {"0", 0, 0, 1},
        {"0x", 0, 0, 1},             // no hex digit after "0x": octal, only the '0'
        {"0xg", 0, 0, 1},
        {"115200n8", 0, 115200, 6},
        {"9600", 0, 9600, 4},
        {"", 0, 0, 0},
        // base 16 skips "0x" whatever follows
        {"0xg", 16, 0, 2},
        {"0x", 16, 0, 2},
        {"fF", 16, 255, 2},
        {"0x2f8,38400", 16, 0x2F8, 5},
        {"2F8", 16, 0x2F8, 3},
        {"0X10", 16, 16, 4},
        // other bases: no prefix
        {"a", 10, 0, 0},
        {"0x10", 10, 0, 1},
        {"777", 8, 511, 3},
        {"1019", 2, 5, 3},
        {"zz", 36, 0, 0},            // only 0-9, a-f are digits in any base
        {"ff", 36, 15 * 36 + 15, 2},
        // wrap-around, no sign, no blanks
        {"18446744073709551617", 10, 1, 20},          // 2^64 + 1
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"0x10000000000000001", 0, 1, 19},
        {" 12", 0, 0, 0},
        {"+12", 0, 0, 0},
        {"-12", 0, 0, 0},
        {"\x80" "1", 10, 0, 0},
        {"12\xb0", 10, 12, 2},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
        // A null end_out gives the same value and stores nothing.
        EXPECT_EQ(parse_number(c.text, nullptr, c.base), c.value) << c.text << " base " << c.base;
    }
}

} // namespace
