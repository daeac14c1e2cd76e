#include "console.h"

#include "memory_routines.h"
#include "serial_console.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/phys_mem.h"
#include "tovak/hw/port_io.h"

// Console globals. Not initialised here: they sit in the zero-filled area
// that the moved image clears before decompress_kernel runs.
extern "C" {
tovak::boot_params* current_boot_params;
uint64_t text_buffer;
int32_t crtc_index_port;
int32_t screen_rows;
int32_t screen_cols;
int32_t serial_port_base;
}

namespace {

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

// Whether the screen that the record and the globals describe can be
// written. Besides a record with no text screen at all (video mode, rows
// and columns 0, as on every firmware path), an inconsistent one is skipped
// too: no rows, no columns, or a cursor outside the rectangle. Writing to
// it would scroll with a negative length or store outside the screen.
bool screen_usable(const tovak::screen_info& si) {
    if (screen_rows <= 0 || screen_cols <= 0) return false;
    return si.cursor_column < screen_cols && si.cursor_row < screen_rows;
}

} // namespace

extern "C" {

void scroll_text_screen() {
    if (screen_rows <= 0 || screen_cols <= 0) return;
    auto* screen = hw::phys_ptr<uint8_t>(text_buffer);
    const uint64_t row_bytes = 2 * uint64_t(screen_cols);
    const uint64_t last_row = row_bytes * uint64_t(screen_rows - 1);
    copy_bytes(screen, screen + row_bytes, last_row);
    for (uint64_t k = 0; k < uint64_t(screen_cols); ++k) screen[last_row + 2 * k] = ' ';
}

void console_write(const char* text) {
    if (serial_port_base != 0) {
        for (const char* p = text; *p != 0; ++p) {
            if (*p == '\n') serial_put_byte('\r');
            serial_put_byte(static_cast<uint8_t>(*p));
        }
    }

    if (current_boot_params == nullptr) return;
    tovak::screen_info& si = current_boot_params->screen_info;
    if (!screen_usable(si)) return;

    auto* screen = hw::phys_ptr<uint8_t>(text_buffer);
    int32_t column = si.cursor_column;
    int32_t row = si.cursor_row;
    auto new_line = [&] {
        column = 0;
        if (row + 1 < screen_rows)
            ++row;
        else
            scroll_text_screen();
    };
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n') {
            new_line();
            continue;
        }
        screen[2 * (uint64_t(row) * uint64_t(screen_cols) + uint64_t(column))] = static_cast<uint8_t>(*p);
        if (++column == screen_cols) new_line();
    }
    si.cursor_column = static_cast<uint8_t>(column);
    si.cursor_row = static_cast<uint8_t>(row);

    const auto index = static_cast<uint16_t>(crtc_index_port);
    const auto data = static_cast<uint16_t>(index + 1);
    const uint32_t cell = uint32_t(row) * uint32_t(screen_cols) + uint32_t(column);
    hw::outb(index, crtc_cursor_high);
    hw::outb(data, static_cast<uint8_t>(cell >> 8));
    hw::outb(index, crtc_cursor_low);
    hw::outb(data, static_cast<uint8_t>(cell));
}

void fatal_error(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n -- System halted");
    hw::halt_forever();
}

} // extern "C"
