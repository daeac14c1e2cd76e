// The setup code's BIOS runtime on the fake machine: the register record
// helper, the console (teletype record, CR LF, the serial copy and its
// bounded wait), the copy routines and the halt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_hw.h"
#include "setup_runtime_interface.h"

namespace {

using fake::port_access;

class SetupRuntime : public ::testing::Test {
protected:
    void SetUp() override { serial_port_base = 0; }
    void TearDown() override { serial_port_base = 0; }
    // The characters of the teletype requests, in order.
    std::string teletype_text() const {
        std::string text;
        for (const auto& call : s.m.bios_calls)
            if (call.interrupt == bios_int_video && call.in.ah == 0x0E) text.push_back(char(call.in.al));
        return text;
    }
    fake::scope s;
};

TEST_F(SetupRuntime, RegisterRecordStartsClearWithCarryAndSegments) {
    s.m.ds = 0x1234;
    s.m.fs = 0x5678;
    s.m.gs = 0x9ABC;
    bios_call_regs regs;
    std::memset(&regs, 0xA5, sizeof regs);
    bios_regs_init(&regs);

    EXPECT_EQ(regs.eflags, eflags_carry); // carry only: interrupts off, DF clear
    EXPECT_EQ(regs.ds, 0x1234);
    EXPECT_EQ(regs.es, 0x1234);
    EXPECT_EQ(regs.fs, 0x5678);
    EXPECT_EQ(regs.gs, 0x9ABC);
    // Every general register and the ESP slot: 0.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&regs);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(SetupRuntime, TeletypeRecord) {
    s.m.ds = 0x1000;
    s.m.fs = 0x0040;
    print_char('A' | 0x100); // the low byte is printed
    ASSERT_EQ(s.m.bios_calls.size(), 1u);
    const auto& call = s.m.bios_calls[0];
    EXPECT_EQ(call.interrupt, bios_int_video);
    EXPECT_EQ(call.in.ah, 0x0E);
    EXPECT_EQ(call.in.al, 'A');
    EXPECT_EQ(call.in.bx, 7);
    EXPECT_EQ(call.in.ecx, 1u);
    EXPECT_EQ(call.in.edx, 0u);
    EXPECT_EQ(call.in.esi | call.in.edi | call.in.ebp, 0u);
    EXPECT_EQ(call.in.eflags, eflags_carry);
    EXPECT_EQ(call.in.ds, 0x1000);
    EXPECT_EQ(call.in.es, 0x1000);
    EXPECT_EQ(call.in.fs, 0x0040);
}

TEST_F(SetupRuntime, LineEndsWithoutSerialPort) {
    print_string("a\nb\r");
    EXPECT_EQ(teletype_text(), "a\r\nb\r");
    // No serial port: no port is touched at all.
    EXPECT_TRUE(s.m.ports.log.empty());
}

TEST_F(SetupRuntime, SerialCopyInStepWithTheTeletype) {
    fake::uart com1(s.m.ports, 0x3F8);
    serial_port_base = 0x3F8;
    std::string order; // t = teletype, s = serial, with the character
    s.m.bios[bios_int_video] = [&](bios_call_regs& r) { order += "t" + std::string(1, char(r.al)); };
    s.m.ports.on_write(0x3F8, [&](uint16_t, uint32_t v) { order += "s" + std::string(1, char(v)); });

    print_string("x\n");
    EXPECT_EQ(order, "txsxt\rs\rt\ns\n");
    // A ready transmitter: one status read per character, no pause.
    EXPECT_EQ(s.m.ports.accesses_to(0x3FD).size(), 3u);
    EXPECT_EQ(s.m.relax_count, 0u);
}

TEST_F(SetupRuntime, SerialWaitIsBoundedAndTheByteStillGoesOut) {
    fake::uart com2(s.m.ports, 0x2F8);
    com2.transmitter_ready = false;
    serial_port_base = 0x2F8;
    print_char('Z');

    const auto status_reads = s.m.ports.accesses_to(0x2FD);
    EXPECT_EQ(status_reads.size(), 65535u);
    EXPECT_EQ(s.m.relax_count, 65534u); // between two reads, none before the first
    EXPECT_EQ(com2.text(), "Z");
    // The write comes after the last status read.
    ASSERT_FALSE(s.m.ports.log.empty());
    EXPECT_EQ(s.m.ports.log.back(), (port_access{port_access::write, 0x2F8, 'Z', 1}));
}

TEST_F(SetupRuntime, SerialReadyAfterAFewReads) {
    fake::uart com1(s.m.ports, 0x3F8);
    serial_port_base = 0x3F8;
    int busy = 3;
    s.m.ports.on_read(0x3FD, [&](uint16_t) -> uint32_t { return busy-- > 0 ? 0x00 : 0x20; });
    print_char('k');
    EXPECT_EQ(s.m.ports.accesses_to(0x3FD).size(), 4u);
    EXPECT_EQ(s.m.relax_count, 3u);
    EXPECT_EQ(com1.text(), "k");
}

TEST_F(SetupRuntime, HaltDoesNotReturn) {
    EXPECT_THROW(setup_halt(), fake::halted);
    EXPECT_EQ(s.m.halt_count, 1u);
}

// ---------------------------------------------------------------- copies

TEST(SetupCopy, CountsAndBounds) {
    for (size_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE("count " + std::to_string(n));
        const char source[] = "0123456789";
        char dest[12];
        std::memset(dest, '.', sizeof dest);
        EXPECT_EQ(copy_bytes(dest + 1, source, n), dest + 1);
        EXPECT_EQ(dest[0], '.');
        EXPECT_EQ(std::string(dest + 1, n), std::string(source, n));
        EXPECT_EQ(dest[1 + n], '.');
    }
}

// A forward copy onto itself one byte higher shows the units: a 4-byte
// unit moves four old bytes at once, single bytes repeat the first one.
TEST(SetupCopy, FourByteUnitsThenBytes) {
    struct unit_case {
        size_t count;
        const char* after;
    } const table[] = {
        {0, "abcdefghij"}, {1, "aacdefghij"}, {3, "aaaaefghij"},
        {4, "aabcdfghij"}, {5, "aabcddghij"}, {8, "aabcddfghj"},
    };
    for (const unit_case& c : table) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        char buf[] = "abcdefghij";
        copy_bytes(buf + 1, buf, c.count);
        EXPECT_STREQ(buf, c.after);
    }
}

TEST(SetupCopy, FromAndToTheSegmentInFs) {
    fake::scope s;
    s.m.fs = 0x2000;
    const char text[] = "segment!";
    std::memcpy(&s.m.low_memory[0x20000 + 0x123], text, 8);

    char dest[10] = {};
    EXPECT_EQ(copy_from_segment(dest, 0x123, 7), dest);
    EXPECT_STREQ(dest, "segment");
    EXPECT_EQ(s.m.fs, 0x2000);

    const char source[] = "ABCDEF";
    EXPECT_EQ(copy_to_segment(0x400, source, 6), 0x400u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s.m.low_memory[0x20400]), 7),
              std::string("ABCDEF\0", 7));
    EXPECT_EQ(s.m.fs, 0x2000);
    // Through FS, not anywhere else.
    EXPECT_EQ(s.m.low_memory[0x400], 0);
}

} // namespace
