// The three video drivers against the fake video BIOS and ports: the exact
// BIOS calls and CRT controller accesses of every built-in VGA mode, the
// adapter detection, the VESA text-mode list and mode set, and the BIOS
// mode scan with its use of the setup heap.
#include <gtest/gtest.h>

#include <vector>

#include "video_fixture.h"

namespace {

using fake::port_access;
using video_test::adapter;
using video_test::fake_video;
using video_test::video_call;

// Tests that run once use the fixture's machine m_. Tests with a case table build a new
// fake::scope and fake_video inside the loop, so the call list, port log and registers of one case
// cannot leak into the next.
class video_driver_test : public video_test::video_state {};

// ------------------------------------------------------------------ VGA

port_access in8(uint16_t port, uint32_t v) { return {port_access::read, port, v, 1}; }
port_access out8(uint16_t port, uint32_t v) { return {port_access::write, port, v, 1}; }
// The last field is the access width in bytes. Logs are compared whole, so a driver that wrote
// index and value as two byte accesses instead of one word would fail.
port_access out16(uint16_t port, uint32_t v) { return {port_access::write, port, v, 2}; }

using reg_list = std::vector<std::pair<uint8_t, uint8_t>>;

// One group of CRT controller writes: the port choice, then index/value
// words.
void crtc_group(std::vector<port_access>& log, uint8_t misc, const reg_list& regs) {
    // The register is read again for each group instead of being remembered, so every group starts
    // with this read. Bit 0 then picks the port: 0x67 gives 0x3D4, 0x66 gives 0x3B4.
    log.push_back(in8(0x3CC, misc));
    const uint16_t port = (misc & 1) ? 0x3D4 : 0x3B4;
    // The index goes in the low byte and the value in the high byte, so {0x11, 0x0C} becomes the
    // word 0x0C11. One word write to the index port also fills the data port above it.
    for (auto [index, value] : regs) log.push_back(out16(port, uint32_t(index | (value << 8))));
}

// The 480-line timing; returns the miscellaneous output value it leaves.
uint8_t timing_480(std::vector<port_access>& log, uint8_t misc) {
    // Register 0x11 has to come first: its bit 7 write-protects registers 0 to 7, and 0x0C clears
    // that bit. In any other order the writes to 0x06 and 0x07 could be lost.
    crtc_group(log, misc,
               {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}});
    // The mask keeps bits 0, 2 and 3 and the OR sets the rest of the 480-line value: 0x67 becomes
    // 0xE7 and 0x66 becomes 0xE6. Bit 0 survives, so the CRT controller stays on the same port for
    // the next group.
    const uint8_t next = uint8_t((misc & 0x0D) | 0xE2);
    log.push_back(in8(0x3CC, misc));
    // The miscellaneous output register is read at 0x3CC but written at 0x3C2, which is why the
    // two accesses name different ports.
    log.push_back(out8(0x3C2, next));
    return next;
}

const std::vector<video_call> font_8x8 = {
    {0x1112, 0x00, 0, 0}, {0x1200, 0x20, 0, 0}, {0x1201, 0x34, 0, 0}, {0x0100, 0, 0x0607, 0}};
const std::vector<video_call> font_8x14 = {{0x1111, 0x00, 0, 0}, {0x1201, 0x34, 0, 0}, {0x0100, 0, 0x0B0C, 0}};

// Takes the first list by value, so the shared font lists stay unchanged while a case chains
// several of them.
std::vector<video_call> operator+(std::vector<video_call> a, const std::vector<video_call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One run of vga_mode_enter. The adapter state it starts from matters as much as the mode id:
// current_mode decides the base mode and misc decides the CRT controller port.
struct vga_mode_case {
    const char* name;
    uint16_t mode_id;
    uint16_t columns, rows;
    uint8_t current_mode; // what AH=0Fh reports first
    uint8_t misc;         // the miscellaneous output register
};

TEST_F(video_driver_test, vga_mode_enter_makes_exactly_the_calls_and_register_writes_of_each_mode) {
    const vga_mode_case cases[] = {
        {"80x25", 0x0F00, 80, 25, 3, 0x67},
        {"80x25 on mono", 0x0F00, 80, 25, 7, 0x66},
        {"80x50", 0x0F01, 80, 50, 3, 0x67},
        {"80x43", 0x0F02, 80, 43, 3, 0x67},
        {"80x43 from mono ends in mode 3", 0x0F02, 80, 43, 7, 0x66},
        {"80x28", 0x0F03, 80, 28, 3, 0x67},
        {"80x30", 0x0F05, 80, 30, 3, 0x67},
        {"80x34", 0x0F06, 80, 34, 3, 0x67},
        {"80x60", 0x0F07, 80, 60, 3, 0x67},
        {"80x60 on the mono CRT controller port", 0x0F07, 80, 60, 3, 0x66},
        {"id outside the table", 0x0F08, 0, 0, 3, 0x67},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m);
        v.mode = c.current_mode;
        v.misc_output = c.misc;
        // These are globals that the driver writes, so they are cleared to keep a value from the
        // previous case from passing the checks below.
        forced_columns = forced_rows = screen_restore_pending = 0;

        const video_mode_entry e = {c.mode_id, c.columns, c.rows, 0};
        EXPECT_EQ(0, vga_mode_enter(&e));

        // Only mode 7 is kept as the base; the other starting modes in the table go to mode 3.
        const uint8_t base = c.current_mode == 7 ? 7 : 3;
        std::vector<video_call> calls = {{0x0F00, 0, 0, 0}, {base, 0, 0, 0}};
        std::vector<port_access> ports;
        switch (c.mode_id) {
        case 0x0F01: calls = calls + font_8x8; break;
        // AX 0x1201 with BL 0x30 selects 350 scan lines, which takes effect only at the next mode
        // set. That is why mode 3 is set once more before the font load, also when the base was
        // mode 7. 350 lines of 8-line cells give 43 rows.
        case 0x0F02: calls = calls + std::vector<video_call>{{0x1201, 0x30, 0, 0}, {0x0003, 0, 0, 0}} + font_8x8; break;
        case 0x0F03: calls = calls + font_8x14; break;
        // The inner call finishes before the outer one starts, so the 480-line timing is logged
        // first and its return value is what the second group reads back. From 0x67 the log holds
        // the seven timing writes, the change to 0xE7, a read of 0xE7 and the last two writes to
        // 0x3D4.
        case 0x0F05: crtc_group(ports, timing_480(ports, c.misc), {{0x07, 0x3E}, {0x12, 0xDF}}); break;
        case 0x0F06:
            calls = calls + font_8x14;
            // Value 0xDB with the ninth bit from register 0x07 gives a display end of 0x1DB, or
            // 476 lines: exactly 34 rows of 14. The 60-row mode keeps 0x1DF, 480 lines, for 60
            // rows of 8.
            crtc_group(ports, timing_480(ports, c.misc), {{0x07, 0x3E}, {0x12, 0xDB}});
            break;
        case 0x0F07:
            calls = calls + font_8x8;
            crtc_group(ports, timing_480(ports, c.misc), {{0x07, 0x3E}, {0x12, 0xDF}});
            break;
        // Mode 0x0F00 and the id outside the table both get here: the base mode set is all that
        // happens, and the call still returns 0.
        default: break;
        }
        EXPECT_EQ(calls, v.calls);
        EXPECT_EQ(ports, s.m.ports.log);
        EXPECT_EQ(1, screen_restore_pending);
        EXPECT_EQ(c.columns, forced_columns);
        EXPECT_EQ(c.rows, forced_rows);
    }
}

// The display end is the last visible line counted from 0, so 0x18F means 400 lines, 0x15D means
// 350 and 0x1DF means 480. Mode 0x0F05 loads no font, so the BIOS still reports 25 rows although
// 480 lines of 16-line cells show 30; forced_rows carries the real number.
TEST_F(video_driver_test, vga_modes_leave_the_scan_lines_and_rows_the_bios_data_area_reports) {
    struct {
        uint16_t mode_id;
        uint16_t display_end;
        int bda_rows; // rows the BIOS data area reports after the font load
    } cases[] = {
        {0x0F00, 0x18F, 25}, {0x0F01, 0x18F, 50}, {0x0F02, 0x15D, 43}, {0x0F03, 0x18F, 28},
        {0x0F05, 0x1DF, 25}, {0x0F06, 0x1DB, 34}, {0x0F07, 0x1DF, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode_id);
        fake::scope s;
        fake_video v(s.m);
        // The size is 80x25 for every id, so the differing results can come only from the mode id.
        const video_mode_entry e = {c.mode_id, 80, 25, 0};
        vga_mode_enter(&e);
        EXPECT_EQ(c.display_end, v.vertical_display_end());
        // The byte at 0x484 holds the number of rows minus one.
        EXPECT_EQ(c.bda_rows, s.m.low_memory[0x484] + 1);
        EXPECT_EQ(0, v.crtc[0x11] & 0x80) << "write protection of registers 0-7";
    }
}

TEST_F(video_driver_test, crtc_port_follows_bit_0_of_the_miscellaneous_output_register) {
    fake_video v(m_);
    v.misc_output = 0x67;
    EXPECT_EQ(0x3D4, vga_crtc_port());
    v.misc_output = 0x66;
    EXPECT_EQ(0x3B4, vga_crtc_port());
}

// The first call asks for EGA information with BL set to 0x10. On the CGA case BX comes back
// unchanged, which ends the detection after one call; otherwise the second call, AX 0x1A00, tells
// a VGA from an EGA.
TEST_F(video_driver_test, vga_detect_tells_the_adapter_and_picks_its_list) {
    struct {
        adapter kind;
        int32_t expected_adapter;
        const char* name;
        int count;
        const video_mode_entry* list;
        uint16_t info_bx;
        uint8_t display_kind;
        size_t calls;
    } cases[] = {
        {adapter::cga, adapter_cga, "CGA/MDA/HGC", 1, vga_modes_cga, 0x0010, 0, 1},
        {adapter::ega, adapter_ega, "EGA", 2, vga_modes_ega, 0x0003, 0, 2},
        {adapter::vga, adapter_vga, "VGA", 7, vga_modes_vga, 0x0003, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m, c.kind);
        // Cleared because only the VGA case expects 1 here, and the other two must show that
        // detection leaves it at 0.
        boot_params.screen_info.display_kind = 0;
        EXPECT_EQ(c.count, vga_detect());
        EXPECT_EQ(c.expected_adapter, display_adapter);
        EXPECT_STREQ(c.name, video_drivers[video_driver_vga].driver_name);
        EXPECT_EQ(c.list, video_drivers[video_driver_vga].mode_list);
        EXPECT_EQ(c.info_bx, boot_params.screen_info.display_info_bx);
        EXPECT_EQ(c.display_kind, boot_params.screen_info.display_kind);
        // An assertion that ends the test, since the next lines index into the list.
        ASSERT_EQ(c.calls, v.calls.size());
        EXPECT_EQ((video_call{0x1200, 0x0010, 0, 0}), v.calls[0]);
        if (c.calls > 1) {
            EXPECT_EQ((video_call{0x1A00, 0, 0, 0}), v.calls[1]);
        }
    }
}

// The position in each list is checked as well as the content. The ids are not contiguous: 0x0F04
// is absent between 0x0F03 and 0x0F05.
TEST_F(video_driver_test, built_in_lists_hold_the_adapters_modes) {
    const std::vector<std::tuple<uint16_t, int, int>> vga = {
        {0x0F00, 80, 25}, {0x0F01, 80, 50}, {0x0F02, 80, 43}, {0x0F03, 80, 28},
        {0x0F05, 80, 30}, {0x0F06, 80, 34}, {0x0F07, 80, 60}};
    for (size_t i = 0; i < vga.size(); ++i) {
        EXPECT_EQ(std::get<0>(vga[i]), vga_modes_vga[i].mode_id);
        EXPECT_EQ(std::get<1>(vga[i]), vga_modes_vga[i].mode_columns);
        EXPECT_EQ(std::get<2>(vga[i]), vga_modes_vga[i].mode_rows);
        EXPECT_EQ(0, vga_modes_vga[i].mode_depth);
    }
    // The EGA entry shares id 0x0F01 with the VGA's 80x50 mode. The same 8x8 font gives 43 rows on
    // the EGA's 350 lines and 50 on the VGA's 400.
    EXPECT_EQ(43, vga_modes_ega[1].mode_rows);
    EXPECT_EQ(0x0F01, vga_modes_ega[1].mode_id);
    EXPECT_EQ(25, vga_modes_cga[0].mode_rows);
}

// ----------------------------------------------------------------- VESA

std::vector<video_mode_entry> listed(int driver) {
    // With a count of zero the list pointer is not read at all.
    if (!video_drivers[driver].mode_count) return {};
    const video_driver& d = video_drivers[driver];
    return std::vector<video_mode_entry>(d.mode_list, d.mode_list + d.mode_count);
}

// The first field holds the mode attributes: bit 0 means supported, bit 2 BIOS text output, bit 4
// graphics. A mode is listed when bits 0 and 2 are set and bit 4 is clear, so 0x0005, 0x0007 and
// 0x000F pass while 0x001B, 0x0006 and 0x0003 each fail on one of them.
void vesa_bios(fake_video& v) {
    v.vesa_present = true;
    v.vesa_list = {0x108, 0x109, 0x101, 0x10A, 0x10B, 0x4108, 0x200, 0x10C, 0x10D};
    v.vesa_modes[0x108] = {0x0007, 80, 60};   // text
    v.vesa_modes[0x109] = {0x000F, 132, 25};  // text, colour bit too
    v.vesa_modes[0x101] = {0x001B, 640, 480}; // graphics
    v.vesa_modes[0x10A] = {0x0006, 132, 43};  // not supported
    v.vesa_modes[0x10B] = {0x0003, 132, 50};  // no BIOS text output
    v.vesa_modes[0x10D] = {0x0005, 132, 43};  // text
    // This number and 0x200 carry good text attributes on purpose: if the driver asked about them,
    // they would turn up in the list with their odd sizes.
    v.vesa_modes[0x108 | 0x4000] = {0x0007, 1, 1};
    v.vesa_modes[0x200] = {0x0007, 2, 2};
    // 0x10C: 4F01h fails
}

size_t mode_info_queries(const fake_video& v) {
    size_t n = 0;
    for (const auto& c : v.calls) n += c.ax == 0x4F01;
    return n;
}

TEST_F(video_driver_test, vesa_lists_only_supported_bios_text_modes_below_0x200) {
    fake_video v(m_);
    vesa_bios(v);
    setup_heap_top = setup_memory_end_offset() + 1; // odd: aligned up first
    const uint32_t start = setup_memory_end_offset() + 2;

    video_drivers[video_driver_vesa].mode_count = vesa_detect();
    // A listed id is the VESA number plus 0x200, so 0x108 becomes 0x308. The order is that of the
    // BIOS list.
    EXPECT_EQ((std::vector<video_mode_entry>{{0x308, 80, 60, 0}, {0x309, 132, 25, 0}, {0x30D, 132, 43, 0}}),
              listed(video_driver_vesa));
    EXPECT_EQ(hw::ds_pointer(start), video_drivers[video_driver_vesa].mode_list);
    // Each entry takes 8 bytes, four 16-bit fields, and only accepted modes use up heap.
    EXPECT_EQ(start + 3 * 8, setup_heap_top);
    // 0x4108 and 0x200 are never asked about; the rest are.
    EXPECT_EQ(7u, mode_info_queries(v));
    ASSERT_FALSE(v.calls.empty());
    EXPECT_EQ(0x4F00, v.calls[0].ax);
}

TEST_F(video_driver_test, vesa_offers_nothing_without_a_sound_info_block) {
    struct {
        const char* name;
        bool present;
        const char* signature;
        uint16_t version;
    } cases[] = {
        {"no VESA BIOS", false, "VESA", 0x0200},
        {"bad signature", true, "VBE2", 0x0200},
        {"version 1.1", true, "VESA", 0x0101},
        {"version 1.0", true, "VESA", 0x0100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m);
        vesa_bios(v);
        v.vesa_present = c.present;
        std::memcpy(v.vesa_signature, c.signature, 4);
        v.vesa_version = c.version;
        // The buffer is global, so a valid signature from an earlier case could otherwise be taken
        // for an answer when the BIOS gives none.
        std::memset(&vesa_info_buffer, 0, sizeof vesa_info_buffer);
        EXPECT_EQ(0, vesa_detect());
        EXPECT_EQ(0u, mode_info_queries(v));
    }

    fake::scope s;
    fake_video v(s.m);
    vesa_bios(v);
    v.vesa_version = 0x0102;
    std::memset(&vesa_info_buffer, 0, sizeof vesa_info_buffer);
    EXPECT_EQ(3, vesa_detect()) << "version 1.2 is enough";
}

TEST_F(video_driver_test, vesa_list_ends_where_the_heap_ends) {
    struct {
        uint32_t room;
        int entries;
    } cases[] = {{7, 0}, {8, 1}, {15, 1}, {16, 2}, {24, 3}, {0x1000, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        fake::scope s;
        fake_video v(s.m);
        vesa_bios(v);
        std::memset(&vesa_info_buffer, 0, sizeof vesa_info_buffer);
        setup_heap_top = setup_memory_end_offset();
        setup_heap_limit = setup_heap_top + c.room;
        EXPECT_EQ(c.entries, vesa_detect());
        EXPECT_LE(setup_heap_top, setup_heap_limit);
        if (c.entries == 0) {
            // Room for an entry is checked before the BIOS is asked about a mode.
            EXPECT_EQ(0u, mode_info_queries(v));
        }
    }
}

TEST_F(video_driver_test, vesa_mode_enter_sets_text_modes_and_refuses_the_rest) {
    struct {
        const char* name;
        uint16_t mode_id;
        int result;
        bool set_call;
    } cases[] = {
        {"listed text mode", 0x30D, 0, true},
        {"graphics mode", 0x301, -1, false},
        {"unknown to the BIOS", 0x30C, -1, false},
        {"text mode that the BIOS will not set", 0x30E, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m);
        vesa_bios(v);
        // The final false makes the BIOS refuse the mode set although the attributes are good, so
        // the failure comes from call 0x4F02 itself, after the attribute check has passed.
        v.vesa_modes[0x10E] = {0x0007, 100, 37, false};
        forced_columns = forced_rows = screen_restore_pending = 0;

        const video_mode_entry e = {c.mode_id, 132, 43, 0};
        EXPECT_EQ(c.result, vesa_mode_enter(&e));
        bool set = false;
        for (const auto& call : v.calls)
            if (call.ax == 0x4F02) {
                set = true;
                EXPECT_EQ(c.mode_id - 0x200, call.bx) << "bits 14 and 15 clear";
            }
        EXPECT_EQ(c.set_call, set);
        EXPECT_EQ(c.result == 0 ? 1 : 0, screen_restore_pending);
        // The forced size comes from the mode entry, and it is written only after the BIOS has
        // accepted the mode.
        EXPECT_EQ(c.result == 0 ? 132 : 0, forced_columns);
        EXPECT_EQ(c.result == 0 ? 43 : 0, forced_rows);
    }
}

// ----------------------------------------------------------------- BIOS

TEST_F(video_driver_test, bios_mode_try_reads_the_mode_back) {
    // Success is judged by reading the current mode afterwards. When it is not the requested one,
    // the recorded mode is set again only if the BIOS is not already in it: from 7, a refused 0x66
    // is followed by 3, but from 3 nothing follows. The restore flag is set even on failure.
    struct {
        const char* name;
        uint8_t start_mode;
        uint8_t number;
        int result;
        std::vector<int> mode_sets;
        uint8_t end_mode;
    } cases[] = {
        {"accepted", 3, 0x13, 0, {0x13}, 0x13},
        {"ignored, still the recorded mode", 3, 0x66, -1, {0x66}, 3},
        {"ignored in another mode: back to the recorded one", 7, 0x66, -1, {0x66, 3}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m);
        v.mode = c.start_mode;
        boot_params.screen_info.video_mode = 3;
        screen_restore_pending = 0;
        EXPECT_EQ(c.result, bios_mode_try(c.number));
        EXPECT_EQ(c.mode_sets, v.mode_sets);
        EXPECT_EQ(c.end_mode, v.mode);
        EXPECT_EQ(1, screen_restore_pending);
    }
}

// The BIOS accepts all five numbers, but 0x6A and 0x22 must fail the scan's text test. 0x7F is the
// last number scanned, so it guards the upper bound.
void scan_bios(fake_video& v) {
    v.modes[0x54] = {132, 43};
    v.modes[0x55] = {132, 25};
    v.modes[0x6A] = {100, 37, true};
    v.modes[0x22] = {96, 36, false, 0x50}; // cursor location low reads nonzero
    v.modes[0x7F] = {90, 30};
}

TEST_F(video_driver_test, bios_scan_keeps_text_modes_no_list_holds_and_returns_to_the_recorded_mode) {
    fake_video v(m_);
    scan_bios(v);
    display_adapter = adapter_vga;
    boot_params.screen_info.video_mode = 3;
    // Another list already holds BIOS mode 0x55.
    const video_mode_entry other[] = {{0x0155, 132, 25, 0}};
    // A BIOS mode's id is 0x100 plus its number, so this entry makes the scan skip 0x55 without
    // trying it.
    video_drivers[video_driver_vesa].mode_list = other;
    video_drivers[video_driver_vesa].mode_count = 1;

    video_drivers[video_driver_bios].mode_count = bios_detect();
    EXPECT_EQ((std::vector<video_mode_entry>{{0x154, 132, 43, 0}, {0x17F, 90, 30, 0}}), listed(video_driver_bios));

    // Every number from 0x14 to 0x7F but the listed one, in order; after a
    // number the BIOS ignores while in a scanned mode it goes back to 3.
    std::vector<int> tried;
    // Mode 3 is the return to the recorded mode. It lies below 0x14, so dropping it cannot hide a
    // scanned number.
    for (int n : v.mode_sets)
        if (n != 3) tried.push_back(n);
    std::vector<int> expected;
    for (int n = 0x14; n <= 0x7F; ++n)
        if (n != 0x55) expected.push_back(n);
    EXPECT_EQ(expected, tried);
    EXPECT_EQ(3, v.mode_sets.back());
    EXPECT_EQ(3, v.mode);
    EXPECT_EQ(1, screen_restore_pending);
}

// Without an EGA or VGA the scan must leave the hardware alone: no BIOS call and no port access.
TEST_F(video_driver_test, bios_scan_needs_an_ega_or_vga_and_heap_room) {
    {
        fake::scope s;
        fake_video v(s.m, adapter::cga);
        scan_bios(v);
        display_adapter = adapter_cga;
        EXPECT_EQ(0, bios_detect());
        EXPECT_TRUE(v.calls.empty());
        EXPECT_TRUE(s.m.ports.log.empty());
    }
    struct {
        uint32_t room;
        int entries;
        int last_tried;
    } cases[] = {{7, 0, -1}, {8, 1, 0x54}, {16, 2, 0x55}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        fake::scope s;
        fake_video v(s.m, adapter::ega);
        scan_bios(v);
        display_adapter = adapter_ega;
        boot_params.screen_info.video_mode = 3;
        setup_heap_top = setup_memory_end_offset();
        setup_heap_limit = setup_heap_top + c.room;
        EXPECT_EQ(c.entries, bios_detect());
        int last = -1;
        for (int n : v.mode_sets)
            if (n != 3) last = n;
        EXPECT_EQ(c.last_tried, last);
        EXPECT_EQ(3, v.mode_sets.back()) << "the recorded mode is set at the end also after an early stop";
        EXPECT_EQ(3, v.mode);
    }
}

// The BIOS number is the low byte of the id, so 0x0113 sets 0x13, a graphics mode that the scan
// would not list. The empty port log shows that no register is read to test for text.
TEST_F(video_driver_test, bios_mode_enter_sets_any_mode_by_number_without_the_text_test) {
    fake_video v(m_);
    boot_params.screen_info.video_mode = 3;
    const video_mode_entry graphics = {0x0113, 0, 0, 0};
    EXPECT_EQ(0, bios_mode_enter(&graphics));
    EXPECT_EQ(0x13, v.mode);
    EXPECT_TRUE(m_.ports.log.empty());
    EXPECT_EQ(0, forced_columns);
    EXPECT_EQ(0, forced_rows);

    const video_mode_entry missing = {0x0166, 0, 0, 0};
    EXPECT_EQ(-1, bios_mode_enter(&missing));
    // The machine was still in 0x13 from the first call, so the refused 0x66 leads back to the
    // recorded mode 3.
    EXPECT_EQ(3, v.mode);
}

} // namespace
