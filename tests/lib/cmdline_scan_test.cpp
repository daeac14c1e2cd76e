#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline_scan.h"
#include "cmdline_scan_real_mode.h"
#include "fake_hw.h"

namespace {

using tovak::cmdline::real_mode_find_option_value_at;
using tovak::cmdline::real_mode_find_option_word_at;

constexpr char sentinel = 0x55;

// ------------------------------------------------------ where a line lies
// Every table runs twice: through the 64-bit images' physical-memory
// scanners (a host buffer, its address as the physical address) and
// through the setup code's FS source over the fake real-mode memory, at an
// address whose low four bits are 5.
constexpr uint32_t real_mode_address = 0x12345;

struct placement {
    const char* name;
    int (*value)(const std::string& line, const char* name, char* buffer, int size);
    int (*word)(const std::string& line, const char* word);
};

std::vector<char> with_nul(const std::string& line) {
    std::vector<char> bytes(line.begin(), line.end());
    bytes.push_back(0);
    return bytes;
}

uint64_t address_of(const std::vector<char>& bytes) { return reinterpret_cast<uintptr_t>(bytes.data()); }

void put_real_mode_line(const std::string& line) {
    auto& mem = fake::current().low_memory;
    std::memcpy(&mem[real_mode_address], line.data(), line.size());
    mem[real_mode_address + line.size()] = 0;
}

const placement placements[] = {
    {"physical",
     [](const std::string& line, const char* name, char* buffer, int size) {
         const auto bytes = with_nul(line);
         return find_option_value_at(address_of(bytes), name, buffer, size);
     },
     [](const std::string& line, const char* word) {
         const auto bytes = with_nul(line);
         return find_option_word_at(address_of(bytes), word);
     }},
    {"real mode",
     [](const std::string& line, const char* name, char* buffer, int size) {
         put_real_mode_line(line);
         return real_mode_find_option_value_at(real_mode_address, name, buffer, size);
     },
     [](const std::string& line, const char* word) {
         put_real_mode_line(line);
         return real_mode_find_option_word_at(real_mode_address, word);
     }},
};

// ---------------------------------------------------------- value scanner
struct value_case {
    std::string line;
    const char* name;
    int size;
    int result;
    std::string stored; // the text in the buffer afterwards
};

const value_case value_cases[] = {
    // the last option word wins, even when it is empty
    {"earlyprintk=a earlyprintk=bc", "earlyprintk", 32, 2, "bc"},
    {"earlyprintk=serial earlyprintk=", "earlyprintk", 32, 0, ""},
    {"earlyprintk=bc earlyprintk=a", "earlyprintk", 32, 1, "a"},
    // the name must begin the word and be followed by '='
    {"xearlyprintk=a", "earlyprintk", 32, -1, ""},
    {"earlyprintk", "earlyprintk", 32, -1, ""},
    {"earlyprintk=", "earlyprintk", 32, 0, ""},
    {"consolex=1", "console", 32, -1, ""},
    {"cons=1", "console", 32, -1, ""},
    {"console=1 consolex=2", "console", 32, 1, "1"},
    {"console=1 console", "console", 32, 1, "1"}, // a bare word changes nothing
    {"", "console", 32, -1, ""},
    // the value is the rest of the word, '=' included
    {"earlyprintk=a=b", "earlyprintk", 32, 3, "a=b"},
    {"console==x", "console", 32, 2, "=x"},
    {"a=b=c", "a=b", 32, 1, "c"},
    // cut to size - 1 bytes; the result keeps the full length
    {"console=uart8250,io,0x3f8,115200", "console", 8, 24, "uart825"},
    {"console=abc", "console", 1, 3, ""},
    {"console=abc", "console", 3, 3, "ab"},
    {"console=abc", "console", 4, 3, "abc"},
    {"earlyprintk=a console=abcdef earlyprintk=b", "console", 4, 6, "abc"},
    // any byte from 0x01 to 0x20 separates words; 0x21 and up are word bytes
    {"a=1\tconsole=x\x01y", "console", 32, 1, "x"},
    {"a\nconsole=x\ny", "console", 32, 1, "x"},
    {"\x1f" "console=x\x20", "console", 32, 1, "x"},
    {"console=!\x7f\x80\xff", "console", 32, 4, "!\x7f\x80\xff"},
    {"console=\"a b\"", "console", 32, 2, "\"a"}, // no quoting
    // a NUL ends the line
    {std::string("console=a\0 console=b", 20), "console", 32, 1, "a"},
    {std::string("consol\0e=b", 10), "console", 32, -1, ""},
};

TEST(FindOptionValueAt, Table) {
    for (const auto& p : placements) {
        for (const auto& c : value_cases) {
            fake::scope fs;
            char buffer[96];
            std::memset(buffer, sentinel, sizeof buffer);
            const int result = p.value(c.line, c.name, buffer, c.size);
            SCOPED_TRACE(std::string(p.name) + ": " + c.line + " / " + c.name);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(std::string(buffer), c.stored);
            for (size_t i = size_t(c.size); i < sizeof buffer; ++i)
                ASSERT_EQ(buffer[i], sentinel) << "byte " << i << " written past the size";
        }
    }
}

TEST(FindOptionValueAt, NoRoomStoresNothing) {
    // Size 0, and sizes below 0 that no caller should pass, store nothing
    // (not even the NUL) and still report the value's length.
    for (const auto& p : placements) {
        for (int size : {0, -1, INT_MIN}) {
            fake::scope fs;
            SCOPED_TRACE(std::string(p.name) + ", size " + std::to_string(size));
            char buffer[8];
            std::memset(buffer, sentinel, sizeof buffer);
            EXPECT_EQ(p.value("console=uart8250,io,0x3f8,115200", "console", buffer, size), 24);
            EXPECT_EQ(p.value("quiet", "console", buffer, size), -1);
            for (char b : buffer) EXPECT_EQ(b, sentinel);
        }
    }
}

TEST(FindOptionValueAt, AddressZeroLeavesTheBufferAlone) {
    fake::scope fs;
    char buffer[8];
    std::memset(buffer, sentinel, sizeof buffer);
    EXPECT_EQ(find_option_value_at(0, "console", buffer, sizeof buffer), -1);
    EXPECT_EQ(real_mode_find_option_value_at(0, "console", buffer, sizeof buffer), -1);
    for (char b : buffer) EXPECT_EQ(b, sentinel);
}

// ----------------------------------------------------------- word scanner
struct word_case {
    std::string line;
    const char* word;
    int result;
};

const word_case word_cases[] = {
    {"debug", "debug", 1},
    {"quiet debug", "debug", 7},
    {" debug", "debug", 2},
    {"debugx", "debug", 0},
    {"debug=1", "debug", 0},
    {"deb debug", "debug", 5},
    {"de bug", "debug", 0},
    {"xdebug debug", "debug", 8},
    {"debugdebug debug", "debug", 12},
    {"a=debug", "debug", 0},
    {"debug\tquiet", "debug", 1},
    {"quiet\ndebug\n", "debug", 7},
    {"\x01\x20" "debug\x01", "debug", 3},
    {"debug debug", "debug", 1}, // the first match ends the scan
    {"", "debug", 0},
    {"   ", "debug", 0},
    {"deb", "debug", 0},
    {std::string("de\0 debug", 9), "debug", 0},
    {std::string("quiet\0debug", 11), "debug", 0},
    {"\x80\xff", "\x80\xff", 1},
    {"forcepae", "forcepae", 1},
};

TEST(FindOptionWordAt, Table) {
    for (const auto& p : placements) {
        for (const auto& c : word_cases) {
            fake::scope fs;
            SCOPED_TRACE(std::string(p.name) + ": " + c.line + " / " + c.word);
            EXPECT_EQ(p.word(c.line, c.word), c.result);
        }
    }
}

TEST(FindOptionWordAt, AddressZero) {
    fake::scope fs;
    EXPECT_EQ(find_option_word_at(0, "debug"), -1);
    EXPECT_EQ(real_mode_find_option_word_at(0, "debug"), -1);
}

// ------------------------------------------------ the 64 KiB scan window
// The window ends where a PROT_NONE page begins, so a read of any byte
// past B + 0xFFFF faults.
class guarded_window {
public:
    explicit guarded_window(unsigned alignment) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_ = 0x10000 + page;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        region_ = static_cast<uint8_t*>(p);
        if (mprotect(region_ + 0x10000, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
        line_ = region_ + alignment;
        length_ = 0x10000 - alignment;
    }
    ~guarded_window() { munmap(region_, size_); }
    guarded_window(const guarded_window&) = delete;
    guarded_window& operator=(const guarded_window&) = delete;

    uint64_t address() const { return reinterpret_cast<uintptr_t>(line_); }
    uint8_t* line() { return line_; }
    size_t length() const { return length_; }
    // The line's last bytes, ending at the window's last byte.
    void put_tail(const std::string& tail) {
        std::memcpy(line_ + length_ - tail.size(), tail.data(), tail.size());
    }

private:
    uint8_t* region_;
    size_t size_;
    uint8_t* line_;
    size_t length_;
};

class ScanWindow : public ::testing::TestWithParam<unsigned> {};

TEST_P(ScanWindow, LengthFollowsTheAlignment) {
    guarded_window w(GetParam());
    EXPECT_EQ(w.length(), GetParam() == 0 ? 65536u : 65521u);
    EXPECT_EQ(tovak::cmdline::window_length(w.address()), w.length());
}

TEST_P(ScanWindow, ValueRunsToTheWindowEnd) {
    guarded_window w(GetParam());
    std::memset(w.line(), 'v', w.length());
    std::memcpy(w.line(), "quiet x=", 8);
    const int full = int(w.length()) - 8;

    std::vector<char> big(w.length() + 1, sentinel);
    ASSERT_EQ(find_option_value_at(w.address(), "x", big.data(), int(big.size())), full);
    EXPECT_EQ(std::string(big.data()), std::string(size_t(full), 'v'));

    char small[32];
    EXPECT_EQ(find_option_value_at(w.address(), "x", small, sizeof small), full);
    EXPECT_EQ(std::string(small), std::string(31, 'v'));
}

TEST_P(ScanWindow, OptionInTheWindowsLastBytes) {
    guarded_window w(GetParam());
    std::memset(w.line(), ' ', w.length());
    w.put_tail("console=ab");
    char buffer[32];
    EXPECT_EQ(find_option_value_at(w.address(), "console", buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "ab");
    // A name cut by the window end is no option word.
    w.put_tail(" console");
    EXPECT_EQ(find_option_value_at(w.address(), "console", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
}

TEST_P(ScanWindow, NoNulAnywhere) {
    guarded_window w(GetParam());
    std::memset(w.line(), 'a', w.length());
    char buffer[32];
    EXPECT_EQ(find_option_value_at(w.address(), "a", buffer, sizeof buffer), -1);
    EXPECT_EQ(find_option_word_at(w.address(), "a"), 0);
}

TEST_P(ScanWindow, BareWordAtTheWindowEnd) {
    guarded_window w(GetParam());
    std::memset(w.line(), ' ', w.length());
    // Its last byte is the window's last byte: no byte follows inside the
    // window, so it does not count.
    w.put_tail("debug");
    EXPECT_EQ(find_option_word_at(w.address(), "debug"), 0);
    // One separator after it, as the window's last byte: found.
    w.put_tail("debug ");
    EXPECT_EQ(find_option_word_at(w.address(), "debug"), int(w.length()) - 5);
}

INSTANTIATE_TEST_SUITE_P(Alignments, ScanWindow, ::testing::Values(0u, 0xFu));

// ------------------------------------------- the real-mode window (FS)
// Address 0x12345: segment 0x1234, offsets 5 to 0xFFFF, so 65,531 bytes,
// the last at linear 0x2233F. The bytes just past the window and at the
// segment's offsets 0 to 4 (where an offset that wrapped would land) hold
// text that would change the results if they were read.
constexpr uint32_t rm_window_end = 0x12340 + 0x10000; // first linear byte past it
constexpr size_t rm_window_length = 65531;

TEST(RealModeSource, ReadsThroughTheLinesSegment) {
    fake::scope fs;
    fs.m.fs = 0x4321;
    put_real_mode_line("earlyprintk=serial");
    {
        const tovak::cmdline::fs_line_source line(real_mode_address);
        EXPECT_EQ(hw::get_fs(), 0x1234);
        EXPECT_EQ(line.length(), rm_window_length);
        EXPECT_EQ(line.at(0), 'e');
        EXPECT_EQ(line.at(12), 's');
    }
    EXPECT_EQ(hw::get_fs(), 0x4321) << "FS is restored";
    char buffer[32];
    EXPECT_EQ(real_mode_find_option_value_at(real_mode_address, "earlyprintk", buffer, 32), 6);
    EXPECT_EQ(hw::get_fs(), 0x4321);
}

TEST(RealModeSource, ValueRunsToTheSegmentEnd) {
    fake::scope fs;
    auto& mem = fs.m.low_memory;
    std::memset(&mem[0x12340], 'w', 5);
    std::memset(&mem[real_mode_address], 'v', rm_window_length);
    std::memcpy(&mem[real_mode_address], "x=", 2);
    std::memset(&mem[rm_window_end], 'w', 16);

    std::vector<char> big(0x10000, sentinel);
    EXPECT_EQ(real_mode_find_option_value_at(real_mode_address, "x", big.data(), int(big.size())),
              int(rm_window_length) - 2);
    EXPECT_EQ(std::string(big.data()), std::string(rm_window_length - 2, 'v'));
}

TEST(RealModeSource, BareWordAtTheSegmentEnd) {
    fake::scope fs;
    auto& mem = fs.m.low_memory;
    std::memset(&mem[0x12340], ' ', 0x10010);
    std::memcpy(&mem[rm_window_end - 5], "debug", 5);
    EXPECT_EQ(real_mode_find_option_word_at(real_mode_address, "debug"), 0);
    std::memcpy(&mem[rm_window_end - 6], "debug ", 6);
    EXPECT_EQ(real_mode_find_option_word_at(real_mode_address, "debug"), int(rm_window_length) - 5);
}

} // namespace
