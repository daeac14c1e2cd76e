// The setup code's formatter: flags, width, precision, length modifiers,
// every conversion, the odd endings of a format, and the count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_hw.h"
#include "setup_runtime_interface.h"

namespace {

struct format_case {
    const char* format;
    const char* arguments; // as written in the call, for the failure message
    const char* output;
    int count;
    int (*run)(char* buf);
};

#define CASE(fmt, args, out, count, ...) \
    format_case { fmt, args, out, count, [](char* b) { return format_string(b, fmt __VA_OPT__(, ) __VA_ARGS__); } }

// Some cases are malformed on purpose; the compiler's format check would
// flag them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-contains-nul"
const format_case format_cases[] = {
    // Plain text and "%%".
    CASE("", "", "", 0),
    CASE("plain text", "", "plain text", 10),
    CASE("100%%", "", "100%", 4),
    // Zero padding, precision, justification, signs.
    CASE("%05.3d", "7", "00007", 5, 7),
    CASE("%-05d", "7", "7    ", 5, 7),
    CASE("%05d", "-42", "-0042", 5, -42),
    CASE("%+d", "5", "+5", 2, 5),
    CASE("% d", "5", " 5", 2, 5),
    CASE("%+u", "5", "5", 1, 5),
    CASE("%+05d", "42", "+0042", 5, 42),
    CASE("% 5d", "42", "   42", 5, 42),
    CASE("%+ d", "-3", "-3", 2, -3),
    CASE("%-8.4d", "-7", "-0007   ", 8, -7),
    CASE("%8.4x", "255", "    00ff", 8, 255),
    CASE("%4d", "80", "  80", 4, 80),
    CASE("%03X", "0xF00", "F00", 3, 0xF00),
    CASE("%.0d", "0", "0", 1, 0),
    CASE("%.5u", "42", "00042", 5, 42u),
    // Limits of 32 bits.
    CASE("%d", "0x80000000", "-2147483648", 11, 0x80000000u),
    CASE("%u", "0xFFFFFFFF", "4294967295", 10, 0xFFFFFFFFu),
    CASE("%i", "-1", "-1", 2, -1),
    CASE("%x %X", "0xDEADBEEF x2", "deadbeef DEADBEEF", 17, 0xDEADBEEFu, 0xDEADBEEFu),
    CASE("%o", "8", "10", 2, 8),
    // Alternate forms.
    CASE("%#x", "255", "0xff", 4, 255),
    CASE("%#X", "255", "0XFF", 4, 255),
    CASE("%#o", "8", "010", 3, 8),
    CASE("%#x", "0", "0x0", 3, 0),
    CASE("%#08x", "255", "0x0000ff", 8, 255),
    CASE("%#-8x", "255", "0xff    ", 8, 255),
    CASE("%#d", "12", "12", 2, 12),
    // Pointers.
    CASE("%p", "0x1234", "00001234", 8, reinterpret_cast<void*>(0x1234)),
    CASE("%10p", "0x1234", "      1234", 10, reinterpret_cast<void*>(0x1234)),
    CASE("%-6p|", "0xAB", "AB    |", 7, reinterpret_cast<void*>(0xAB)),
    // Length modifiers: h takes the low 16 bits, l and L change nothing,
    // and only one modifier character is recognised.
    CASE("%hd", "0xFFFF", "-1", 2, 0xFFFF),
    CASE("%hu", "0x12345", "9029", 4, 0x12345),
    CASE("%hx", "0xABCD1234", "1234", 4, 0xABCD1234u),
    CASE("%ld %Lu %lx", "-5 7 16", "-5 7 10", 7, -5, 7, 16),
    CASE("%hhd", "1", "%hd", 3, 1),
    // Width and precision from the arguments.
    CASE("%*d", "5, 42", "   42", 5, 5, 42),
    CASE("%*d|", "-5, 42", "42   |", 6, -5, 42),
    CASE("%.*d", "3, 7", "007", 3, 3, 7),
    CASE("%.*d", "-3, 7", "7", 1, -3, 7),
    CASE("%.d", "0", "0", 1, 0),
    // Characters and strings.
    CASE("%c", "'A'", "A", 1, 'A'),
    CASE("%c", "0x141", "A", 1, 0x141),
    CASE("%3c", "'A'", "  A", 3, 'A'),
    CASE("%-3c|", "'A'", "A  |", 4, 'A'),
    CASE("%s", "\"VGA\"", "VGA", 3, "VGA"),
    CASE("%.3s", "\"abcdef\"", "abc", 3, "abcdef"),
    CASE("%-7s|", "\"VGA\"", "VGA    |", 8, "VGA"),
    CASE("%7s", "\"VGA\"", "    VGA", 7, "VGA"),
    CASE("%2s", "\"abcdef\"", "abcdef", 6, "abcdef"),
    CASE("%.s|", "\"abc\"", "|", 1, "abc"),
    CASE("%5s", "\"\"", "     ", 5, ""),
    CASE("%s=%d", "\"n\", 3", "n=3", 3, "n", 3),
    // Unknown conversions and formats that end inside a conversion.
    CASE("%q", "", "%q", 2),
    CASE("%5q", "", "%q", 2),
    CASE("%-#08.3q", "", "%q", 2),
    CASE("abc%", "", "abc%", 4),
    CASE("x%l", "", "x%", 2),
    CASE("%05", "", "%", 1),
};
#pragma GCC diagnostic pop
#undef CASE

TEST(Formatter, TableOfFormats) {
    for (const format_case& c : format_cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\" with " + c.arguments);
        char buf[128];
        std::memset(buf, 0x7E, sizeof buf);
        const int count = c.run(buf);
        EXPECT_STREQ(buf, c.output);
        EXPECT_EQ(count, c.count);
        // The count is the position of the NUL, and nothing after it is
        // written.
        EXPECT_EQ(std::strlen(buf), size_t(count));
        EXPECT_EQ(buf[count + 1], 0x7E);
    }
}

TEST(Formatter, CountStoreWritesNothing) {
    char buf[64];
    int32_t first = -1, second = -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat" // %hn stores 32 bits here
    const int count = format_string(buf, "ab%ncd%hn!", &first, &second);
#pragma GCC diagnostic pop
    EXPECT_STREQ(buf, "abcd!");
    EXPECT_EQ(count, 5);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 4); // stored as 32 bits whatever the modifier
}

TEST(Formatter, NumberInAnyBase) {
    char buf[64];
    *format_number(buf, 10, 2, -1, -1, 0) = 0;
    EXPECT_STREQ(buf, "1010");
    *format_number(buf, 0xFFFFFFFF, 2, -1, -1, 0) = 0;
    EXPECT_STREQ(buf, std::string(32, '1').c_str());
    *format_number(buf, 35, 7, -1, -1, 0) = 0;
    EXPECT_STREQ(buf, "50");
    // No NUL of its own: the position past the last digit comes back.
    std::memset(buf, 'z', sizeof buf);
    char* end = format_number(buf, 0xBEEF, 16, 6, -1, lower_case_flag);
    EXPECT_EQ(end - buf, 6);
    EXPECT_EQ(std::string(buf, 7), "  beefz");
}

TEST(Formatter, PrintFormattedGoesToTheConsole) {
    fake::scope s;
    serial_port_base = 0;
    std::string screen;
    s.m.bios[bios_int_video] = [&](bios_call_regs& r) {
        if (r.ah == 0x0E) screen.push_back(char(r.al));
    };
    const int count = print_formatted("%s %d%%\n", "load", 42);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(screen, "load 42%\r\n");
}

} // namespace
