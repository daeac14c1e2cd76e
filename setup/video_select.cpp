// The video mode selection: resolving a request to a driver and a mode,
// the screen backup around the switch and the screen state recorded in
// screen_info.
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"
#include "video.h"
#include "setup_runtime_interface.h"

// Resolves a mode request to a driver and an entry, switches to it and records the resulting
// screen for the kernel. The order matters: the old screen is measured and saved on the setup
// heap, drivers are probed and may take heap above it, a mode is entered, and the screen is
// measured again before the saved text is copied back. The forced dimensions carry a new mode's
// size from driver to measurement, and zero means that the BIOS data area is read instead. A
// request that fails leads to the menu.
int32_t forced_columns;
int32_t forced_rows;
int32_t screen_restore_pending;
int32_t display_adapter;
uint16_t text_video_segment;
uint8_t drivers_probed[2];
screen_backup_record screen_backup;
uint16_t video_mode_entered;

const video_mode_entry vga_modes_cga[1] = {{0x0F00, 80, 25, 0}};
const video_mode_entry vga_modes_ega[2] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
// The position in the table gives the menu number, and the id selects the case in vga_mode_enter.
// Id 0x0F01 stands for the 8x8 font, hence 50 rows here but 43 on an EGA.
const video_mode_entry vga_modes_vga[7] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

// Menu numbers and matching follow this order. Lists and counts stay empty until
// video_drivers_probe fills them.
video_driver video_drivers[video_driver_count] = {
    {"VGA", vga_mode_enter, vga_detect, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_mode_enter, vesa_detect, nullptr, 0, 0, vesa_mode_base, 0x200},
    {"BIOS", bios_mode_enter, bios_detect, nullptr, 0, 1, bios_mode_base, 0x80},
};

namespace {

tovak::screen_info& screen() { return boot_params.screen_info; }

bool entry_shown(const video_mode_entry& e) { return e.mode_columns != 0 && e.mode_rows != 0; }

// Vertical display end = rows x character height - 1, in CRT controller
// registers 0x12 (bits 0-7) and 0x07 (bit 1: bit 8, bit 6: bit 9).
void program_vertical_display_end() {
    const uint8_t height = bios_data_byte(bda_char_height);
    const int32_t rows = forced_rows ? forced_rows : bios_data_byte(bda_screen_rows_minus_1) + 1;
    // With 25 rows of 16 lines the end is 399, or 0x18F: 0x8F goes to register 0x12, bit 8 sets
    // bit 1 of the overflow register, and bit 9 is 0.
    const uint32_t end = uint32_t(rows * height - 1);
    const uint16_t p = uint16_t(vga_crtc_port());

    // Bit 7 of register 0x11 locks registers 0 to 7, so it must be cleared before the overflow
    // register 0x07 is written.
    hw::outb(p, 0x11);
    const uint8_t retrace_end = hw::inb(uint16_t(p + 1)) & 0x7F; // lift write protection
    hw::outw(p, uint16_t(0x11 | (retrace_end << 8)));
    hw::outw(p, uint16_t(0x12 | ((end & 0xFF) << 8)));
    hw::outb(p, 0x07);
    uint8_t overflow = hw::inb(uint16_t(p + 1)) & uint8_t(~0x42);
    overflow |= uint8_t(((end >> 8) & 1) << 1);
    overflow |= uint8_t(((end >> 9) & 1) << 6);
    hw::outw(p, uint16_t(0x07 | (overflow << 8)));
}

} // namespace

void record_cursor() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x03; // cursor of page 0 (BH = 0)
    bios_call(bios_int_video, &in, &out);
    screen().cursor_column = out.dl;
    screen().cursor_row = out.dh;
    // The cursor counts as hidden when bit 5 of the start line is set or when the start line lies
    // below the end line.
    if ((out.ch & 0x20) || (out.ch & 0x1F) > (out.cl & 0x1F))
        screen().screen_flags |= tovak::screen_cursor_hidden;
}

void record_screen_state() {
    record_cursor();

    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0F;
    bios_call(bios_int_video, &in, &out);
    screen().video_mode = out.al & 0x7F;
    screen().video_page = out.bh;
    text_video_segment = screen().video_mode == tovak::video_mode_monochrome ? 0xB000 : 0xB800;

    screen().font_height = bios_data_word(bda_char_height);
    const int32_t columns = forced_columns ? forced_columns : bios_data_word(bda_screen_columns);
    int32_t rows;
    if (forced_rows)
        rows = forced_rows;
    else if (display_adapter == adapter_cga)
        rows = 25;
    else
        rows = bios_data_byte(bda_screen_rows_minus_1) + 1;
    screen().text_columns = uint8_t(columns);
    screen().text_rows = uint8_t(rows);
}

void backup_screen() {
    screen_backup.backup_columns = screen().text_columns;
    screen_backup.backup_rows = screen().text_rows;
    screen_backup.backup_cursor_column = screen().cursor_column;
    screen_backup.backup_cursor_row = screen().cursor_row;

    const int32_t bytes = 2 * screen_backup.backup_columns * screen_backup.backup_rows;
    // An 80x25 screen takes 4000 bytes, and 512 must remain for later heap users. Without room
    // backup_cells stays 0, and select_video_mode skips the restore.
    if (int32_t(setup_heap_limit - setup_heap_top) < bytes + 512) return;
    setup_heap_top = (setup_heap_top + 1) & ~uint32_t(1);
    screen_backup.backup_cells = setup_heap_top;
    setup_heap_top += uint32_t(bytes);
    hw::set_fs(text_video_segment);
    copy_from_segment(hw::ds_pointer(screen_backup.backup_cells), 0, size_t(bytes));
}

void restore_screen_backup() {
    const int32_t width = screen().text_columns;
    const int32_t height = screen().text_rows;
    const int32_t saved_width = screen_backup.backup_columns;

    hw::set_fs(text_video_segment);
    uint32_t destination = 0;
    uint32_t source = screen_backup.backup_cells;
    for (int32_t y = 0; y < height; ++y) {
        int32_t blanks = width;
        if (y < screen_backup.backup_rows) {
            const int32_t cells = width < saved_width ? width : saved_width;
            copy_to_segment(destination, hw::ds_pointer(source), size_t(2 * cells));
            source += uint32_t(2 * saved_width);
            destination += uint32_t(2 * cells);
            // Negative on a narrower screen, so nothing is blanked. Going from 80 to 132 columns
            // copies 80 cells and blanks 52; from 132 to 80 it copies 80, and source steps over
            // the other 52.
            blanks = width - saved_width;
        }
        for (int32_t x = 0; x < blanks; ++x) {
            hw::fs_write16(uint16_t(destination), blank_text_cell);
            destination += 2;
        }
    }

    // A cursor saved on row 40 moves to row 24 when the new screen has 25 rows.
    if (screen_backup.backup_cursor_column >= width) screen_backup.backup_cursor_column = width - 1;
    if (screen_backup.backup_cursor_row >= height) screen_backup.backup_cursor_row = height - 1;
    bios_call_regs regs;
    bios_regs_init(&regs);
    regs.ah = 0x02;
    regs.dh = uint8_t(screen_backup.backup_cursor_row);
    regs.dl = uint8_t(screen_backup.backup_cursor_column);
    bios_call(bios_int_video, &regs, nullptr);
    record_cursor();
}

void video_drivers_probe(int probe_class) {
    if (drivers_probed[probe_class]) return;
    // The mark stays set, so each class is probed once; a second vesa_detect would take more heap
    // for another list.
    drivers_probed[probe_class] = 1;
    for (video_driver& d : video_drivers)
        if (d.needs_scan == probe_class) d.mode_count = d.probe_modes ? d.probe_modes() : 0;
}

int video_mode_listed(uint16_t mode_id) {
    for (const video_driver& d : video_drivers)
        for (int32_t i = 0; i < d.mode_count; ++i)
            if (d.mode_list[i].mode_id == mode_id) return 1;
    return 0;
}

int video_mode_apply(uint16_t request) {
    if (request == MODE_CURRENT) {
        video_mode_entered = MODE_CURRENT;
        return 0;
    }
    uint16_t resolved = request;
    if (request == MODE_NORMAL) resolved = vga_mode_first;
    else if (request == MODE_EXTENDED) resolved = vga_mode_first + 1;
    const uint16_t m = resolved & 0x7FFF;

    const video_driver* driver = nullptr;
    const video_mode_entry* entry = nullptr;
    int32_t index = 0;
    for (const video_driver& d : video_drivers) {
        for (int32_t i = 0; i < d.mode_count && !entry; ++i) {
            const video_mode_entry& e = d.mode_list[i];
            const bool shown = entry_shown(e);
            // The request may be a menu number, an id or a size: 80x25 is 25 * 256 + 80 = 0x1950.
            // The first match in table order wins.
            if ((shown && m == index) || m == e.mode_id ||
                int32_t(m) == int32_t(e.mode_rows) * 256 + int32_t(e.mode_columns)) {
                driver = &d;
                entry = &e;
            } else if (shown) {
                ++index;
            }
        }
        if (entry) break;
    }

    // Serves an id that lies in a driver's range but in no list. It is declared out here because
    // entry points to it until the end. With its zero size, vesa_mode_enter leaves the forced
    // dimensions at 0.
    video_mode_entry extra = {m, 0, 0, 0};
    if (!entry) {
        for (const video_driver& d : video_drivers) {
            // The sum is taken in 32 bits so that a range near the top of 16 bits cannot wrap.
            if (m >= d.extra_first && m < uint32_t(d.extra_first) + d.extra_count) {
                driver = &d;
                entry = &extra;
                break;
            }
        }
        if (!entry) return -1;
    }

    const int result = driver->enter_mode(entry);
    if (result != 0) return result;
    // Stores the entry's id rather than the request, so menu number 2 on a VGA becomes 0x0F02. A
    // failed switch leaves the former value.
    video_mode_entered = entry->mode_id;
    // Must follow the mode switch, which reloads these registers.
    if (resolved & MODE_RECALC) program_vertical_display_end();
    return 0;
}

void select_video_mode() {
    uint16_t request = boot_params.boot_header.video_mode_request;
    setup_heap_top = setup_memory_end_offset();

    // Before any probe: display_adapter and forced_rows are still 0, so
    // this counts 25 rows whatever the loader left.
    record_screen_state();
    backup_screen();
    video_drivers_probe(0);

    for (;;) {
        if (request == MODE_ASK) request = ask_video_mode();
        if (video_mode_apply(request) == 0) break;
        print_formatted("Undefined video mode number: %x\n", unsigned(request));
        // MODE_CURRENT always succeeds, so SPACE, a timeout or an empty answer in the menu ends
        // the loop.
        request = MODE_ASK;
    }

    // The kernel gets the id of the mode that was entered, or MODE_CURRENT
    // when the mode found was kept.
    boot_params.boot_header.video_mode_request = video_mode_entered;

    // restore_screen_backup fits the old text to the size recorded here.
    record_screen_state();
    if (screen_restore_pending && screen_backup.backup_cells) restore_screen_backup();
}
