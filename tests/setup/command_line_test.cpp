// The setup code's command-line lookups: the line read through FS from the
// fake real-mode memory, the reach rule for addresses above 0xFFFFF, and
// the serial console set-up that runs on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_hw.h"
#include "serial_console.h"
#include "setup_runtime_interface.h"

namespace {

class SetupCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        boot_params = {};
        serial_port_base = 0;
        s.m.fs = 0x0777; // whatever the caller had; the scans restore it
    }
    void TearDown() override {
        boot_params = {};
        serial_port_base = 0;
    }
    // Puts a NUL-terminated line into real-mode memory and makes it the
    // command line.
    void line_at(uint32_t address, const char* text) {
        std::memcpy(&s.m.low_memory[address], text, std::strlen(text) + 1);
        boot_params.boot_header.command_line_address = address;
    }
    fake::scope s;
};

TEST_F(SetupCommandLine, ValueThroughTheSegment) {
    line_at(0x20000, "quiet earlyprintk=a earlyprintk=bc console=x");
    char buf[32];
    EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "bc");
    EXPECT_EQ(s.m.fs, 0x0777);
    EXPECT_EQ(find_option_value("root", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST_F(SetupCommandLine, NoLineLeavesTheBufferAlone) {
    char buf[8] = "keep";
    EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(find_option_word_at(0, "debug"), -1);
}

// A line above what a real-mode segment reaches is not read at all: the
// option there would be found if it were.
TEST_F(SetupCommandLine, LineAboveTheRealModeReachIsNotRead) {
    for (uint32_t address : {0x100000u, 0x100001u}) {
        SCOPED_TRACE(address);
        line_at(address, "earlyprintk=ttyS0,115200");
        char buf[32] = "keep";
        EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), -1);
        EXPECT_STREQ(buf, "keep");
        EXPECT_EQ(s.m.fs, 0x0777);
    }
    // At 0xFFFFF itself the line is read: segment 0xFFFF from offset 15
    // (with A20 open, past 1 MiB).
    line_at(0xFFFFF, "earlyprintk=ok");
    char buf[32];
    EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ok");
}

// Low four bits 5: segment address / 16 from offset 5, up to the segment's
// last byte (65,531 bytes); nothing past it is read.
TEST_F(SetupCommandLine, WindowEndsAtTheSegmentsLastByte) {
    const uint32_t address = 0x12345, window_end = 0x12340 + 0xFFFF;
    std::memset(&s.m.low_memory[address], 'x', window_end - address + 1);
    const char tail[] = " earlyprintk=abc";
    std::memcpy(&s.m.low_memory[window_end + 1 - (sizeof tail - 1)], tail, sizeof tail - 1);
    s.m.low_memory[window_end + 1] = 'd'; // beyond the window: never read
    s.m.low_memory[window_end + 2] = 0;
    boot_params.boot_header.command_line_address = address;

    char buf[32];
    EXPECT_EQ(find_option_value("earlyprintk", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(s.m.fs, 0x0777);

    // A bare word that ends at the window's last byte has nothing after it
    // inside the window: not found.
    const char word_tail[] = " debug";
    std::memcpy(&s.m.low_memory[window_end + 1 - (sizeof word_tail - 1)], word_tail,
                sizeof word_tail - 1);
    s.m.low_memory[window_end + 1] = 0;
    EXPECT_EQ(find_option_word_at(address, "debug"), 0);
    // One byte earlier, with a blank after it inside the window: found,
    // at its 1-based position.
    std::memcpy(&s.m.low_memory[window_end - 6], " debug", 6);
    s.m.low_memory[window_end] = ' ';
    EXPECT_EQ(find_option_word_at(address, "debug"), int(window_end - 5 - address + 1));
}

TEST_F(SetupCommandLine, BareWordPositions) {
    struct word_case {
        const char* line;
        int result;
    } const cases[] = {
        {"debug", 1}, {"quiet debug", 7}, {" debug", 2}, {"debugx", 0},
        {"debug=1", 0}, {"deb debug", 5}, {"", 0}, {"quiet\tdebug\n", 7},
    };
    for (const word_case& c : cases) {
        SCOPED_TRACE(c.line);
        line_at(0x30000, c.line);
        EXPECT_EQ(find_option_word_at(0x30000, "debug"), c.result);
        EXPECT_EQ(s.m.fs, 0x0777);
    }
}

TEST_F(SetupCommandLine, SerialConsoleFromTheLine) {
    fake::uart com2(s.m.ports, 0x2F8);
    line_at(0x20000, "debug earlyprintk=serial,ttyS1,115200");
    configure_serial_console();
    EXPECT_EQ(serial_port_base, 0x2F8);
    EXPECT_EQ(com2.dll, 1);
    EXPECT_EQ(com2.dlm, 0);
    EXPECT_EQ(com2.lcr, 0x03);
}

TEST_F(SetupCommandLine, ConsoleOptionReadsTheDivisorLatch) {
    fake::uart com1(s.m.ports, 0x3F8);
    com1.dll = 12; // 9600 baud left by the firmware
    line_at(0x20000, "quiet console=uart,io,0x3f8");
    configure_serial_console();
    EXPECT_EQ(serial_port_base, 0x3F8);
    EXPECT_EQ(com1.dll, 12);
    EXPECT_EQ(com1.dlm, 0);
}

TEST_F(SetupCommandLine, NoSerialConsoleFromALineOutOfReach) {
    fake::uart com1(s.m.ports, 0x3F8);
    line_at(0x100000, "earlyprintk=ttyS0,115200");
    configure_serial_console();
    EXPECT_EQ(serial_port_base, 0);
    EXPECT_TRUE(s.m.ports.log.empty());
}

TEST(SetupStringLengthMax, Limits) {
    EXPECT_EQ(string_length_max("abcde", 3), 3u);
    EXPECT_EQ(string_length_max("abcde", 0xFFFFFFFFu), 5u);
    EXPECT_EQ(string_length_max("abcde", 5), 5u);
    EXPECT_EQ(string_length_max("abcde", 6), 5u);
    EXPECT_EQ(string_length_max("", 4), 0u);
    // A limit of 0 reads nothing, not even the first byte.
    EXPECT_EQ(string_length_max(nullptr, 0), 0u);
    // A limit that ends on the last byte reads no further.
    const char exact[3] = {'a', 'b', 'c'};
    EXPECT_EQ(string_length_max(exact, 3), 3u);
}

} // namespace
