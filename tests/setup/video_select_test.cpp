// The video mode selection against the fake video BIOS: how requests
// resolve (aliases, ids, size codes, menu indices, extra ranges,
// MODE_RECALC), undefined requests, the screen backup and its restoration,
// and what ends up in screen_info.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_fixture.h"

namespace {

using video_test::adapter;
using video_test::fake_video;

// Each test prepares a fake BIOS, puts a request into the boot header and runs the whole
// selection. It then reads the result from three places: the request field, which is rewritten
// with the id of the mode entered, screen_info, and the state of the fake itself.
class video_select_test : public video_test::video_state {
protected:
    // select_video_mode for `request`, with the keys the menu may need.
    void select(uint16_t request, std::initializer_list<int> keys = {}) {
        boot_params.boot_header.video_mode_request = request;
        // Keys are queued before the call because the selection does not return until the menu, if
        // it comes up, has its answer. Batches a test queued earlier are delivered first.
        if (keys.size()) video->type(keys);
        select_video_mode();
    }
    void machine(adapter kind = adapter::vga) {
        video = std::make_unique<fake_video>(fake::current(), kind);
        // Mode 1 is in no list and can be reached only as 0x0101, that is 0x100 plus the BIOS
        // number. Mode 0x54 enters the list after a scan.
        video->modes[1] = {40, 25};
        video->modes[0x54] = {132, 43};
    }
    // VESA numbers get 0x200 added to form ids, so these two are 0x030D and 0x030E.
    void vesa_text_modes() {
        video->vesa_present = true;
        video->vesa_list = {0x10D, 0x10E};
        video->vesa_modes[0x10D] = {0x0007, 132, 43};
        video->vesa_modes[0x10E] = {0x0007, 132, 60};
    }
    const tovak::screen_info& screen() const { return boot_params.screen_info; }

    std::unique_ptr<fake_video> video;
};

TEST_F(video_select_test, current_mode_sets_nothing_and_records_the_screen_found) {
    machine();
    // Numbered cells make any write to the screen visible in the comparison below.
    video->fill_screen();
    fake::current().low_memory[0x484] = 49; // the loader left 80x50
    video->cursor_row = 40;
    video->cursor_column = 7;
    const std::vector<uint8_t> before(fake::current().low_memory.begin() + 0xB8000, fake::current().low_memory.begin() + 0xC0000);

    select(MODE_CURRENT);
    EXPECT_TRUE(video->mode_sets.empty());
    EXPECT_EQ(before, std::vector<uint8_t>(fake::current().low_memory.begin() + 0xB8000, fake::current().low_memory.begin() + 0xC0000));
    // The data area already says 50 rows, so 25 shows that the backup took its size from a
    // recording made before the adapter was known, while text_rows comes from a later one.
    EXPECT_EQ(25, screen_backup.backup_rows) << "first recording, before the probe";
    EXPECT_EQ(50, screen().text_rows);
    EXPECT_EQ(80, screen().text_columns);
    EXPECT_EQ(3, screen().video_mode);
    EXPECT_EQ(16, screen().font_height);
    EXPECT_EQ(40, screen().cursor_row);
    EXPECT_EQ(7, screen().cursor_column);
    EXPECT_EQ(MODE_CURRENT, boot_params.boot_header.video_mode_request);
}

TEST_F(video_select_test, requests_resolve_by_id_alias_index_and_size_code) {
    // A size code holds the rows in the high byte and the columns in the low byte: 0x3250 is 50
    // rows by 80 columns, 0x3C84 is 60 by 132. Menu indices run on across the drivers, so with
    // seven VGA entries, 0 to 6, index 7 is the first VESA mode. VESA cases report mode 3 because
    // a set through 4F02h leaves the fake's BIOS mode number alone.
    struct {
        const char* name;
        adapter kind;
        uint16_t request;
        uint16_t entered;
        int columns, rows;
        uint8_t video_mode;
    } cases[] = {
        {"normal", adapter::vga, MODE_NORMAL, 0x0F00, 80, 25, 3},
        {"extended on VGA", adapter::vga, MODE_EXTENDED, 0x0F01, 80, 50, 3},
        {"extended on EGA", adapter::ega, MODE_EXTENDED, 0x0F01, 80, 43, 3},
        {"id", adapter::vga, 0x0F01, 0x0F01, 80, 50, 3},
        {"menu index", adapter::vga, 0x0001, 0x0F01, 80, 50, 3},
        {"size code", adapter::vga, 0x3250, 0x0F01, 80, 50, 3},
        {"menu index 2", adapter::vga, 0x0002, 0x0F02, 80, 43, 3},
        {"80x60", adapter::vga, 0x0F07, 0x0F07, 80, 60, 3},
        {"VESA by menu index", adapter::vga, 0x0007, 0x030D, 132, 43, 3},
        {"VESA by size code", adapter::vga, 0x3C84, 0x030E, 132, 60, 3},
        {"VESA by id", adapter::vga, 0x030E, 0x030E, 132, 60, 3},
        {"BIOS extra range", adapter::vga, 0x0101, 0x0101, 40, 25, 1},
        {"BIOS extra range, mono", adapter::vga, 0x0107, 0x0107, 80, 25, 7},
        {"VESA extra range", adapter::ega, 0x030D, 0x030D, 132, 43, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        machine(c.kind);
        vesa_text_modes();
        // Only the list is emptied. The fake answers the mode query and the mode set from
        // vesa_modes, so the id still works without an entry in the menu.
        if (c.kind == adapter::ega) video->vesa_list.clear(); // listed nowhere, reached by range

        select(c.request);
        EXPECT_EQ(c.entered, boot_params.boot_header.video_mode_request);
        EXPECT_EQ(c.columns, screen().text_columns);
        EXPECT_EQ(c.rows, screen().text_rows);
        EXPECT_EQ(c.video_mode, screen().video_mode);
        EXPECT_EQ(c.video_mode == 7 ? 0xB000 : 0xB800, text_video_segment);
        // No keys are queued, so a request that failed would print this message, wait out the menu
        // and end in the current mode.
        EXPECT_EQ(std::string::npos, video->teletype.find("Undefined"));
        // The fake holds a reference to the machine of this case's scope, so it is released before
        // that scope ends.
        video.reset();
    }
}

TEST_F(video_select_test, undefined_requests_print_their_number_and_lead_to_the_menu) {
    // The number is printed as it was requested, in hex without leading zeros, with the recompute
    // flag still in it (8f04) and an alias left unresolved (fffe). 0x0120 lies within the BIOS
    // range, but the fake has no mode 0x20 and ignores the set; 0x0333 fails because the VESA
    // query knows no such mode. Index 0x30 is 48, far past the nine entries listed.
    struct {
        const char* name;
        adapter kind;
        uint16_t request;
        const char* message;
    } cases[] = {
        {"current mode with the recompute flag", adapter::vga, 0x8F04, "Undefined video mode number: 8f04\n"},
        {"VGA id an EGA does not list", adapter::ega, 0x0F05, "Undefined video mode number: f05\n"},
        {"extended on CGA", adapter::cga, MODE_EXTENDED, "Undefined video mode number: fffe\n"},
        {"above the BIOS range", adapter::vga, 0x0180, "Undefined video mode number: 180\n"},
        {"above the VESA range", adapter::vga, 0x0400, "Undefined video mode number: 400\n"},
        {"a BIOS mode the BIOS refuses", adapter::vga, 0x0120, "Undefined video mode number: 120\n"},
        {"a VESA mode the BIOS refuses", adapter::vga, 0x0333, "Undefined video mode number: 333\n"},
        {"menu index past the list", adapter::vga, 0x0030, "Undefined video mode number: 30\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        machine(c.kind);
        vesa_text_modes();

        // The space leaves the menu with the current mode, so each case ends after one message.
        select(c.request, {' '});
        std::string expected = c.message;
        // The message's LF goes out as CR LF, so a CR is put in before the last character.
        expected.insert(expected.size() - 1, "\r");
        EXPECT_EQ(0u, video->teletype.find(expected + "Press <ENTER>")) << video->teletype;
        EXPECT_EQ(MODE_CURRENT, boot_params.boot_header.video_mode_request);
        video.reset();
    }
}

TEST_F(video_select_test, a_failed_request_goes_to_the_menu_until_one_is_accepted) {
    machine();
    // 0x0120 is refused, then the menu answers 0x0166 (refused too), then
    // the second menu answers "1".
    video->type({'\r', '1', '6', '6', '\r'});
    // This must be a batch of its own. Keys waiting when a prompt appears are dropped, so in one
    // batch with the first answer these would be lost at the second prompt.
    video->type({'\r', '1', '\r'});
    select(0x0120);
    const std::string& t = video->teletype;
    const size_t first = t.find("Undefined video mode number: 120\r\n");
    const size_t second = t.find("Undefined video mode number: 166\r\n");
    ASSERT_NE(std::string::npos, first);
    ASSERT_NE(std::string::npos, second);
    EXPECT_LT(first, second);
    EXPECT_EQ(0x0F01, boot_params.boot_header.video_mode_request);
    EXPECT_EQ(50, screen().text_rows);
}

TEST_F(video_select_test, recompute_flag_programs_the_vertical_display_end_from_rows_and_font) {
    // Bit 8 of the display end goes to bit 1 of the overflow register and bit 9 to bit 6. End
    // 0x18F has bit 8 set and bit 9 clear, which turns 0xFF into 0xBF. The size code 0x9950 is
    // 0x1950, 25 rows by 80 columns, with bit 15 added.
    struct {
        const char* name;
        uint16_t request;
        bool recomputed;
        uint8_t end_low;
        uint8_t overflow;
    } cases[] = {
        // 25 rows of 16 lines from the BIOS data area: end 399 = 0x18F.
        {"BIOS mode with the flag", 0x8101, true, 0x8F, 0xBF},
        {"BIOS mode without it", 0x0101, false, 0x00, 0xFF},
        // Forced rows: 25 x 16 from the VGA list's 80x25.
        {"VGA 80x25 with the flag", 0x8F00, true, 0x8F, 0xBF},
        {"normal alias carries bit 15 but is no recompute", MODE_NORMAL, false, 0x00, 0xFF},
        // Size code 80x25 with the flag.
        {"size code with the flag", 0x9950, true, 0x8F, 0xBF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        machine();
        // With these off, a mode set leaves the display end alone, so a changed value can only
        // come from the recompute.
        video->modes[1].programs_crtc = false;
        video->modes[3].programs_crtc = false;
        // On a VGA, bit 7 of register 0x11 locks registers 0 to 7, and 0x07 holds the high bits of
        // the display end. The fake does not enforce the lock, so the test looks at the bit
        // itself.
        video->crtc[0x11] = 0x8E;
        // The fake's first mode set has already left 0x8F here, the very value the recompute
        // gives, so it is cleared to make the write visible.
        video->crtc[0x12] = 0x00;
        video->crtc[0x07] = 0xFF;

        select(c.request);
        EXPECT_EQ(c.end_low, video->crtc[0x12]);
        EXPECT_EQ(c.overflow, video->crtc[0x07]);
        EXPECT_EQ(c.recomputed ? 0x0E : 0x8E, video->crtc[0x11]) << "write protection lifted";
        video.reset();
    }

    // 60 rows of 8 lines: end 479 = 0x1DF sets bit 8 and leaves bit 9 clear;
    // 132x60 of 16 lines: end 959 = 0x3BF sets both.
    TearDown();
    fake::scope s;
    SetUp();
    machine();
    vesa_text_modes();
    // Starting from zero shows that the two bits get set; the cases above started from 0xFF and
    // showed one being cleared.
    video->crtc[0x07] = 0x00;
    select(0x830E);
    EXPECT_EQ(0xBF, video->crtc[0x12]);
    EXPECT_EQ(0x42, video->crtc[0x07] & 0x42);
}

// ----------------------------------------------------------- the screen

class screen_backup_test : public video_select_test {
protected:
    // Only the row count in the data area changes, as no mode is set. The clear cell is changed
    // last, so it appears only where a later mode set has cleared the screen.
    void loader_screen(int rows, int cursor_row, int cursor_column) {
        machine();
        video->fill_screen();
        fake::current().low_memory[0x484] = uint8_t(rows - 1);
        video->cursor_row = uint8_t(cursor_row);
        video->cursor_column = uint8_t(cursor_column);
        video->clear_cell = 0x4F00; // not a blank: shows which cells the restore wrote
    }
    // The numbers repeat every 256 cells, which at 80 columns is every 16 rows, so a row restored
    // to a neighbour's place does not match.
    uint16_t saved(int index) const { return uint16_t(0x1700 + (index & 0xFF)); }
};

TEST_F(screen_backup_test, saved_rows_come_back_cut_or_padded_to_the_new_screen) {
    struct {
        const char* name;
        uint16_t request;
        int columns, rows;
    } cases[] = {
        {"80x25", 0x0F00, 80, 25},
        {"80x60: 25 rows back, 35 blank", 0x0F07, 80, 60},
        {"40 columns: every row cut", 0x0101, 40, 25},
        {"132 columns: every row padded", 0x0154, 132, 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        // The loader's screen has 50 rows, but the backup covers 25, so the rows below them do not
        // return even at 80x60.
        loader_screen(50, 3, 9);

        select(c.request);
        ASSERT_EQ(c.columns, screen().text_columns);
        ASSERT_EQ(c.rows, screen().text_rows);
        EXPECT_EQ(25, screen_backup.backup_rows);
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.columns; ++x) {
                // Saved cells are counted at the old width of 80 and read back at the new one. At
                // 132 columns, row 1 starts at screen cell 132 but must hold saved cell 80.
                const uint16_t want = (y < 25 && x < 80) ? saved(y * 80 + x) : blank_text_cell;
                ASSERT_EQ(want, video->cell(y, x, c.columns)) << "row " << y << " column " << x;
            }
        EXPECT_EQ(video->clear_cell, video->cell(c.rows, 0, c.columns)) << "nothing written past the screen";
        EXPECT_EQ(3, screen().cursor_row);
        EXPECT_EQ(9, screen().cursor_column);
        // The mode set moved the cursor to 0,0, so the BIOS cursor has to be put back as well as
        // the recorded one.
        EXPECT_EQ(3, video->cursor_row);
        EXPECT_EQ(9, video->cursor_column);
        video.reset();
    }
}

TEST_F(screen_backup_test, cursor_is_clamped_into_the_new_screen) {
    loader_screen(25, 24, 79);
    // Leave the BIOS no mode but 40x20: the cursor goes to the last cell.
    video->modes[1] = {40, 20};
    select(0x0101);
    EXPECT_EQ(19, screen().cursor_row);
    EXPECT_EQ(39, screen().cursor_column);
    EXPECT_EQ(19, video->cursor_row);
    EXPECT_EQ(39, video->cursor_column);
}

TEST_F(screen_backup_test, backup_needs_twice_the_cells_plus_512_bytes_of_heap) {
    // A screen of 80 by 25 takes 2000 cells, or 4000 bytes, and exactly 512 more are enough. A
    // room of -16 puts the limit below the start of the heap; as an unsigned difference that would
    // look huge, but it has to count as no room.
    struct {
        int32_t room;
        bool saved;
    } cases[] = {{0, false}, {4000 + 511, false}, {4000 + 512, true}, {-16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        TearDown();
        fake::scope s;
        SetUp();
        loader_screen(25, 5, 5);
        setup_heap_limit = uint32_t(int32_t(setup_memory_end_offset()) + c.room);

        select(0x0F00);
        // A zero in backup_cells means that nothing was saved, and then neither the cells nor the
        // cursor are restored.
        EXPECT_EQ(c.saved, screen_backup.backup_cells != 0);
        if (c.saved) {
            EXPECT_EQ(setup_memory_end_offset(), screen_backup.backup_cells);
            EXPECT_EQ(saved(0), video->cell(0, 0, 80));
            EXPECT_EQ(5, screen().cursor_row);
        } else {
            EXPECT_EQ(video->clear_cell, video->cell(0, 0, 80)) << "the screen keeps what the BIOS left";
            EXPECT_EQ(0, screen().cursor_row) << "the cursor stays where the BIOS put it";
        }
        video.reset();
    }
}

TEST_F(screen_backup_test, heap_is_emptied_first_then_filled_by_the_backup_and_the_vesa_list) {
    loader_screen(25, 0, 0);
    vesa_text_modes();
    setup_heap_top = setup_memory_end_offset() + 0x100; // left over from earlier steps
    select(MODE_CURRENT);
    EXPECT_EQ(setup_memory_end_offset(), screen_backup.backup_cells);
    // The mode list lies directly behind the 4000 bytes of the backup, so the backup is allocated
    // before the VESA probe. Its two entries take 8 bytes each.
    EXPECT_EQ(hw::ds_pointer(setup_memory_end_offset() + 4000), video_drivers[video_driver_vesa].mode_list);
    EXPECT_EQ(setup_memory_end_offset() + 4000 + 2 * 8, setup_heap_top);
}

TEST_F(screen_backup_test, current_mode_after_a_scan_still_restores_the_screen) {
    loader_screen(25, 2, 2);
    // The keys open the list, run a scan and then give an empty answer, which means the current
    // mode. That mode alone needs no restore, but the scan's mode sets have cleared the screen.
    select(MODE_ASK, {'\r', 's', 'c', 'a', 'n', '\r', '\r'});
    EXPECT_EQ(MODE_CURRENT, boot_params.boot_header.video_mode_request);
    EXPECT_FALSE(video->mode_sets.empty());
    EXPECT_EQ(saved(0), video->cell(0, 0, 80));
    EXPECT_EQ(saved(24 * 80 + 79), video->cell(24, 79, 80));
}

// -------------------------------------------------------- screen_info

TEST_F(video_select_test, record_screen_state_takes_forced_counts_or_the_bios_data_area) {
    struct {
        // A forced count of zero means not forced, and the data area decides. Forced counts keep
        // their low 8 bits: 0x150 columns become 0x50 and 0x101 rows become 1.
        const char* name;
        uint8_t bios_mode; // as AH=0Fh reports it
        int32_t adapter_found, columns_forced, rows_forced;
        uint8_t bda_rows_minus_1;
        uint8_t video_mode, columns, rows;
        uint16_t segment;
    } cases[] = {
        {"colour text", 0x03, adapter_vga, 0, 0, 49, 3, 80, 50, 0xB800},
        {"bit 7 of the mode dropped", 0x83, adapter_vga, 0, 0, 24, 3, 80, 25, 0xB800},
        {"monochrome", 0x07, adapter_vga, 0, 0, 24, 7, 80, 25, 0xB000},
        {"CGA: always 25 rows", 0x03, adapter_cga, 0, 0, 49, 3, 80, 25, 0xB800},
        {"forced counts", 0x03, adapter_vga, 132, 60, 24, 3, 132, 60, 0xB800},
        {"cut to 8 bits", 0x03, adapter_vga, 0x150, 0x101, 24, 3, 0x50, 0x01, 0xB800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::scope s;
        fake_video v(s.m);
        // The mode is written directly and not set through the BIOS, so the data area keeps the 80
        // columns of mode 3 in every case.
        v.mode = c.bios_mode;
        v.page = 2;
        s.m.low_memory[0x484] = c.bda_rows_minus_1;
        display_adapter = c.adapter_found;
        forced_columns = c.columns_forced;
        forced_rows = c.rows_forced;

        record_screen_state();
        EXPECT_EQ(c.video_mode, screen().video_mode);
        EXPECT_EQ(2, screen().video_page);
        EXPECT_EQ(c.columns, screen().text_columns);
        EXPECT_EQ(c.rows, screen().text_rows);
        EXPECT_EQ(c.segment, text_video_segment);
        EXPECT_EQ(16, screen().font_height);
    }
}

TEST_F(video_select_test, hidden_cursor_is_flagged_and_the_flag_never_cleared) {
    // Bit 5 of the start line hides the cursor, and so does a start below the end line, as with
    // 0x0E and 0x0C. Equal lines leave a cursor one line high. 0xCC counts as 0x0C once bits 6 and
    // 7 are dropped.
    struct {
        uint8_t start, end;
        bool hidden;
    } cases[] = {{0x06, 0x07, false}, {0x26, 0x07, true}, {0x0E, 0x0C, true}, {0x0C, 0x0C, false},
                 {0xCC, 0x0D, false} /* bits 6-7 are no part of the start line */};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.start));
        fake::scope s;
        fake_video v(s.m);
        v.cursor_start = c.start;
        v.cursor_end = c.end;
        // record_cursor only ever sets the flag, so without this every case after the first hidden
        // one would read as hidden.
        boot_params.screen_info.screen_flags = 0;
        record_cursor();
        EXPECT_EQ(c.hidden, (screen().screen_flags & 1) != 0);
    }

    machine();
    video->cursor_start = 0x20;
    // The flag was 0 after the last case, so the 1 below comes from the cursor the loader left,
    // even though the new mode shows a visible one.
    select(0x0F01); // sets the cursor shape to lines 6-7
    EXPECT_EQ(0x06, video->cursor_start);
    EXPECT_EQ(1, screen().screen_flags & 1);
}

TEST_F(video_select_test, probes_run_once_per_class) {
    machine();
    vesa_text_modes();
    video_drivers_probe(0);
    EXPECT_EQ(7, video_drivers[video_driver_vga].mode_count);
    EXPECT_EQ(2, video_drivers[video_driver_vesa].mode_count);
    EXPECT_EQ(0, video_drivers[video_driver_bios].mode_count);
    // The fake logs each int 10h call but the teletype, so an unchanged count means that the
    // second probe asked the BIOS nothing.
    const size_t calls = video->calls.size();
    video_drivers_probe(0);
    EXPECT_EQ(calls, video->calls.size());

    EXPECT_EQ(1, video_mode_listed(0x0F07));
    EXPECT_EQ(1, video_mode_listed(0x030E));
    // 0x0F04 falls in a gap between the VGA ids, and 0x0154 can be set but is not listed before
    // the scan.
    EXPECT_EQ(0, video_mode_listed(0x0F04));
    EXPECT_EQ(0, video_mode_listed(0x0154));
    video_drivers_probe(1);
    // The fake's other modes have numbers below 0x14, where the scan starts, so only 0x54 is
    // found.
    EXPECT_EQ(1, video_drivers[video_driver_bios].mode_count);
    EXPECT_EQ(1, video_mode_listed(0x0154));
}

} // namespace
