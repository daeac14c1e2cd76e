// The video mode menu: the 30-second wait on the BIOS clock, the listing
// (keys, columns, layout), the reading and parsing of answers and "scan".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "video_fixture.h"

namespace {

using video_test::adapter;
using video_test::fake_video;

// Teletype output is compared byte for byte, so the line end here is the CR LF pair that reaches
// the BIOS.
const char* const wait_prompt =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
// There is no line end because the echo of the answer follows on the same line; the tests take
// what comes after this text as the echo.
const char* const answer_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";

// Each test builds its own fake after SetUp has cleared the video globals. Tests that run a table
// repeat this for each case: TearDown, a new scope, SetUp, machine(). TearDown has to come first
// because it puts the driver table back; SetUp alone would save the table as the last case's
// probes left it and later restore that.
class video_menu_test : public video_test::video_state {
protected:
    // Modes 0x54 and 0x55 answer a mode set but appear in the list only after "scan" has tried
    // them, so they show whether a scan took place.
    void machine(adapter kind = adapter::vga) {
        video = std::make_unique<fake_video>(fake::current(), kind);
        video->modes[0x54] = {132, 43};
        video->modes[0x55] = {132, 25};
    }
    // The probes that the selection makes before the menu.
    void probe() {
        record_screen_state();
        video_drivers_probe(0);
        // The tests count offsets from the menu's first character, so output from before the menu
        // must not remain.
        video->teletype.clear();
    }
    std::unique_ptr<fake_video> video;
};

TEST_F(video_menu_test, wait_ends_after_the_thirtieth_change_of_the_seconds_byte) {
    machine();
    video->clock_reads_per_second = 3;
    EXPECT_EQ(0, read_key_timeout());
    // The first read, then a change every third read: the 30th at read 90.
    EXPECT_EQ(91u, video->clock_reads);

    // The seconds byte is BCD; changes count, not values (59 -> 00 too).
    TearDown();
    fake::scope s;
    SetUp();
    machine();
    video->clock_reads_per_second = 1;
    // Reads 50 to 80 give the seconds 50 to 59 and then 0 to 20, which is thirty changes, and the
    // counter ends one past the last read. A wait for the value 50 + 30 would never end.
    video->clock_reads = 50;
    EXPECT_EQ(0, read_key_timeout());
    EXPECT_EQ(81u, video->clock_reads);
}

TEST_F(video_menu_test, wait_returns_a_key_pressed_in_time_and_waits_forever_on_a_stopped_clock) {
    machine();
    // The batch arrives during the 60th clock read made with an empty queue. At three reads a
    // second the seconds byte has then changed 19 times, short of the 30 that end the wait. The
    // count of exactly 60 below shows that the key is noticed before the clock is read again.
    video->type({'x'}, 60);
    EXPECT_EQ('x', read_key_timeout());
    EXPECT_EQ(60u, video->clock_reads);

    TearDown();
    fake::scope s;
    SetUp();
    machine();
    // The seconds byte stays at 7, so no change is counted and only the key can end the wait.
    video->clock_frozen = true;
    video->type({'\r'}, 5000);
    EXPECT_EQ('\r', read_key_timeout());
    EXPECT_EQ(5000u, video->clock_reads);
}

TEST_F(video_menu_test, first_prompt_answers) {
    // A key without ASCII code gives 0 in AL, the same value read_key_timeout returns when the
    // time is up, so both cases end in the current mode.
    struct {
        const char* name;
        std::vector<int> keys;
        uint16_t answer;
        int bells;
        bool listed;
    } cases[] = {
        {"timeout", {}, MODE_CURRENT, 0, false},
        {"space", {' '}, MODE_CURRENT, 0, false},
        {"key without ASCII code", {0x00}, MODE_CURRENT, 0, false},
        {"enter shows the list", {'\r', '1', '\r'}, 0x0001, 0, true},
        {"other keys ring and wait again", {'x'}, MODE_CURRENT, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        machine();
        probe();
        video->keys = {'q', 'w'}; // typed ahead: dropped after the prompt
        // type() holds the batch back until the clock is read with an empty queue, so after "q"
        // and "w" are gone. Put straight into the queue, these keys would be dropped with them.
        if (!c.keys.empty()) video->type(c.keys);
        // The "x" only rings, so the menu needs a second key; it comes seven clock reads into the
        // renewed wait.
        if (c.bells) video->type({' '}, 7);

        EXPECT_EQ(c.answer, ask_video_mode());
        const std::string& t = video->teletype;
        EXPECT_EQ(0u, t.find(wait_prompt));
        EXPECT_EQ(t.find(wait_prompt), t.rfind(wait_prompt)) << "the prompt is printed once";
        // "q" and "w" would ring too if they reached the menu, so the cases with no bell also
        // prove that they were dropped.
        EXPECT_EQ(size_t(c.bells), size_t(std::count(t.begin(), t.end(), '\a')));
        EXPECT_EQ(c.listed, t.find(answer_prompt) != std::string::npos);
        EXPECT_TRUE(video->keys.empty());
    }
}

TEST_F(video_menu_test, answers_are_read_and_parsed_as_base_16_with_letters_to_z) {
    // Each character adds its value to sixteen times the number so far, even when the value is
    // above 15. "zz" gives 35 * 16 + 35 = 595, and "zzzz" gives 152915, of which 16 bits keep
    // 0x5553. A backspace echoes as back, space, back, and ignored keys echo nothing.
    struct {
        const char* name;
        std::vector<int> keys; // after the ENTER of the first prompt
        uint16_t answer;
        const char* echo;
    } cases[] = {
        {"menu key", {'1', '\r'}, 0x0001, "1"},
        {"id", {'f', '0', '1', '\r'}, 0x0F01, "f01"},
        {"capitals", {'F', '0', '1', '\r'}, 0x0F01, "F01"},
        {"size code", {'3', '2', '5', '0', '\r'}, 0x3250, "3250"},
        {"letter g is 16", {'g', '\r'}, 0x0010, "g"},
        {"z is 35", {'z', 'z', '\r'}, 35 * 16 + 35, "zz"},
        {"fifth character ignored", {'1', '2', '3', '4', '5', '\r'}, 0x1234, "1234"},
        {"backspace on empty ignored", {'\b', '\b', '7', '\r'}, 0x0007, "7"},
        {"backspace drops the last character", {'1', '2', '\b', '3', '\r'}, 0x0013, "12\b \b3"},
        {"other keys ignored", {'-', '+', 0x1B, '.', '9', '\r'}, 0x0009, "9"},
        {"empty answer", {'\r'}, MODE_CURRENT, ""},
        {"emptied answer", {'a', '\b', '\r'}, MODE_CURRENT, "a\b \b"},
        {"an answer past 16 bits keeps the low bits", {'z', 'z', 'z', 'z', '\r'},
         uint16_t(((35 * 16 + 35) * 16 + 35) * 16 + 35), "zzzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake::scope s;
        SetUp();
        machine();
        probe();
        // ENTER and the answer arrive as one batch, so the answer is already waiting while the
        // list is printed. If waiting keys were dropped there, the next read would throw
        // no_key_left.
        std::vector<int> keys = {'\r'};
        keys.insert(keys.end(), c.keys.begin(), c.keys.end());
        video->type(keys);

        EXPECT_EQ(c.answer, ask_video_mode());
        const std::string& t = video->teletype;
        const size_t at = t.find(answer_prompt);
        ASSERT_NE(std::string::npos, at);
        EXPECT_EQ(std::string(c.echo) + "\r\n", t.substr(at + std::string(answer_prompt).size()));
    }
}

TEST_F(video_menu_test, list_shows_every_entry_with_its_key_id_size_and_driver) {
    machine();
    probe();
    // The first ENTER asks for the list; the second is an empty answer, which ends the menu.
    video->type({'\r', '\r'});
    ask_video_mode();
    const std::string expected = std::string(wait_prompt) +
                                 "Mode: Resolution:  Type: \r\n"
                                 "0 F00   80x25      VGA   \r\n"
                                 "1 F01   80x50      VGA   \r\n"
                                 "2 F02   80x43      VGA   \r\n"
                                 "3 F03   80x28      VGA   \r\n"
                                 "4 F05   80x30      VGA   \r\n"
                                 "5 F06   80x34      VGA   \r\n"
                                 "6 F07   80x60      VGA   \r\n" +
                                 answer_prompt + "\r\n";
    EXPECT_EQ(expected, video->teletype);
}

TEST_F(video_menu_test, twenty_entries_make_three_columns_and_keys_end_after_z) {
    // An EGA adds just two entries of its own, F00 and F01, so the VESA modes start at key 2.
    machine(adapter::ega);
    video->vesa_present = true;
    // 40 VESA text modes, one without a row count (listed, not shown).
    for (uint16_t n = 0x100; n < 0x128; ++n) {
        video->vesa_list.push_back(n);
        // The width grows by one with each mode number, so every printed line identifies its mode:
        // 0x106 is 106 columns wide.
        video->vesa_modes[n] = {0x0007, uint16_t(100 + n - 0x100), uint16_t(n == 0x105 ? 0 : 30)};
    }
    probe();
    ASSERT_EQ(40, video_drivers[video_driver_vesa].mode_count);
    video->type({'\r', '\r'});
    ask_video_mode();

    std::vector<std::string> lines;
    const std::string& t = video->teletype;
    for (size_t at = 0, end; (end = t.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(t.substr(at, end - at));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: ", lines[1]);
    // 2 EGA + 39 shown VESA entries = 41: 13 full lines and one of two.
    EXPECT_EQ("0 F00   80x25      EGA   1 F01   80x43      EGA   2 300  100x30      VESA  ", lines[2]);
    EXPECT_EQ("3 301  101x30      VESA  4 302  102x30      VESA  5 303  103x30      VESA  ", lines[3]);
    EXPECT_EQ("6 304  104x30      VESA  7 306  106x30      VESA  8 307  107x30      VESA  ", lines[4]);
    // Ten digits and 26 letters make 36 keys, so "z" is index 35. Mode 305 took no key, which is
    // why that index falls on 322 and not 321.
    EXPECT_EQ("x 320  132x30      VESA  y 321  133x30      VESA  z 322  134x30      VESA  ", lines[13]);
    EXPECT_EQ("  323  135x30      VESA    324  136x30      VESA    325  137x30      VESA  ", lines[14]);
    EXPECT_EQ("  326  138x30      VESA    327  139x30      VESA  ", lines[15]);
    EXPECT_EQ(answer_prompt, lines[16]);

    // Entries past "z" are still reached by index: the 37th shown is 36.
    EXPECT_EQ(0, video_mode_apply(0x24));
    EXPECT_EQ(0x0323, video_mode_entered);
    // The unshown entry counts for no index but is still reached by id.
    EXPECT_EQ(0, video_mode_apply(0x0305));
    EXPECT_EQ(0x0305, video_mode_entered);
}

TEST_F(video_menu_test, three_columns_from_twenty_entries_shown_or_not) {
    // The EGA's two entries count as well: 2 + 17 = 19 stays at one column and 2 + 18 = 20 makes
    // three. In the last case only 19 are shown, yet the layout goes by all 20.
    struct {
        uint16_t vesa_modes;
        bool unshown_last; // the last VESA mode has no column count
        size_t headings;
    } cases[] = {{17, false, 1}, {18, false, 3}, {18, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vesa_modes);
        TearDown();
        fake::scope s;
        SetUp();
        machine(adapter::ega);
        video->vesa_present = true;
        for (uint16_t n = 0x100; n < 0x100 + c.vesa_modes; ++n) {
            video->vesa_list.push_back(n);
            const bool unshown = c.unshown_last && n == 0x100 + c.vesa_modes - 1;
            video->vesa_modes[n] = {0x0007, uint16_t(unshown ? 0 : 80), 30};
        }
        probe();
        video->type({'\r', '\r'});
        ask_video_mode();
        const std::string& t = video->teletype;
        size_t headings = 0;
        for (size_t at = 0; (at = t.find("Mode: Resolution:  Type: ", at)) != std::string::npos; ++at) ++headings;
        EXPECT_EQ(c.headings, headings);
    }
}

TEST_F(video_menu_test, scan_probes_the_bios_once_and_lists_again) {
    machine();
    probe();
    boot_params.screen_info.video_mode = 3;
    // "ScAn" and "scan" are both taken as the command, and each prints the list again, which makes
    // three lists with the first. Keys 0 to 6 are the VGA entries, so "8" is the second BIOS mode
    // found.
    video->type({'\r', 'S', 'c', 'A', 'n', '\r', 's', 'c', 'a', 'n', '\r', '8', '\r'});
    EXPECT_EQ(0x0008, ask_video_mode());

    const std::string& t = video->teletype;
    size_t lists = 0;
    for (size_t at = 0; (at = t.find("Mode: Resolution:", at)) != std::string::npos; ++at) ++lists;
    EXPECT_EQ(3u, lists);
    EXPECT_EQ(0, std::count(t.begin(), t.end(), '\a'));
    EXPECT_NE(std::string::npos, t.find("7 154  132x43      BIOS  \r\n8 155  132x25      BIOS  \r\n"));
    // One scan: numbers 0x14 to 0x7F tried once each.
    size_t tries = 0;
    for (int n : video->mode_sets) tries += n == 0x54;
    EXPECT_EQ(1u, tries);
    // The scan's successful tries moved the fake to 0x54 and 0x55, so mode 3 here means that the
    // old mode was set again.
    EXPECT_EQ(3, video->mode);
    EXPECT_EQ(2, video_drivers[video_driver_bios].mode_count);
    EXPECT_EQ(0, video_mode_apply(0x0008));
    EXPECT_EQ(0x0155, video_mode_entered);
}

} // namespace
