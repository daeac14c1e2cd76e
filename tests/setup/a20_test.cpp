// The A20 gate against a fake machine whose A20 line (fake::machine::
// a20_open, which folds linear addresses at 1 MiB while false) is driven by
// the fake BIOS, a fake 8042 keyboard controller and the system control
// port.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "a20.h"
#include "fake_hw.h"

namespace {

using fake::port_access;

// What opens the line on this machine, and how its ports answer.
struct a20_hardware {
    bool bios_opens = false;
    unsigned bios_delay = 0;   // I/O delays after the BIOS request until it opens
    bool kbc_present = false;
    bool kbc_opens = false;
    bool fast_gate_opens = false;
    uint8_t port92 = 0x00;
};

// An 8042 seen from its two ports: status bit 0 while output bytes wait,
// bit 1 for `busy_polls` status reads after each write; 0xD1 makes the next
// data write the output port, whose bit 1 gates A20.
class fake_kbc {
public:
    fake_kbc(fake::machine& m, bool drives_a20) : m_(m), drives_a20_(drives_a20) {
        m.ports.on_read(kbc_status_port, [this](uint16_t) -> uint32_t {
            uint8_t status = 0x1C;
            if (!output.empty()) status |= 0x01;
            if (busy_polls) {
                status |= 0x02;
                --busy_polls;
            }
            return status;
        });
        m.ports.on_read(kbc_data_port, [this](uint16_t) -> uint32_t {
            if (output.empty()) return 0;
            const uint8_t b = output.front();
            output.pop_front();
            return b;
        });
        m.ports.on_write(kbc_status_port, [this](uint16_t, uint32_t v) {
            commands.push_back(uint8_t(v));
            expecting_output_port = (v == 0xD1);
            busy_polls = busy_after_write;
        });
        m.ports.on_write(kbc_data_port, [this](uint16_t, uint32_t v) {
            if (expecting_output_port) {
                output_port = uint8_t(v);
                if (drives_a20_) m_.a20_open = (v & 0x02) != 0;
            }
            expecting_output_port = false;
            busy_polls = busy_after_write;
        });
    }
    std::deque<uint8_t> output;
    unsigned busy_polls = 0;
    unsigned busy_after_write = 2;
    std::vector<uint8_t> commands;
    uint8_t output_port = 0;

private:
    fake::machine& m_;
    bool drives_a20_;
    bool expecting_output_port = false;
};

struct a20_machine {
    fake::machine& m;
    a20_hardware cfg;
    std::optional<fake_kbc> kbc;
    unsigned delays = 0;
    unsigned bios_countdown = 0;

    a20_machine(fake::machine& machine, const a20_hardware& h) : m(machine), cfg(h) {
        m.a20_open = false;
        m.ports.ignore(0x80);
        m.ports.on_write(0x80, [this](uint16_t, uint32_t) {
            ++delays;
            if (bios_countdown && --bios_countdown == 0) m.a20_open = true;
        });
        m.bios[bios_int_system] = [this](bios_call_regs& r) {
            if (r.ax != 0x2401 || !cfg.bios_opens) return;
            if (cfg.bios_delay)
                bios_countdown = cfg.bios_delay;
            else
                m.a20_open = true;
        };
        if (cfg.kbc_present) kbc.emplace(m, cfg.kbc_opens);
        m.ports.on_read(system_control_port, [this](uint16_t) -> uint32_t { return cfg.port92; });
        m.ports.on_write(system_control_port, [this](uint16_t, uint32_t v) {
            cfg.port92 = uint8_t(v);
            if (cfg.fast_gate_opens && (v & 0x02)) m.a20_open = true;
        });
    }

    std::vector<port_access> writes() const {
        std::vector<port_access> out;
        for (const auto& a : m.ports.log)
            if (a.kind == port_access::write) out.push_back(a);
        return out;
    }
    unsigned count(uint16_t port, port_access::kind_t kind) const {
        unsigned n = 0;
        for (const auto& a : m.ports.log) n += (a.port == port && a.kind == kind);
        return n;
    }
    unsigned a20_bios_requests() const {
        unsigned n = 0;
        for (const auto& c : m.bios_calls) n += (c.interrupt == bios_int_system && c.in.ax == 0x2401);
        return n;
    }
};

constexpr uint32_t probe_word = 0xCAFEF00D;

void put_probe_word(fake::machine& m) {
    m.low_memory[0x200] = 0x0D;
    m.low_memory[0x201] = 0xF0;
    m.low_memory[0x202] = 0xFE;
    m.low_memory[0x203] = 0xCA;
}
uint32_t probe_word_now(const fake::machine& m) {
    return m.low_memory[0x200] | m.low_memory[0x201] << 8 | m.low_memory[0x202] << 16 |
           uint32_t(m.low_memory[0x203]) << 24;
}

TEST(A20Enable, AlreadyOpenTouchesNothing) {
    fake::scope s;
    a20_machine mach(s.m, {});
    s.m.a20_open = true;
    put_probe_word(s.m);
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_TRUE(s.m.ports.log.empty());
    EXPECT_TRUE(s.m.bios_calls.empty());
    EXPECT_EQ(mach.delays, 1u); // the first iteration of the short test sees the difference
    EXPECT_EQ(probe_word_now(s.m), probe_word);
}

TEST(A20Enable, BiosRequestIsTheFirstMethod) {
    fake::scope s;
    a20_machine mach(s.m, {.bios_opens = true, .kbc_present = true, .kbc_opens = true, .fast_gate_opens = true});
    EXPECT_EQ(a20_enable(), 0);
    ASSERT_EQ(s.m.bios_calls.size(), 1u);
    const bios_call_regs& in = s.m.bios_calls[0].in;
    EXPECT_EQ(s.m.bios_calls[0].interrupt, bios_int_system);
    EXPECT_EQ(in.eax, 0x2401u);
    EXPECT_EQ(in.ebx | in.ecx | in.edx | in.esi | in.edi | in.ebp, 0u);
    EXPECT_EQ(in.eflags, eflags_carry);
    EXPECT_TRUE(s.m.ports.log.empty());
    EXPECT_EQ(mach.delays, 32u + 1u); // a failed short test, then the one that passes
}

TEST(A20Enable, LateBiosIsCaughtAfterTheDrain) {
    fake::scope s;
    a20_machine mach(s.m, {.bios_opens = true, .bios_delay = 40, .kbc_present = true, .kbc_opens = true,
                           .fast_gate_opens = true});
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(mach.a20_bios_requests(), 1u);
    EXPECT_TRUE(mach.writes().empty()); // no controller command, no port 0x92
    EXPECT_EQ(mach.count(kbc_status_port, port_access::read), 1u);
}

TEST(A20Enable, FastGateWithoutKeyboardController) {
    fake::scope s;
    a20_machine mach(s.m, {.fast_gate_opens = true, .port92 = 0x01});
    put_probe_word(s.m);
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(mach.a20_bios_requests(), 1u);
    // The drain gives up on the 32nd 0xFF; the 31 before it take the
    // output-full path and read the data port.
    EXPECT_EQ(mach.count(kbc_status_port, port_access::read), 32u);
    EXPECT_EQ(mach.count(kbc_data_port, port_access::read), 31u);
    const std::vector<port_access> expected_writes = {{port_access::write, system_control_port, 0x02, 1}};
    EXPECT_EQ(mach.writes(), expected_writes);
    EXPECT_EQ(s.m.ports.accesses_to(system_control_port).front().kind, port_access::read);
    EXPECT_EQ(probe_word_now(s.m), probe_word);
}

TEST(A20Enable, KeyboardControllerSequence) {
    fake::scope s;
    a20_machine mach(s.m, {.kbc_present = true, .kbc_opens = true, .fast_gate_opens = true});
    mach.kbc->output = {0xFA, 0xAA}; // stale bytes that the drain reads and drops
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(mach.a20_bios_requests(), 1u);
    EXPECT_TRUE(mach.kbc->output.empty());
    EXPECT_EQ(mach.kbc->commands, (std::vector<uint8_t>{0xD1, 0xFF}));
    EXPECT_EQ(mach.kbc->output_port, 0xDF);
    const std::vector<uint8_t> writes_64 = s.m.ports.bytes_written_to(kbc_status_port);
    const std::vector<uint8_t> writes_60 = s.m.ports.bytes_written_to(kbc_data_port);
    EXPECT_EQ(writes_64, (std::vector<uint8_t>{0xD1, 0xFF}));
    EXPECT_EQ(writes_60, (std::vector<uint8_t>{0xDF}));
    EXPECT_TRUE(s.m.ports.accesses_to(system_control_port).empty());
    // Every command and data byte goes out only with the input buffer empty.
    bool busy = false;
    for (const auto& a : s.m.ports.log) {
        if (a.port == kbc_status_port && a.kind == port_access::read) busy = (a.value & 0x02) != 0;
        if ((a.port == kbc_status_port || a.port == kbc_data_port) && a.kind == port_access::write) {
            EXPECT_FALSE(busy) << fake::to_string(a);
            busy = true; // a write is always followed by a fresh status poll
        }
    }
}

TEST(A20Enable, ControllerThatDoesNotGateFallsThroughToPort92) {
    fake::scope s;
    a20_machine mach(s.m, {.kbc_present = true, .kbc_opens = false, .fast_gate_opens = true, .port92 = 0x21});
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(mach.kbc->commands, (std::vector<uint8_t>{0xD1, 0xFF}));
    EXPECT_EQ(s.m.ports.bytes_written_to(system_control_port), (std::vector<uint8_t>{0x22}));
    // The controller's long test ran in full before the fast gate.
    EXPECT_GE(mach.delays, a20_long_test_iterations);
}

TEST(CheckA20Open, RestoresTheProbeWordAndLeavesFsGs) {
    for (bool open : {false, true}) {
        fake::scope s;
        s.m.a20_open = open;
        put_probe_word(s.m);
        // On an open line the word at 0x100200 may match the first value
        // written; the test must look past it.
        s.m.low_memory[0x100200] = 0x0E;
        s.m.low_memory[0x100201] = 0xF0;
        s.m.low_memory[0x100202] = 0xFE;
        s.m.low_memory[0x100203] = 0xCA;
        s.m.ports.ignore(0x80);
        EXPECT_EQ(check_a20_open(a20_short_test_iterations) != 0, open);
        EXPECT_EQ(probe_word_now(s.m), probe_word);
        EXPECT_EQ(s.m.fs, 0x0000);
        EXPECT_EQ(s.m.gs, 0xFFFF);
    }
}

TEST(CheckA20Open, OneDelayPerIteration) {
    fake::scope s;
    a20_machine mach(s.m, {});
    EXPECT_EQ(check_a20_open(a20_short_test_iterations), 0);
    EXPECT_EQ(mach.delays, a20_short_test_iterations);
    EXPECT_EQ(check_a20_open(0), 0);
    EXPECT_EQ(mach.delays, a20_short_test_iterations);
}

std::vector<uint8_t> statuses(std::initializer_list<std::pair<uint8_t, unsigned>> runs) {
    std::vector<uint8_t> out;
    for (const auto& [status, n] : runs) out.insert(out.end(), n, status);
    return out;
}

TEST(KbcDrain, Outcomes) {
    struct drain_case {
        const char* name;
        std::vector<uint8_t> statuses; // returned in order, then the last one forever
        int32_t result;
        unsigned status_reads;
        unsigned data_reads;
    };
    const drain_case cases[] = {
        {"idle", {0x1C}, 0, 1, 0},
        {"output byte first", {0x1D, 0x1C}, 0, 2, 1},
        {"input busy then idle", {0x1E, 0x1E, 0x1C}, 0, 3, 0},
        {"floating bus", {0xFF}, -1, 32, 31},
        {"0xFF counted over the whole wait", {0xFF, 0x1D, 0xFF, 0x1E, 0xFF}, -1, 32 + 2, 31 + 1},
        {"31 reads of 0xFF then idle", statuses({{0xFF, 31}, {0x1C, 1}}), 0, 32, 31},
        {"stuck busy", {0x1E}, -1, kbc_drain_polls, 0},
    };
    for (const auto& c : cases) {
        fake::scope s;
        s.m.ports.ignore(0x80);
        unsigned delays = 0;
        s.m.ports.on_write(0x80, [&](uint16_t, uint32_t) { ++delays; });
        size_t next = 0;
        s.m.ports.on_read(kbc_status_port, [&](uint16_t) -> uint32_t {
            const uint8_t v = c.statuses[std::min(next, c.statuses.size() - 1)];
            ++next;
            return v;
        });
        EXPECT_EQ(kbc_drain(), c.result) << c.name;
        unsigned status_reads = 0, data_reads = 0;
        for (const auto& a : s.m.ports.log) {
            status_reads += a.port == kbc_status_port;
            data_reads += a.port == kbc_data_port;
        }
        EXPECT_EQ(status_reads, c.status_reads) << c.name;
        EXPECT_EQ(data_reads, c.data_reads) << c.name;
        EXPECT_EQ(delays, c.status_reads + c.data_reads) << c.name; // one before every read
        EXPECT_TRUE(s.m.ports.bytes_written_to(kbc_status_port).empty()) << c.name;
    }
}

} // namespace
