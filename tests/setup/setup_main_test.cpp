// The setup main sequence on the fake machine: the header copy, the old
// command-line protocol, the serial console and the "debug" message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_hw.h"
#include "setup_runtime_interface.h"

namespace {

class SetupMain : public ::testing::Test {
protected:
    void SetUp() override {
        // What setup_entry leaves: the zero-filled data cleared.
        boot_params = {};
        serial_port_base = 0;
        setup_heap_top = setup_heap_limit = setup_memory_end_offset();
        // The header as the image carries it, with a loader's fields.
        setup_header_image = {};
        setup_header_image.header_magic = tovak::header_magic_hdrs;
        setup_header_image.protocol_version = 0x020D;
        setup_header_image.setup_move_limit = 0x8000;
        setup_header_image.load_flags = tovak::loaded_high_flag;
        legacy_cmdline_magic = 0;
        legacy_cmdline_offset = 0;
        s.m.ds = 0x1000;
        s.m.bios[bios_int_video] = [this](bios_call_regs& r) {
            if (r.ah == 0x0E) screen.push_back(char(r.al));
        };
    }
    void TearDown() override {
        boot_params = {};
        serial_port_base = 0;
        setup_header_image = {};
        legacy_cmdline_magic = 0;
        legacy_cmdline_offset = 0;
    }
    // Runs setup_main up to the halt where it stops.
    void run() { EXPECT_THROW(setup_main(), fake::halted); }
    void line_at(uint32_t address, const char* text) {
        std::memcpy(&s.m.low_memory[address], text, std::strlen(text) + 1);
        setup_header_image.command_line_address = address;
    }

    fake::scope s;
    std::string screen;
};

TEST_F(SetupMain, CopiesTheHeaderAsTheLoaderLeftIt) {
    auto* image = reinterpret_cast<uint8_t*>(&setup_header_image);
    for (size_t i = 0; i < sizeof(tovak::boot_header); ++i) image[i] = uint8_t(0x40 + i);
    setup_header_image.command_line_address = 0; // no line
    run();
    EXPECT_EQ(std::memcmp(&boot_params.boot_header, &setup_header_image, sizeof(tovak::boot_header)), 0);
    // Nothing around the header is touched.
    const auto* record = reinterpret_cast<const uint8_t*>(&boot_params);
    EXPECT_EQ(record[0x1F0], 0);
    EXPECT_EQ(record[0x268], 0);
}

TEST_F(SetupMain, OldCommandLineProtocol) {
    struct legacy_case {
        const char* what;
        uint32_t command_line_address;
        uint16_t magic, offset, move_limit;
        uint32_t result;
    } const cases[] = {
        {"offset below the move limit: setup segment", 0, 0xA33F, 0x7FFF, 0x8000, 0x10000 + 0x7FFF},
        {"offset at the move limit: segment 0x9000", 0, 0xA33F, 0x8000, 0x8000, 0x98000},
        {"unsigned comparison", 0, 0xA33F, 0x9000, 0x7000, 0x99000},
        {"a loader's address wins", 0x20000, 0xA33F, 0x100, 0x8000, 0x20000},
        {"no magic, no line", 0, 0xA33E, 0x100, 0x8000, 0},
    };
    for (const legacy_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        setup_header_image.command_line_address = c.command_line_address;
        setup_header_image.setup_move_limit = c.move_limit;
        legacy_cmdline_magic = c.magic;
        legacy_cmdline_offset = c.offset;
        run();
        EXPECT_EQ(boot_params.boot_header.command_line_address, c.result);
        // Only the record changes; the header in the segment keeps its value.
        EXPECT_EQ(setup_header_image.command_line_address, c.command_line_address);
    }
}

TEST_F(SetupMain, OldProtocolLineIsRead) {
    s.m.ds = 0x9000;
    legacy_cmdline_magic = 0xA33F;
    legacy_cmdline_offset = 0x7000;
    std::strcpy(reinterpret_cast<char*>(&s.m.low_memory[0x97000]), "quiet");
    run();
    EXPECT_EQ(boot_params.boot_header.command_line_address, 0x97000u);
    EXPECT_EQ(screen, ""); // the line was read: no "debug" in it
}

TEST_F(SetupMain, DebugMessage) {
    struct debug_case {
        const char* what;
        uint32_t address;
        const char* line;
        bool printed;
    } const cases[] = {
        {"no command line", 0, nullptr, true},
        {"line above 0xFFFFF, not read", 0x100000, "quiet", true},
        {"debug on the line", 0x20000, "quiet debug", true},
        {"no debug on the line", 0x20000, "quiet", false},
        {"debug=1 is not the word", 0x20000, "debug=1 debugx", false},
    };
    for (const debug_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        screen.clear();
        if (c.line)
            line_at(c.address, c.line);
        else
            setup_header_image.command_line_address = c.address;
        run();
        EXPECT_EQ(screen, c.printed ? "early console in setup code\r\n" : "");
    }
}

// The serial console is set up before the "debug" lookup, so the message
// that "debug" asks for already reaches the port.
TEST_F(SetupMain, SerialConsoleShowsTheDebugMessage) {
    fake::uart com2(s.m.ports, 0x2F8);
    line_at(0x20000, "debug earlyprintk=serial,ttyS1,115200");
    run();
    EXPECT_EQ(serial_port_base, 0x2F8);
    EXPECT_EQ(com2.dll, 1);
    EXPECT_EQ(com2.text(), "early console in setup code\r\n");
    EXPECT_EQ(screen, "early console in setup code\r\n");
}

} // namespace
