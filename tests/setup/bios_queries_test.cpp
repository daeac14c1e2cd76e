// The setup code's memory-size and system-configuration queries against a
// fake BIOS: the E820h loop's endings, E801h's register rules, 88h, and the
// C0h table copy through FS.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bios_queries.h"
#include "fake_hw.h"
#include "setup_runtime_interface.h"

namespace {

using tovak::address_range_entry;

// Gives each entry number its own nonzero content, so neither a cleared slot nor a shifted entry
// can pass for the right one. Number 1 is {0x112345, 0x2000, 2}. The type runs from 1 to 5 and
// starts again at 1 for number 5.
address_range_entry entry_number(uint32_t i) {
    return {0x100000ull * i + 0x12345, 0x1000ull * (i + 1), 1 + i % 5};
}

// A fake E820h: entry i on the i-th call, continuation i + 1 (0 after the
// last); `reply` may change each call's answer.
struct e820_bios {
    uint32_t entries;
    std::function<void(uint32_t call, bios_call_regs& r)> reply;
    std::vector<bios_call_regs> seen; // each call's registers as given
    // The handler keeps a pointer to this object, so the object must stay in place and outlive the
    // probe that runs on it.
    explicit e820_bios(fake::machine& m, uint32_t n) : entries(n) {
        m.bios[bios_int_system] = [this](bios_call_regs& r) {
            if (r.eax != 0xE820) return; // E801h, 88h: no answer
            seen.push_back(r);
            // The entry served depends on the continuation handed in, not on the number of calls,
            // so a probe that dropped EBX would get entry 0 again.
            const uint32_t i = r.ebx;
            address_range_buffer = entry_number(i);
            r.eax = smap_signature;
            r.ecx = 20;
            // With 3 entries, the calls arrive with EBX 0, 1, 2 and leave with 1, 2, 0.
            r.ebx = i + 1 < entries ? i + 1 : 0;
            r.eflags &= ~eflags_carry;
            // Runs last, so it can override any part of the normal answer. The buffer is already
            // written by then, even when the reply turns the call into a failure.
            if (reply) reply(uint32_t(seen.size()), r);
        };
    }
};

class MemorySizeProbe : public ::testing::Test {
protected:
    void SetUp() override {
        boot_params = {};
        address_range_buffer = {};
        s.m.ds = 0x1000;
    }
    void TearDown() override { boot_params = {}; }
    bool entry_is(uint32_t slot, uint32_t number) const {
        const address_range_entry e = entry_number(number);
        return std::memcmp(&boot_params.address_range_table[slot], &e, sizeof e) == 0;
    }
    fake::scope s;
};

TEST_F(MemorySizeProbe, AddressMapRequests) {
    e820_bios bios(s.m, 3);
    memory_size_probe();
    ASSERT_EQ(bios.seen.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bios_call_regs& r = bios.seen[i];
        EXPECT_EQ(r.eax, 0xE820u);
        EXPECT_EQ(r.ecx, 20u);
        EXPECT_EQ(r.edx, smap_signature);
        EXPECT_EQ(r.ebx, i); // the continuation of the call before
        EXPECT_EQ(r.di, uint16_t(setup_offset(&address_range_buffer)));
        EXPECT_EQ(r.es, 0x1000);
        EXPECT_EQ(r.eflags, eflags_carry);
        EXPECT_TRUE(entry_is(i, i));
    }
    EXPECT_EQ(boot_params.address_range_count, 3);
    // The other two methods follow, in this order.
    ASSERT_EQ(s.m.bios_calls.size(), 5u);
    // The three E820h requests take places 0 to 2 in the log.
    EXPECT_EQ(s.m.bios_calls[3].in.eax, 0xE801u);
    EXPECT_EQ(s.m.bios_calls[4].in.ah, 0x88);
}

TEST_F(MemorySizeProbe, AddressMapEndings) {
    // `calls` is the number of E820h requests and `count` the final address_range_count. Count and
    // table can differ: after a wrong signature on the 3rd call the count is 0, yet the two
    // entries already copied stay in the table.
    struct ending_case {
        const char* what;
        uint32_t bios_entries;
        std::function<void(uint32_t call, bios_call_regs& r)> reply;
        uint32_t calls;
        uint32_t count;
        uint32_t stored; // entries in the table, counted or not
    } const cases[] = {
        {"130 entries: cut at 128", 130, nullptr, 128, 128, 128},
        {"exactly 128", 128, nullptr, 128, 128, 128},
        {"carry on the 4th call ends the map", 10,
         [](uint32_t call, bios_call_regs& r) { if (call == 4) r.eflags |= eflags_carry; }, 4, 3, 3},
        {"carry on the first call: none", 10,
         [](uint32_t, bios_call_regs& r) { r.eflags |= eflags_carry; }, 1, 0, 0},
        {"wrong signature on the 3rd call: count 0", 10,
         [](uint32_t call, bios_call_regs& r) { if (call == 3) r.eax = 0x12345678; }, 3, 0, 2},
        {"ECX is not consulted", 2,
         [](uint32_t, bios_call_regs& r) { r.ecx = 24; }, 2, 2, 2},
        {"one entry, EBX 0", 1, nullptr, 1, 1, 1},
    };
    for (const ending_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        // Built anew for each case, which also replaces the handler that points to the previous
        // round's object.
        e820_bios bios(s.m, c.bios_entries);
        bios.reply = c.reply;
        memory_size_probe();
        EXPECT_EQ(bios.seen.size(), c.calls);
        EXPECT_EQ(boot_params.address_range_count, c.count);
        for (uint32_t i = 0; i < c.stored; ++i) EXPECT_TRUE(entry_is(i, i)) << "slot " << i;
        // The slot after the last stored entry must still be zero. With 128 stored, the map's
        // limit is reached and no such slot is looked at.
        if (c.stored < 128) {
            const address_range_entry zero{};
            EXPECT_EQ(std::memcmp(&boot_params.address_range_table[c.stored], &zero, sizeof zero), 0);
        }
    }
}

// The failing call's buffer is not stored, and the buffer keeps the last
// entry that the BIOS wrote.
TEST_F(MemorySizeProbe, FailedCallIsNotStored) {
    e820_bios bios(s.m, 10);
    bios.reply = [](uint32_t call, bios_call_regs& r) { if (call == 2) r.eflags |= eflags_carry; };
    memory_size_probe();
    EXPECT_EQ(boot_params.address_range_count, 1);
    // Call 2 put entry 1 into the buffer before its carry was set, so the buffer holds entry 1
    // while the table ends after entry 0.
    const address_range_entry second = entry_number(1), zero{};
    EXPECT_EQ(std::memcmp(&address_range_buffer, &second, sizeof second), 0);
    EXPECT_EQ(std::memcmp(&boot_params.address_range_table[1], &zero, sizeof zero), 0);
}

TEST_F(MemorySizeProbe, E801AndExtendedMemory) {
    // AX counts KiB from 1 MiB up to 16 MiB, at most 0x3C00; BX counts 64 KiB blocks above that
    // and matters only when AX is exactly 0x3C00. So BX 0x0100 gives (0x0100 << 6) + 0x3C00 =
    // 0x7C00. If CX or DX is nonzero, both replace AX and BX: with DX alone, AX becomes 0 and the
    // result is 0.
    struct e801_case {
        const char* what;
        bool carry;
        uint16_t ax, bx, cx, dx;
        uint32_t kib;
    } const cases[] = {
        {"AX 0x3C00: BX blocks above 16 MiB", false, 0x3C00, 0x0100, 0, 0, 0x7C00},
        {"AX above 0x3C00: nothing", false, 0x3C01, 0x0100, 0, 0, 0},
        {"AX below 0x3C00: AX", false, 0x2000, 0x0100, 0, 0, 0x2000},
        {"CX and DX override AX and BX", false, 0x1111, 0x2222, 0x3C00, 0x0010, 0x4000},
        {"DX alone overrides too", false, 0x3C00, 0x0100, 0, 0x0001, 0},
        {"large BX in 32 bits", false, 0x3C00, 0xFFFF, 0, 0, (0xFFFFu << 6) + 0x3C00},
        {"carry: nothing", true, 0x3C00, 0x0100, 0, 0, 0},
    };
    for (const e801_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        s.m.bios[bios_int_system] = [&c](bios_call_regs& r) {
            if (r.ax == 0xE801) {
                // Carry arrives set and is left so in the failing case. The registers are filled
                // either way, so only the flag tells the two apart.
                if (!c.carry) r.eflags &= ~eflags_carry;
                r.ax = c.ax;
                r.bx = c.bx;
                r.cx = c.cx;
                r.dx = c.dx;
            } else if (r.ah == 0x88) {
                r.ax = 0xFC00; // carry left set: stored all the same
            }
        };
        memory_size_probe();
        EXPECT_EQ(boot_params.e801_memory_kib, c.kib);
        EXPECT_EQ(boot_params.screen_info.extended_memory_kib, 0xFC00);
    }
}

TEST_F(MemorySizeProbe, NothingAnswersNothingStored) {
    memory_size_probe(); // every call comes back with carry set, registers as given
    EXPECT_EQ(boot_params.address_range_count, 0);
    EXPECT_EQ(boot_params.e801_memory_kib, 0u);
    // 88h without an answer: AX as given (AH 0x88, AL 0).
    EXPECT_EQ(boot_params.screen_info.extended_memory_kib, 0x8800);
}

// --------------------------------------------------------------- AH=C0h

class SystemConfigQuery : public ::testing::Test {
protected:
    void SetUp() override {
        boot_params = {};
        s.m.fs = 0x0123;
        // F000:E6F5 is linear 0xFE6F5. The 64 pattern bytes are distinct and nonzero, so a byte
        // copied too many shows up against the cleared destination.
        for (int i = 0; i < 0x40; ++i) s.m.low_memory[0xF0000 + 0xE6F5 + i] = uint8_t(0xA0 + i);
    }
    void TearDown() override { boot_params = {}; }
    // The BIOS answers with its table at F000:E6F5 whose length word is
    // `length`.
    void table_of_length(uint16_t length, bool carry = false) {
        // The length word is stored low byte first and replaces the first two pattern bytes:
        // length 8 makes the table 08 00 A2 A3 and so on.
        s.m.low_memory[0xF0000 + 0xE6F5] = uint8_t(length);
        s.m.low_memory[0xF0000 + 0xE6F6] = uint8_t(length >> 8);
        s.m.bios[bios_int_system] = [carry](bios_call_regs& r) {
            if (r.ah != 0xC0) return;
            if (!carry) r.eflags &= ~eflags_carry;
            r.es = 0xF000;
            r.bx = 0xE6F5;
        };
    }
    std::string table() const {
        return std::string(reinterpret_cast<const char*>(boot_params.system_config_table), 16);
    }
    std::string bios_bytes(size_t n) const {
        return std::string(reinterpret_cast<const char*>(&s.m.low_memory[0xF0000 + 0xE6F5]), n);
    }
    fake::scope s;
};

TEST_F(SystemConfigQuery, CopiesUpToSixteenBytes) {
    // `copied` is the smaller of the length and 16, counted from the length word itself. 0x8008
    // needs the full unsigned word: its low byte alone would give 8.
    struct length_case {
        uint16_t length;
        size_t copied;
    } const cases[] = {{8, 8}, {0x40, 16}, {16, 16}, {0, 0}, {1, 1}, {0x8008, 16}};
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.length);
        boot_params = {};
        table_of_length(c.length);
        system_config_query();
        EXPECT_EQ(table(), bios_bytes(c.copied) + std::string(16 - c.copied, '\0'));
        EXPECT_EQ(s.m.fs, 0x0123);
    }
    const auto& call = s.m.bios_calls.back();
    EXPECT_EQ(call.interrupt, bios_int_system);
    EXPECT_EQ(call.in.ah, 0xC0);
    EXPECT_EQ(call.in.eflags, eflags_carry);
}

TEST_F(SystemConfigQuery, CarryCopiesNothing) {
    // ES:BX still points to a readable table here, so carry alone must stop the copy.
    table_of_length(8, true);
    system_config_query();
    EXPECT_EQ(table(), std::string(16, '\0'));
}

} // namespace
