#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_hw.h"
#include "fake_image_hooks.h"
#include "serial_console.h"

namespace {

using fake::port_access;

port_access in(uint16_t port, uint8_t value) { return {port_access::read, port, value, 1}; }
port_access out(uint16_t port, uint8_t value) { return {port_access::write, port, value, 1}; }

using access_list = std::vector<port_access>;

// serial_port_setup's accesses to a UART whose LCR reads back what was
// last written to it.
access_list programming(uint16_t port, uint16_t divisor) {
    return {out(port + 3, 0x03), out(port + 1, 0x00), out(port + 2, 0x00), out(port + 4, 0x03),
            in(port + 3, 0x03),  out(port + 3, 0x83), out(port + 0, uint8_t(divisor)),
            out(port + 1, uint8_t(divisor >> 8)),     out(port + 3, 0x03)};
}

// read_current_baud's accesses to a UART whose LCR holds `lcr`.
access_list latch_read(uint16_t port, uint8_t lcr, uint16_t latch) {
    return {in(port + 3, lcr), out(port + 3, uint8_t(lcr | 0x80)), in(port + 0, uint8_t(latch)),
            in(port + 1, uint8_t(latch >> 8)), out(port + 3, lcr)};
}

access_list operator+(access_list a, const access_list& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> render(const access_list& log) {
    std::vector<std::string> out;
    for (const auto& a : log) out.push_back(fake::to_string(a));
    return out;
}

constexpr uint64_t line_address = 0x9000;

// A machine with 16550-like UARTs at 0x3F8, 0x2F8 and 0x3E8, no command
// line for the image's lookup (fake_image_hooks.h) and no serial console
// yet.
struct serial_machine {
    serial_machine() : com1(scope.m.ports, 0x3F8), com2(scope.m.ports, 0x2F8), com3(scope.m.ports, 0x3E8) {
        fake::command_line_address = 0;
        serial_port_base = 0;
    }
    ~serial_machine() {
        fake::command_line_address = 0;
        serial_port_base = 0;
    }
    // The command line at line_address; none when `text` is null.
    void set_line(const char* text) {
        if (!text) return;
        line = text;
        scope.m.map(line_address, line.data(), line.size() + 1);
        fake::command_line_address = line_address;
    }
    std::vector<std::string> log() const { return render(scope.m.ports.log); }

    fake::scope scope;
    fake::uart com1, com2, com3;
    std::string line;
};

struct console_case {
    const char* line;
    access_list expected;  // every port access, in order
    int32_t port;          // serial_port_base afterwards
    uint16_t latch = 0;    // divisor latch of the UART at 0x2F8 beforehand
};

// Cases that program a UART from "earlyprintk".
const console_case early_cases[] = {
    {"earlyprintk=serial,ttyS1,115200", programming(0x2F8, 1), 0x2F8},
    {"earlyprintk=ttyS0,9600", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=serial", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=serial,9600", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=serialfoo", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=serial,0x2f8,38400", programming(0x2F8, 3), 0x2F8},
    {"earlyprintk=serial,0x2f8", programming(0x2F8, 12), 0x2F8},
    {"earlyprintk=serial,0x3e8,0x4b00", programming(0x3E8, 6), 0x3E8},
    {"earlyprintk=serial,0x0,115200", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=serial,0x,115200", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=ttyS2,57600", programming(0x3F8, 2), 0x3F8},
    {"earlyprintk=ttyS", programming(0x3F8, 12), 0x3F8},
    {"earlyprintk=ttyS1", programming(0x2F8, 12), 0x2F8},
    {"earlyprintk=serial,ttyS1", programming(0x2F8, 12), 0x2F8},
    {"earlyprintk=serial,ttyS1,0", programming(0x2F8, 12), 0x2F8},
    {"earlyprintk=serial,ttyS1,115200n8", programming(0x2F8, 1), 0x2F8},
    {"earlyprintk=ttyS1,230400", programming(0x2F8, 0), 0x2F8},
    {"earlyprintk=a earlyprintk=serial,ttyS1", programming(0x2F8, 12), 0x2F8},
    // the value is cut to 31 bytes: only 11520 of the rate is seen
    {"earlyprintk=serial,0x00000000000002f8,115200", programming(0x2F8, 10), 0x2F8},
    // "earlyprintk" chose a port, so "console" is not read
    {"earlyprintk=serial,ttyS1,115200 console=uart,io,0x3f8", programming(0x2F8, 1), 0x2F8},
    {"earlyprintk=ttyS1 console=uart,io,0x3f8,115200", programming(0x2F8, 12), 0x2F8},
};

// Cases where "console" programs the UART.
const console_case console_cases[] = {
    {"console=uart8250,io,0x3f8,115200", programming(0x3F8, 1), 0x3F8},
    {"console=uart,io,0x3f8,115200", programming(0x3F8, 1), 0x3F8},
    {"console=uart8250,io,1016,57600", programming(0x3F8, 2), 0x3F8},
    {"console=uart,io,01370,9600", programming(0x2F8, 12), 0x2F8}, // octal
    {"console=uart8250,io,0x3f8,0", programming(0x3F8, 12), 0x3F8},
    {"console=uart8250,io,0x3f8,", programming(0x3F8, 12), 0x3F8},
    {"console=uart8250,io,0x3f8,115200n8", programming(0x3F8, 1), 0x3F8},
    {"console=uart8250,io,0x3f8,230400", programming(0x3F8, 0), 0x3F8},
    {"console=uart,io,0x1000002f8,115200", programming(0x2F8, 1), 0x2F8}, // low 32 bits
    {"console=uart,io,0x103f8,115200", programming(0x3F8, 1), 0x103F8}, // low 16 bits reach the port
    {"console=tty0 console=uart,io,0x3f8,115200", programming(0x3F8, 1), 0x3F8},
    // fall-through: "earlyprintk" named no port
    {"earlyprintk=0x3f8 console=uart,io,0x3f8,115200", programming(0x3F8, 1), 0x3F8},
    {"earlyprintk=vga console=uart8250,io,0x2f8,38400", programming(0x2F8, 3), 0x2F8},
    {"earlyprintk= console=uart,io,0x2f8,38400", programming(0x2F8, 3), 0x2F8},
    // no rate: the one that the divisor latch gives
    {"earlyprintk=vga console=uart,io,0x2f8", latch_read(0x2F8, 0, 12) + programming(0x2F8, 12), 0x2F8, 12},
    {"earlyprintk=vga console=uart,io,0x2f8", latch_read(0x2F8, 0, 1000) + programming(0x2F8, 1001), 0x2F8, 1000},
    {"earlyprintk=vga console=uart,io,0x2f8", latch_read(0x2F8, 0, 0) + programming(0x2F8, 12), 0x2F8, 0},
    {"console=uart,io,0x2f8 quiet", latch_read(0x2F8, 0, 1) + programming(0x2F8, 1), 0x2F8, 1},
};

// Cases where no UART register may be read or written.
const console_case silent_cases[] = {
    {nullptr, {}, 0}, // no command line
    {"", {}, 0},
    {"quiet", {}, 0},
    {"earlyprintk=", {}, 0},
    {"console=", {}, 0},
    {"earlyprintk=serial earlyprintk=", {}, 0},
    {"xearlyprintk=serial", {}, 0},
    {"earlyprintk", {}, 0},
    {"earlyprintk=vga", {}, 0},
    {"earlyprintk=0x3f8", {}, 0},
    {"earlyprintk=ttys0", {}, 0},
    {"console=tty0", {}, 0},
    {"console=uart8250,io,junk", {}, 0},
    {"console=uart8250,io,0", {}, 0},
    {"console=uart,io,", {}, 0},
    {"console=uart8250,mmio,0x3f8", {}, 0},
    {"console=uart8250,io,0x100000000,115200", {}, 0},
    {"console=uart8250,io,0x3f8,115200 console=tty0", {}, 0},
    {"console=UART,io,0x3f8", {}, 0},
};

template <size_t N>
void run_table(const console_case (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(no command line)");
        serial_machine m;
        m.set_line(c.line);
        m.com2.dll = uint8_t(c.latch);
        m.com2.dlm = uint8_t(c.latch >> 8);
        configure_serial_console();
        EXPECT_EQ(m.log(), render(c.expected));
        EXPECT_EQ(serial_port_base, c.port);
    }
}

TEST(ConfigureSerialConsole, Earlyprintk) { run_table(early_cases); }
TEST(ConfigureSerialConsole, Console) { run_table(console_cases); }
TEST(ConfigureSerialConsole, NoUartAccess) { run_table(silent_cases); }

TEST(ConfigureSerialConsole, ConsoleValueIsCutTo63Bytes) {
    // "uart8250,io,0x", 43 zeros, "3f8", then ",115200": only ",11" of the
    // rate lies inside the 63 bytes that are seen.
    const std::string line = "console=uart8250,io,0x" + std::string(43, '0') + "3f8,115200";
    const console_case c{line.c_str(), programming(0x3F8, 115200 / 11), 0x3F8};
    run_table<1>({c});
}

TEST(SerialPortSetup, RegisterSequenceFor3f8At9600) {
    serial_machine m;
    serial_port_setup(0x3F8, 9600);
    const access_list expected = {
        out(0x3FB, 0x03), out(0x3F9, 0x00), out(0x3FA, 0x00), out(0x3FC, 0x03), in(0x3FB, 0x03),
        out(0x3FB, 0x83), out(0x3F8, 0x0C), out(0x3F9, 0x00), out(0x3FB, 0x03),
    };
    EXPECT_EQ(m.log(), render(expected));
    EXPECT_EQ(serial_port_base, 0x3F8);
    auto& u = m.com1;
    EXPECT_EQ(u.dll, 0x0C);
    EXPECT_EQ(u.dlm, 0x00);
    EXPECT_EQ(u.lcr, 0x03);
    EXPECT_EQ(u.mcr, 0x03);
}

TEST(SerialPortSetup, KeepsTheLineBitsThatLcrReadsBack) {
    serial_machine m;
    // A UART whose LCR reads back with extra bits: the latch is opened
    // and closed around them.
    m.scope.m.ports.on_read(0x2FB, [](uint16_t) -> uint32_t { return 0x1B; });
    serial_port_setup(0x2F8, 300);
    const access_list expected = {
        out(0x2FB, 0x03), out(0x2F9, 0x00), out(0x2FA, 0x00), out(0x2FC, 0x03), in(0x2FB, 0x1B),
        out(0x2FB, 0x9B), out(0x2F8, 0x80), out(0x2F9, 0x01), out(0x2FB, 0x1B),
    };
    EXPECT_EQ(m.log(), render(expected));
    EXPECT_EQ(serial_port_base, 0x2F8);
}

TEST(SerialPortSetup, ClosesTheDivisorLatchThatLcrReadsBackOpen) {
    // A UART left with its divisor latch open: LCR reads back with bit 7
    // set. The latch must end closed, or the text would go into the
    // divisor instead of the transmitter.
    const struct {
        uint8_t read_back, closed;
    } cases[] = {{0x83, 0x03}, {0x9B, 0x1B}, {0x80, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.read_back));
        serial_machine m;
        m.scope.m.ports.on_read(0x3FB, [&](uint16_t) -> uint32_t { return c.read_back; });
        serial_port_setup(0x3F8, 9600);
        const access_list expected = {
            out(0x3FB, 0x03), out(0x3F9, 0x00), out(0x3FA, 0x00), out(0x3FC, 0x03), in(0x3FB, c.read_back),
            out(0x3FB, uint8_t(c.read_back | 0x80)), out(0x3F8, 0x0C), out(0x3F9, 0x00), out(0x3FB, c.closed),
        };
        EXPECT_EQ(m.log(), render(expected));
        EXPECT_EQ(m.com1.lcr, c.closed);

        serial_put_byte('T');
        EXPECT_EQ(m.com1.text(), "T");
        EXPECT_EQ(m.com1.dll, 0x0C) << "divisor kept";
    }
}

TEST(ReadCurrentBaud, Table) {
    serial_machine m;
    const struct {
        uint16_t latch;
        uint32_t rate;
    } cases[] = {{1, 115200}, {12, 9600}, {7, 16457}, {1000, 115}, {0xFFFF, 1}, {0, 0}};
    auto& u = m.com1;
    for (const auto& c : cases) {
        m.scope.m.ports.log.clear();
        u.lcr = 0x1B;
        u.dll = uint8_t(c.latch);
        u.dlm = uint8_t(c.latch >> 8);
        EXPECT_EQ(read_current_baud(0x3F8), c.rate) << "latch " << c.latch;
        EXPECT_EQ(m.log(), render(latch_read(0x3F8, 0x1B, c.latch)));
        EXPECT_EQ(u.lcr, 0x1B) << "LCR restored";
    }
    EXPECT_EQ(serial_port_base, 0) << "reading the rate chooses no port";
}

} // namespace
