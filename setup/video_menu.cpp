// The video mode menu on the BIOS console, and the keyboard and clock
// routines it waits with.
#include "video.h"
#include "setup_runtime_interface.h"

// Lets the user pick a text mode and turns the answer into a mode request. The first prompt waits
// for a limited time, polling the keyboard and counting changes of the clock's seconds, and only
// ENTER leads on to the listing. The listing numbers the modes in driver table order, as
// video_mode_apply does, so a typed menu key reaches the mode shown beside it. Whether the number
// fits a mode is decided there, not here.
int key_waiting() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x01;
    bios_call(bios_int_keyboard, &in, &out);
    return (out.eflags & eflags_zero) ? 0 : 1;
}

int read_key() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x00;
    bios_call(bios_int_keyboard, &in, &out);
    return out.al;
}

// The byte is BCD, which does not matter because read_key_timeout only tests it for change.
uint8_t rtc_seconds() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(bios_int_clock, &in, &out);
    return out.dh;
}

// Ends after the 30th change of the clock's seconds byte; a clock that
// never changes waits for a key.
int read_key_timeout() {
    uint8_t last = rtc_seconds();
    int budget = menu_wait_seconds;
    for (;;) {
        if (key_waiting()) return read_key();
        const uint8_t now = rtc_seconds();
        if (now != last) {
            last = now;
            if (--budget == 0) return 0;
        }
    }
}

// Keys typed before the prompt would otherwise answer it. Peeking first keeps read_key from
// blocking once the buffer is empty.
void drain_keys() {
    while (key_waiting()) read_key();
}

namespace {

char menu_key(int index) {
    if (index < 10) return char('0' + index);
    if (index < 36) return char('a' + index - 10);
    return ' ';
}

void list_video_modes() {
    int32_t total = 0;
    for (const video_driver& d : video_drivers) total += d.mode_count;
    const int columns = total >= 20 ? 3 : 1;

    for (int c = 0; c < columns; ++c) print_string("Mode: Resolution:  Type: ");
    print_string("\n");

    int shown = 0;
    int on_line = 0;
    for (const video_driver& d : video_drivers) {
        for (int32_t i = 0; i < d.mode_count; ++i) {
            const video_mode_entry& e = d.mode_list[i];
            // Modes without a size take no menu number. video_mode_apply leaves them out of its
            // count too, so both tests must stay alike.
            if (!e.mode_columns || !e.mode_rows) continue;
            char rows[8];
            format_string(rows, "%d", unsigned(e.mode_rows));
            print_formatted("%c %03X %4dx%-7s %-6s", menu_key(shown), unsigned(e.mode_id),
                            unsigned(e.mode_columns), rows, d.driver_name);
            ++shown;
            if (++on_line == columns) {
                print_string("\n");
                on_line = 0;
            }
        }
    }
    if (on_line) print_string("\n");
}

// Letters past f are needed for the word scan and for the menu keys g to z.
bool answer_character(int key) {
    return (key >= 'A' && key <= 'Z') || (key >= 'a' && key <= 'z') || (key >= '0' && key <= '9');
}

} // namespace

uint16_t ask_video_mode() {
    print_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    drain_keys();
    for (;;) {
        // Each call starts a fresh wait, so a wrong key also restarts the countdown.
        const int key = read_key_timeout();
        if (key == 0 || key == ' ') return MODE_CURRENT;
        if (key == '\r') break;
        print_char(7);
    }

    for (;;) {
        list_video_modes();
        print_string("Enter a video mode or \"scan\" to scan for additional modes: ");

        char answer[4];
        int length = 0;
        for (;;) {
            const int key = read_key();
            if (key == '\r') break;
            if (key == '\b') {
                if (length) {
                    --length;
                    print_string("\b \b");
                }
            } else if (answer_character(key) && length < 4) {
                answer[length++] = char(key);
                print_char(key);
            }
        }
        print_string("\n");

        if (length == 0) return MODE_CURRENT;
        uint32_t value = 0;
        for (int i = 0; i < length; ++i) {
            // Setting bit 0x20 lowers letters and leaves digits alone. Menu key g gives 16, the
            // number of the 17th mode shown, and f01 gives 0xF01.
            const int c = answer[i] | 0x20;
            const int digit = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
            value = value * 16 + uint32_t(digit);
        }
        if (value == MODE_SCAN) {
            // The probe runs once; a repeated scan just lists the same modes again.
            video_drivers_probe(1);
            continue;
        }
        return uint16_t(value);
    }
}
