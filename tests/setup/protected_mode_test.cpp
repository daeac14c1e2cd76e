// protected_mode_enter on the fake machine: what it does to the ports, the
// flags and the descriptor tables before it hands over, and the arguments
// of the switch. The switch itself is 16/32-bit assembly; on the host the
// fakes stand in for it and unwind back into the test (fake::left_real_mode).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "a20.h"
#include "fake_hw.h"
#include "protected_mode.h"
#include "setup_runtime_interface.h"
#include "tovak/hw/port_io.h"

namespace {

using fake::left_real_mode;
using fake::port_access;

struct teletype {
    std::string text;
    explicit teletype(fake::machine& m) {
        m.bios[bios_int_video] = [this](bios_call_regs& r) {
            if (r.ah == 0x0E) text.push_back(char(r.al));
        };
    }
};

// The loader's fields as protected_mode_enter reads them; A20 open.
class ProtectedModeEnter : public ::testing::Test {
protected:
    void SetUp() override {
        s.m.ports.ignore(hw::io_delay_port);
        boot_params.boot_header.realmode_hook = 0;
        boot_params.boot_header.entry32_address = 0x100000;
    }
    left_real_mode enter() {
        try {
            protected_mode_enter();
        } catch (const left_real_mode& r) {
            return r;
        }
        ADD_FAILURE() << "protected_mode_enter did not reach the switch";
        return {};
    }
    std::vector<port_access> writes() const {
        std::vector<port_access> out;
        for (const auto& a : s.m.ports.log)
            if (a.kind == port_access::write) out.push_back(a);
        return out;
    }
    static port_access out8(uint16_t port, uint8_t v) { return {port_access::write, port, v, 1}; }

    fake::scope s;
};

TEST_F(ProtectedModeEnter, SilencesInterruptsMasksControllersAndHandsOver) {
    ASSERT_TRUE(s.m.eflags & eflags_interrupt);
    const left_real_mode r = enter();

    EXPECT_FALSE(s.m.eflags & eflags_interrupt);
    EXPECT_TRUE(s.m.far_calls.empty());
    const std::vector<port_access> expected = {
        out8(0x70, 0x80), // NMI off
        out8(0xF0, 0x00), out8(0xF1, 0x00), // x87 reset
        out8(0xA1, 0xFF), out8(0x21, 0xFB), // every line but the cascade
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_TRUE(s.m.bios_calls.empty()); // A20 was open: no BIOS request

    ASSERT_EQ(s.m.idt_loads.size(), 1u);
    EXPECT_EQ(s.m.idt_loads[0].limit, 0);
    EXPECT_EQ(s.m.idt_loads[0].base, 0u);
    ASSERT_EQ(s.m.gdt_loads.size(), 1u);
    EXPECT_EQ(s.m.gdt_loads[0].limit, 0x27);

    EXPECT_EQ(r.entry, 0x100000u);
    const uint32_t base = uint32_t(s.m.ds) * 16;
    EXPECT_EQ(s.m.gdt_loads[0].base, base + setup_offset(setup_code_gdt));
    EXPECT_EQ(setup_code_gdt_pointer.base, s.m.gdt_loads[0].base);
    EXPECT_EQ(r.boot_params_linear, base + setup_offset(&boot_params));
}

TEST_F(ProtectedModeEnter, SegmentAndEntryAddressComeFromTheMachineAndTheLoader) {
    s.m.ds = 0x9000;
    boot_params.boot_header.entry32_address = 0x200000;
    const left_real_mode r = enter();
    EXPECT_EQ(r.entry, 0x200000u);
    EXPECT_EQ(r.boot_params_linear, 0x90000u + setup_offset(&boot_params));
    ASSERT_EQ(s.m.gdt_loads.size(), 1u);
    EXPECT_EQ(s.m.gdt_loads[0].base, 0x90000u + setup_offset(setup_code_gdt));
}

TEST_F(ProtectedModeEnter, LoaderHookReplacesTheSetupCodesOwnSilencing) {
    boot_params.boot_header.realmode_hook = 0x12340056;
    size_t ports_at_hook = 99, bios_at_hook = 99;
    s.m.a20_open = false;
    s.m.bios[bios_int_system] = [&](bios_call_regs& r) {
        if (r.ax == 0x2401) s.m.a20_open = true;
    };
    s.m.far_call_handler = [&](uint32_t) {
        ports_at_hook = s.m.ports.log.size();
        bios_at_hook = s.m.bios_calls.size();
    };
    enter();
    EXPECT_EQ(s.m.far_calls, (std::vector<uint32_t>{0x12340056}));
    EXPECT_EQ(ports_at_hook, 0u); // before the A20 work
    EXPECT_EQ(bios_at_hook, 0u);
    EXPECT_TRUE(s.m.ports.accesses_to(0x70).empty());
    EXPECT_TRUE(s.m.eflags & eflags_interrupt); // left to the hook
    EXPECT_EQ(s.m.bios_calls.size(), 1u);
}

// The one run through all 255 attempts (each with a long test of 2,097,152
// iterations), so it also carries the checks of the attempts themselves.
TEST_F(ProtectedModeEnter, A20ThatNeverOpensEndsInTheMessageAndTheHalt) {
    teletype tty(s.m);
    s.m.a20_open = false;
    s.m.low_memory[0x200] = 0x5A;
    s.m.ports.on_read(system_control_port, [](uint16_t) -> uint32_t { return 0x01; });
    EXPECT_THROW(protected_mode_enter(), fake::halted);
    EXPECT_EQ(tty.text, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(s.m.halt_count, 1u);
    EXPECT_FALSE(s.m.eflags & eflags_interrupt);

    unsigned a20_requests = 0;
    for (const auto& c : s.m.bios_calls) a20_requests += c.interrupt == bios_int_system && c.in.ax == 0x2401;
    EXPECT_EQ(a20_requests, unsigned(a20_attempts));
    // Without a keyboard controller every attempt ends at the fast gate:
    // 32 status reads of 0xFF (31 of them followed by a data read), then
    // port 0x92 read and written with A20 set and reset clear.
    std::vector<port_access> attempt;
    for (int i = 0; i < 31; ++i) {
        attempt.push_back({port_access::read, kbc_status_port, 0xFF, 1});
        attempt.push_back({port_access::read, kbc_data_port, 0xFF, 1});
    }
    attempt.push_back({port_access::read, kbc_status_port, 0xFF, 1});
    attempt.push_back({port_access::read, system_control_port, 0x01, 1});
    attempt.push_back(out8(system_control_port, 0x02));
    std::vector<port_access> expected = {out8(0x70, 0x80)};
    for (int i = 0; i < a20_attempts; ++i) expected.insert(expected.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(s.m.ports.log, expected);
    EXPECT_EQ(s.m.low_memory[0x200], 0x5A);
    EXPECT_TRUE(s.m.idt_loads.empty());
    EXPECT_TRUE(s.m.gdt_loads.empty());
}

TEST(SetupCodeGdt, DescriptorBytes) {
    const uint8_t expected[5][8] = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00},
        {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00},
    };
    static_assert(sizeof(setup_code_gdt) == sizeof(expected));
    EXPECT_EQ(std::memcmp(setup_code_gdt, expected, sizeof expected), 0);
    EXPECT_EQ(setup_code_gdt_limit + 1, int(sizeof setup_code_gdt));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(setup_code_gdt) % 8, 0u);
}

} // namespace
