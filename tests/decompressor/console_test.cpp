/*
 * Drives the boot console against faked hardware, where port accesses are logged and video memory
 * at 0xB8000 is backed by a byte vector. A console_rig fills the boot record and the console's
 * global variables, the test calls one of the console functions, and the result is read back from
 * the screen bytes, the bytes the UART sent, the cursor in the record and the port log. Since the
 * console keeps its state in globals, the rig has to be built first, and a test that wants other
 * values sets them after the constructor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "fake_hw.h"
#include "kernel_fixture.h"
#include "serial_console.h"
#include "tovak/boot_params.h"

namespace {

using fake::port_access;

// The console as decompress_kernel leaves it: a record, a text screen of
// rows x cols at 0xB8000 with CRT controller 0x3D4, and a UART on 0x3F8.
struct console_rig {
    // Declared before the UART, which is built on scope.m.ports and is destroyed before it.
    fake::scope scope;
    fake::uart uart{scope.m.ports, 0x3F8};
    std::unique_ptr<tovak::boot_params> record = std::make_unique<tovak::boot_params>();
    int rows, cols;
    std::vector<uint8_t> screen;

    // Sizes of zero are raised to one so that there is a cell to map. Each row gets its own
    // attribute, 0x10 plus the row number, which shows where a row went: with 4 columns, byte 9
    // belongs to cell 4, and 9 / 2 / 4 = 1 gives 0x11.
    console_rig(int rows_, int cols_, int column = 0, int row = 0, bool serial = true)
        : rows(rows_), cols(cols_), screen(size_t(std::max(rows_, 1) * std::max(cols_, 1) * 2), 0) {
        fixture::clear_zero_area();
        std::memset(record.get(), 0, sizeof *record);
        record->screen_info.video_mode = 3;
        record->screen_info.text_rows = uint8_t(rows);
        record->screen_info.text_columns = uint8_t(cols);
        record->screen_info.cursor_column = uint8_t(column);
        record->screen_info.cursor_row = uint8_t(row);
        for (size_t i = 1; i < screen.size(); i += 2) screen[i] = uint8_t(0x10 + i / 2 / std::max(cols, 1));
        scope.m.map(0xB8000, screen.data(), screen.size());
        current_boot_params = record.get();
        text_buffer = 0xB8000;
        crtc_index_port = 0x3D4;
        screen_rows = rows;
        screen_cols = cols;
        serial_port_base = serial ? 0x3F8 : 0;
    }
    // A cell is two bytes, character then attribute: row 1, column 2 of an 80-column screen is
    // cell 82, with its character at byte 164.
    uint8_t ch(int r, int c) const { return screen[2 * (r * cols + c)]; }
    uint8_t attr(int r, int c) const { return screen[2 * (r * cols + c) + 1]; }
    std::vector<std::string> lines() const { return fixture::boot_rig::lines(screen, rows, cols); }
    std::pair<int, int> cursor() const {
        return {record->screen_info.cursor_column, record->screen_info.cursor_row};
    }
    // Filters by port number alone, so a read of either port would show up too and spoil the
    // comparison with cursor_sequence.
    std::vector<port_access> crtc_writes(uint16_t index = 0x3D4) const {
        std::vector<port_access> out;
        for (const auto& a : scope.m.ports.log)
            if (a.port == index || a.port == index + 1) out.push_back(a);
        return out;
    }
};

// CRT controller registers 14 and 15 hold the high and low byte of the cursor's cell number. Each
// is selected through the index port before its value goes to the next port: cell 0x327 is written
// as 3, then 0x27.
std::vector<port_access> cursor_sequence(uint16_t index, uint32_t cell) {
    return {{port_access::write, index, 14, 1},
            {port_access::write, uint16_t(index + 1), (cell >> 8) & 0xFF, 1},
            {port_access::write, index, 15, 1},
            {port_access::write, uint16_t(index + 1), cell & 0xFF, 1}};
}

TEST(ConsoleWrite, NewLineGoesOutAsCrLfAndMovesToTheNextRow) {
    console_rig rig(25, 80);
    console_write("A\nB");
    EXPECT_EQ(rig.uart.transmitted, (std::vector<uint8_t>{0x41, 0x0D, 0x0A, 0x42}));
    EXPECT_EQ(rig.ch(0, 0), 'A');
    EXPECT_EQ(rig.ch(1, 0), 'B');
    EXPECT_EQ(rig.cursor(), std::make_pair(1, 1));
}

TEST(ConsoleWrite, CarriageReturnAndTabAreStoredAsCharacters) {
    console_rig rig(25, 80);
    console_write("a\r\tb");
    EXPECT_EQ(rig.lines()[0], "a\r\tb");
    EXPECT_EQ(rig.cursor(), std::make_pair(4, 0));
    EXPECT_EQ(rig.uart.text(), "a\r\tb"); // no extra byte before a "\r" of the text
}

TEST(ConsoleWrite, WrapsAtTheLastColumn) {
    struct wrap_case {
        const char* text;
        std::vector<std::string> lines;
        std::pair<int, int> cursor;
    };
    const wrap_case cases[] = {
        // A full row moves to the next one at once, so the "\n" after it
        // leaves an empty row.
        {"0123456789\nX", {"0123456789", "", "X", ""}, {1, 2}},
        {"0123456789AB", {"0123456789", "AB", "", ""}, {2, 1}},
        {"012345678\nX", {"012345678", "X", "", ""}, {1, 1}},
    };
    // A fresh rig per case puts the cursor back at the origin. In the last case nine characters
    // leave it at column 9, short of the wrap, so the new line moves down just once and X lands on
    // row 1.
    for (const auto& c : cases) {
        console_rig rig(4, 10);
        console_write(c.text);
        EXPECT_EQ(rig.lines(), c.lines) << c.text;
        EXPECT_EQ(rig.cursor(), c.cursor) << c.text;
    }
}

TEST(ConsoleWrite, NewLineOnTheLastRowScrollsOnceKeepingAttributes) {
    console_rig rig(3, 4, 2, 2);
    const char* rows[] = {"abcd", "efgh", "ijkl"};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) rig.screen[2 * (r * 4 + c)] = uint8_t(rows[r][c]);
    const std::vector<uint8_t> before = rig.screen;

    console_write("\n");

    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"efgh", "ijkl", "    "}));
    for (int c = 0; c < 4; ++c) {
        // Rows move up with their attributes; the blanked row keeps its own.
        EXPECT_EQ(rig.attr(0, c), before[2 * (1 * 4 + c) + 1]);
        EXPECT_EQ(rig.attr(1, c), before[2 * (2 * 4 + c) + 1]);
        EXPECT_EQ(rig.attr(2, c), before[2 * (2 * 4 + c) + 1]);
    }
    EXPECT_EQ(rig.cursor(), std::make_pair(0, 2));
}

TEST(ConsoleWrite, FillingTheLastRowScrollsAndContinuesOnIt) {
    // Starts on the last row. The third character fills it and scrolls at once, so "xyz" ends up
    // on row 0 and "uv" goes to the blanked row 1, whose third cell stays a space.
    console_rig rig(2, 3, 0, 1);
    console_write("xyzuv");
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"xyz", "uv "}));
    EXPECT_EQ(rig.cursor(), std::make_pair(2, 1));
}

TEST(ConsoleWrite, WritesTheCursorBackAndToTheCrtController) {
    console_rig rig(25, 80, 5, 10);
    console_write("ab");
    EXPECT_EQ(rig.cursor(), std::make_pair(7, 10));
    EXPECT_EQ(rig.crtc_writes(), cursor_sequence(0x3D4, 10 * 80 + 7)); // 0x327: high byte 3

    // The monochrome controller the same way, on its own ports.
    console_rig mono(25, 80, 79, 24);
    crtc_index_port = 0x3B4;
    // Even an empty text programs the cursor: cell 24 * 80 + 79 = 1999 = 0x7CF goes out as 7 and
    // 0xCF.
    console_write("");
    EXPECT_EQ(mono.crtc_writes(0x3B4), cursor_sequence(0x3B4, 24 * 80 + 79));
    EXPECT_TRUE(mono.crtc_writes(0x3D4).empty());
    EXPECT_TRUE(mono.uart.transmitted.empty()); // an empty text sends nothing
}

TEST(ConsoleWrite, WithoutUsableScreenOnlyTheSerialPortIsWritten) {
    struct geometry {
        int rows, cols, column, row;
        uint8_t video_mode;
    };
    const geometry cases[] = {
        {0, 0, 0, 0, 0},    // no text screen at all (every firmware path)
        {0, 80, 0, 0, 3},   // no rows: the first new line would scroll by a negative length
        {25, 0, 0, 0, 3},   // no columns
        {25, 80, 80, 0, 3}, // cursor right of the last column
        {25, 80, 3, 25, 3}, // cursor below the last row
    };
    for (const auto& g : cases) {
        // The rig is built with at least one row and column so that there is a buffer to compare;
        // the record and the globals then get the geometry of the case.
        console_rig rig(std::max(g.rows, 1), std::max(g.cols, 1), g.column, g.row);
        rig.record->screen_info.video_mode = g.video_mode;
        rig.record->screen_info.text_rows = uint8_t(g.rows);
        rig.record->screen_info.text_columns = uint8_t(g.cols);
        screen_rows = g.rows;
        screen_cols = g.cols;
        const std::vector<uint8_t> before = rig.screen;

        console_write("hi\n");

        const std::string what = std::to_string(g.rows) + "x" + std::to_string(g.cols) + " at " +
                                 std::to_string(g.column) + "," + std::to_string(g.row);
        EXPECT_EQ(rig.uart.text(), "hi\r\n") << what;
        EXPECT_EQ(rig.screen, before) << what;
        EXPECT_EQ(rig.cursor(), std::make_pair(g.column, g.row)) << what;
        EXPECT_TRUE(rig.crtc_writes().empty()) << what;
    }
}

TEST(ConsoleWrite, NoSerialPortMeansNoUartAccess) {
    console_rig rig(25, 80, 0, 0, /*serial=*/false);
    console_write("text\n");
    EXPECT_TRUE(rig.scope.m.ports.accesses_to(0x3F8).empty());
    EXPECT_TRUE(rig.scope.m.ports.accesses_to(0x3FD).empty());
    EXPECT_EQ(rig.lines()[0], "text");
}

TEST(SerialPutByte, WaitsForTheTransmitterWithABoundAndAPauseBetweenReads) {
    struct wait_case {
        int ready_after; // status reads until bit 5 shows; 0 = never
        unsigned reads;
    };
    // 65535 is the bound: a transmitter ready at the last read and one that is never ready cost
    // the same number of reads.
    const wait_case cases[] = {{1, 1}, {3, 3}, {65535, 65535}, {0, 65535}};
    for (const auto& c : cases) {
        console_rig rig(25, 80);
        unsigned reads = 0;
        // Takes over the status port to count the reads. 0x60 has bit 5 set; with ready_after = 3
        // the third read succeeds, which makes three reads and two pauses.
        rig.scope.m.ports.on_read(0x3FD, [&](uint16_t) -> uint32_t {
            ++reads;
            return (c.ready_after != 0 && reads >= unsigned(c.ready_after)) ? 0x60 : 0x00;
        });
        serial_put_byte('Z');
        EXPECT_EQ(reads, c.reads) << c.ready_after;
        EXPECT_EQ(rig.scope.m.relax_count, c.reads - 1) << c.ready_after;
        EXPECT_EQ(rig.uart.transmitted, std::vector<uint8_t>{'Z'}) << c.ready_after; // written anyway
    }
}

TEST(SerialPutByte, ADeadUartCostsTheFullWaitForEveryByteOfAText) {
    console_rig rig(25, 80);
    rig.uart.transmitter_ready = false;
    console_write("a\n");
    EXPECT_EQ(rig.scope.m.ports.accesses_to(0x3FD).size(), 3u * 65535u);
    EXPECT_EQ(rig.uart.text(), "a\r\n");
}

TEST(FatalError, PrintsTheFramedMessageAndHalts) {
    console_rig rig(25, 80, 0, 3);
    EXPECT_THROW(fatal_error("Not a gzip file"), fake::halted);
    EXPECT_EQ(rig.scope.m.halt_count, 1u);
    const std::vector<uint8_t> expected_serial = [] {
        std::string s = "\r\n\r\nNot a gzip file\r\n\r\n -- System halted";
        return std::vector<uint8_t>(s.begin(), s.end());
    }();
    EXPECT_EQ(rig.uart.transmitted, expected_serial);
    const auto lines = rig.lines();
    // From row 3, two new lines leave rows 3 and 4 empty, the message takes row 5, row 6 stays
    // empty and the 17 characters of the halt line stand on row 7. Row 8 shows that nothing
    // follows.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 9),
              (std::vector<std::string>{"", "", "Not a gzip file", "", " -- System halted", ""}));
    EXPECT_EQ(rig.cursor(), std::make_pair(17, 7));
}

TEST(ScrollTextScreen, MovesEveryRowUpAndBlanksTheLastCharacters) {
    console_rig rig(3, 2);
    // Distinct bytes make the move traceable. A row is 4 bytes, so bytes 4 to 11 go to 0 to 7; in
    // the last row the characters at 8 and 10 become spaces and the attributes stay.
    for (size_t i = 0; i < rig.screen.size(); ++i) rig.screen[i] = uint8_t(0x40 + i);
    const std::vector<uint8_t> before = rig.screen;
    scroll_text_screen();
    const std::vector<uint8_t> expected = {before[4], before[5], before[6],  before[7], before[8],
                                           before[9], before[10], before[11], ' ',       before[9],
                                           ' ',       before[11]};
    EXPECT_EQ(rig.screen, expected);
}

} // namespace
