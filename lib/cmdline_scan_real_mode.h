// The command-line scanners for the 16-bit setup code: the line is read
// through FS, with the segment (address >> 4) and offsets from
// (address & 0xF) up to 0xFFFF, the segment's last byte. Values go into a
// buffer in the setup code's own data segment (a near pointer).
//
// The address must not lie above 0xFFFFF (a segment cannot reach it); the
// setup code's callers check that before they call.
#pragma once

#include <stdint.h>

#include "cmdline_scan_impl.h"
#include "tovak/hw/segment_mem.h"

namespace tovak::cmdline {

// Points FS at the line's segment for its lifetime and restores the old FS
// afterwards.
class fs_line_source {
public:
    explicit fs_line_source(uint32_t address)
        : saved_fs_(hw::get_fs()), first_(static_cast<uint16_t>(address & 0xF)) {
        hw::set_fs(static_cast<uint16_t>(address >> 4));
    }
    ~fs_line_source() { hw::set_fs(saved_fs_); }
    fs_line_source(const fs_line_source&) = delete;
    fs_line_source& operator=(const fs_line_source&) = delete;

    uint32_t length() const { return window_length(first_); }
    uint8_t at(uint32_t i) const { return hw::fs_read8(static_cast<uint16_t>(first_ + i)); }

private:
    uint16_t saved_fs_;
    uint16_t first_;
};

// find_option_value_at for the setup code: -1 for address 0 (the buffer is
// left as it was), otherwise as scan_option_value.
inline int real_mode_find_option_value_at(uint32_t address, const char* name, char* buffer,
                                          int size) {
    if (address == 0) return -1;
    const fs_line_source line(address);
    return scan_option_value(line, name, buffer, size);
}

// find_option_word_at for the setup code: -1 for address 0, otherwise as
// scan_option_word.
inline int real_mode_find_option_word_at(uint32_t address, const char* word) {
    if (address == 0) return -1;
    const fs_line_source line(address);
    return scan_option_word(line, word);
}

} // namespace tovak::cmdline
