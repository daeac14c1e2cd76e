// A small PC video model for the video code's host tests: a BIOS (int 10h
// mode set and query, cursor, fonts, EGA and display-combination queries,
// teletype, VESA BIOS Extension), the CRT controller, attribute and
// graphics controller ports, the BIOS data area, the text screen, a
// keyboard queue (int 16h) and a real-time clock (int 1Ah).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_hw.h"
#include "setup_runtime_interface.h"
#include "video.h"

inline bool operator==(const video_mode_entry& a, const video_mode_entry& b) {
    return a.mode_id == b.mode_id && a.mode_columns == b.mode_columns && a.mode_rows == b.mode_rows &&
           a.mode_depth == b.mode_depth;
}
inline std::ostream& operator<<(std::ostream& os, const video_mode_entry& e) {
    return os << std::hex << e.mode_id << ":" << std::dec << e.mode_columns << "x" << e.mode_rows;
}

namespace video_test {

// One BIOS mode the fake can set.
struct bios_mode {
    uint16_t columns;
    uint8_t rows;
    bool graphics = false;
    uint8_t cursor_low = 0; // CRT controller register 0x0F after the set
    bool programs_crtc = true; // the set writes the vertical display end
};

struct vesa_mode {
    uint16_t attributes;
    uint16_t x, y;
    bool settable = true;
};

// A video BIOS call other than the teletype, as the code made it.
struct video_call {
    uint16_t ax, bx, cx, dx;
    bool operator==(const video_call&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const video_call& c) {
    char b[64];
    std::snprintf(b, sizeof b, "{ax=%04X bx=%04X cx=%04X dx=%04X}", c.ax, c.bx, c.cx, c.dx);
    return os << b;
}

struct no_key_left : std::runtime_error {
    no_key_left() : std::runtime_error("read_key with an empty keyboard queue") {}
};

enum class adapter { cga, ega, vga };

class fake_video {
public:
    explicit fake_video(fake::machine& m, adapter kind = adapter::vga) : m_(m), kind_(kind) {
        modes[3] = {80, 25};
        modes[7] = {80, 25};
        modes[0x13] = {40, 25, true};
        misc_output = 0x67;
        m.bios[bios_int_video] = [this](bios_call_regs& r) { video(r); };
        m.bios[bios_int_keyboard] = [this](bios_call_regs& r) { keyboard(r); };
        m.bios[bios_int_clock] = [this](bios_call_regs& r) { clock(r); };
        install_ports();
        set_mode(3, true);
    }

    // ------------------------------------------------------------- state
    std::map<uint8_t, bios_mode> modes;
    uint8_t mode = 3;
    uint8_t page = 0;
    uint8_t cursor_row = 0, cursor_column = 0;
    uint8_t cursor_start = 6, cursor_end = 7;
    uint8_t char_height = 16;
    bool lines_350 = false; // 1201h BL=30h before the next mode set
    uint8_t misc_output;
    uint8_t crtc[0x19] = {};
    uint16_t ega_info_bx = 0x0003;
    uint16_t clear_cell = 0x0720; // what a mode set fills the screen with

    bool vesa_present = false;
    char vesa_signature[5] = "VESA";
    uint16_t vesa_version = 0x0200;
    uint16_t vesa_list_segment = 0x2000, vesa_list_offset = 0x0100;
    std::vector<uint16_t> vesa_list; // written to memory, 0xFFFF appended
    std::map<uint16_t, vesa_mode> vesa_modes;
    uint16_t vesa_set = 0xFFFF; // last mode set through 4F02h

    // Keys already typed (waiting in the BIOS buffer), and keys the user
    // types later: a batch arrives when the code reads a key with none
    // waiting, or when it reads the clock `after_reads` times with none
    // waiting.
    std::deque<int> keys;
    struct key_batch {
        std::vector<int> keys;
        unsigned after_reads = 0;
    };
    std::deque<key_batch> typed_later;
    void type(std::vector<int> k, unsigned after_reads = 0) { typed_later.push_back({std::move(k), after_reads}); }
    unsigned clock_reads_per_second = 3;
    bool clock_frozen = false;
    unsigned clock_reads = 0;
    unsigned key_polls = 0;

    std::string teletype;
    std::vector<video_call> calls; // int 10h without the teletype
    std::vector<int> mode_sets;    // AL of every AH=00h

    // ------------------------------------------------------------ screen
    uint16_t segment() const { return mode == 7 ? 0xB000 : 0xB800; }
    uint16_t cell(int row, int column, int columns) const {
        const uint32_t a = uint32_t(segment()) * 16 + uint32_t(2 * (row * columns + column));
        return uint16_t(m_.low_memory[a] | (m_.low_memory[a + 1] << 8));
    }
    void put_cell(int index, uint16_t value) {
        const uint32_t a = uint32_t(segment()) * 16 + uint32_t(2 * index);
        m_.low_memory[a] = uint8_t(value);
        m_.low_memory[a + 1] = uint8_t(value >> 8);
    }
    // Fills the whole 32 KiB text window with numbered cells (0x1700 + n).
    void fill_screen() {
        for (int i = 0; i < 0x4000; ++i) put_cell(i, uint16_t(0x1700 + (i & 0xFF)));
    }
    uint16_t vertical_display_end() const {
        return uint16_t(crtc[0x12] | ((crtc[0x07] & 0x02) << 7) | ((crtc[0x07] & 0x40) << 3));
    }

    void set_bda_rows(uint8_t rows) { m_.low_memory[0x484] = uint8_t(rows - 1); }

    void set_mode(uint8_t number, bool clear) {
        auto it = modes.find(number);
        if (it == modes.end()) return;
        mode = number;
        const bios_mode& b = it->second;
        char_height = kind_ == adapter::ega || lines_350 ? 14 : 16;
        const uint16_t lines = kind_ == adapter::ega || lines_350 ? 350 : 400;
        lines_350 = false;
        if (b.programs_crtc) set_display_end(uint16_t(lines - 1));
        crtc[0x0F] = b.cursor_low;
        write_bda16(0x44A, b.columns);
        m_.low_memory[0x484] = kind_ == adapter::cga ? 0 : uint8_t(b.rows - 1);
        write_bda16(0x485, char_height);
        cursor_row = cursor_column = 0;
        if (clear)
            for (int i = 0; i < 0x4000; ++i) put_cell(i, clear_cell);
    }

private:
    fake::machine& m_;
    adapter kind_;
    uint8_t crtc_index = 0, attribute_index = 0, graphics_index = 0;

    void write_bda16(uint16_t offset, uint16_t v) {
        m_.low_memory[offset] = uint8_t(v);
        m_.low_memory[offset + 1] = uint8_t(v >> 8);
    }
    void set_display_end(uint16_t end) {
        crtc[0x12] = uint8_t(end);
        crtc[0x07] = uint8_t((crtc[0x07] & ~0x42) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
    }
    bool graphics() const {
        auto it = modes.find(mode);
        return it != modes.end() && it->second.graphics;
    }
    // A ROM font load: the row count follows from the scan lines shown.
    void load_font(uint8_t height) {
        char_height = height;
        write_bda16(0x485, height);
        m_.low_memory[0x484] = uint8_t((vertical_display_end() + 1) / height - 1);
    }

    void video(bios_call_regs& r) {
        if (r.ah == 0x0E) {
            teletype.push_back(char(r.al));
            return;
        }
        calls.push_back({r.ax, r.bx, r.cx, r.dx});
        switch (r.ah) {
        case 0x00:
            mode_sets.push_back(r.al);
            set_mode(r.al & 0x7F, !(r.al & 0x80));
            break;
        case 0x01:
            cursor_start = r.ch;
            cursor_end = r.cl;
            break;
        case 0x02:
            cursor_row = r.dh;
            cursor_column = r.dl;
            break;
        case 0x03:
            r.dh = cursor_row;
            r.dl = cursor_column;
            r.ch = cursor_start;
            r.cl = cursor_end;
            break;
        case 0x0F:
            r.al = mode;
            r.ah = uint8_t(m_.low_memory[0x44A]);
            r.bh = page;
            break;
        case 0x11:
            if (kind_ == adapter::cga) break;
            if (r.al == 0x12) load_font(8);
            if (r.al == 0x11) load_font(14);
            break;
        case 0x12:
            if (kind_ == adapter::cga) break; // BL stays 0x10
            if (r.bl == 0x10) r.bx = ega_info_bx;
            else if (r.bl == 0x30 && r.al == 0x01) lines_350 = true;
            break;
        case 0x1A:
            if (kind_ == adapter::vga) {
                r.al = 0x1A;
                r.bx = 0x0008;
            }
            break;
        case 0x4F:
            vesa(r);
            break;
        default:
            break;
        }
    }

    void vesa(bios_call_regs& r) {
        if (!vesa_present) return; // AX stays 4Fxx
        if (r.al == 0x00) {
            EXPECT_EQ(r.di, setup_offset(&vesa_info_buffer));
            EXPECT_EQ(0, std::memcmp(vesa_info_buffer.VbeSignature, "\0\0\0\0", 4));
            std::memset(&vesa_info_buffer, 0, sizeof vesa_info_buffer);
            std::memcpy(vesa_info_buffer.VbeSignature, vesa_signature, 4);
            vesa_info_buffer.VbeVersion = vesa_version;
            vesa_info_buffer.VideoModePtr = {vesa_list_offset, vesa_list_segment};
            uint32_t a = uint32_t(vesa_list_segment) * 16 + vesa_list_offset;
            std::vector<uint16_t> list = vesa_list;
            list.push_back(0xFFFF);
            for (uint16_t n : list) {
                m_.low_memory[a++] = uint8_t(n);
                m_.low_memory[a++] = uint8_t(n >> 8);
            }
            r.ax = vbe_success;
        } else if (r.al == 0x01) {
            EXPECT_EQ(r.di, setup_offset(&vesa_mode_buffer));
            auto it = vesa_modes.find(r.cx);
            if (it == vesa_modes.end()) {
                r.ax = 0x014F;
                return;
            }
            vesa_mode_buffer.ModeAttributes = it->second.attributes;
            vesa_mode_buffer.XResolution = it->second.x;
            vesa_mode_buffer.YResolution = it->second.y;
            r.ax = vbe_success;
        } else if (r.al == 0x02) {
            auto it = vesa_modes.find(r.bx & 0x1FF);
            if (it == vesa_modes.end() || !it->second.settable) {
                r.ax = 0x014F;
                return;
            }
            vesa_set = r.bx;
            write_bda16(0x44A, it->second.x);
            m_.low_memory[0x484] = uint8_t(it->second.y - 1);
            for (int i = 0; i < 0x4000; ++i) put_cell(i, clear_cell);
            r.ax = vbe_success;
        }
    }

    unsigned idle_clock_reads_ = 0;
    void deliver() {
        if (typed_later.empty()) return;
        keys.insert(keys.end(), typed_later.front().keys.begin(), typed_later.front().keys.end());
        typed_later.pop_front();
        idle_clock_reads_ = 0;
    }

    void keyboard(bios_call_regs& r) {
        if (r.ah == 0x01) {
            ++key_polls;
            if (!keys.empty()) {
                r.eflags &= ~uint32_t(eflags_zero);
                r.al = uint8_t(keys.front());
            } else {
                r.eflags |= eflags_zero;
            }
        } else if (r.ah == 0x00) {
            if (keys.empty()) deliver();
            if (keys.empty()) throw no_key_left();
            r.ax = uint16_t(keys.front());
            keys.pop_front();
        }
    }

    void clock(bios_call_regs& r) {
        if (r.ah != 0x02) return;
        const unsigned s = clock_frozen ? 7 : (clock_reads / clock_reads_per_second) % 60;
        ++clock_reads;
        if (keys.empty() && !typed_later.empty() && ++idle_clock_reads_ >= typed_later.front().after_reads)
            deliver();
        r.dh = uint8_t((s / 10) << 4 | (s % 10));
        r.eflags |= eflags_carry; // the carry flag must not matter
    }

    void install_ports() {
        auto& p = m_.ports;
        p.on_read(vga_misc_output_read, [this](uint16_t) -> uint32_t { return misc_output; });
        p.on_write(vga_misc_output_write, [this](uint16_t, uint32_t v) { misc_output = uint8_t(v); });
        for (uint16_t base : {vga_crtc_colour, vga_crtc_mono}) {
            p.on_write(base, [this](uint16_t, uint32_t v) {
                crtc_index = uint8_t(v);
                if (m_.ports.log.back().width == 2 && crtc_index < sizeof crtc) crtc[crtc_index] = uint8_t(v >> 8);
            });
            p.on_read(uint16_t(base + 1), [this](uint16_t) -> uint32_t {
                return crtc_index < sizeof crtc ? crtc[crtc_index] : 0xFF;
            });
        }
        p.on_write(vga_attribute_index, [this](uint16_t, uint32_t v) { attribute_index = uint8_t(v); });
        p.on_read(vga_attribute_read, [this](uint16_t) -> uint32_t {
            return attribute_index == 0x10 ? (graphics() ? 0x01 : 0x0C) : 0;
        });
        p.on_write(vga_graphics_index, [this](uint16_t, uint32_t v) { graphics_index = uint8_t(v); });
        p.on_read(vga_graphics_data, [this](uint16_t) -> uint32_t {
            return graphics_index == 6 ? (graphics() ? 0x05 : 0x0E) : 0;
        });
    }
};

// Puts the video code's state back to the start of a boot: the zero-filled
// globals, the driver table, boot_params and the setup heap (a 16 KiB heap
// after the zero area unless a test changes the limit).
class video_state : public ::testing::Test {
protected:
    void SetUp() override {
        forced_columns = forced_rows = screen_restore_pending = display_adapter = 0;
        text_video_segment = 0;
        drivers_probed[0] = drivers_probed[1] = 0;
        screen_backup = {};
        video_mode_entered = 0;
        std::memset(&boot_params, 0, sizeof boot_params);
        std::memset(&vesa_info_buffer, 0, sizeof vesa_info_buffer);
        std::memset(&vesa_mode_buffer, 0, sizeof vesa_mode_buffer);
        std::memcpy(saved_drivers_, video_drivers, sizeof video_drivers);
        serial_port_base = 0;
        setup_heap_top = setup_memory_end_offset();
        setup_heap_limit = setup_memory_end_offset() + 0x4000;
    }
    void TearDown() override {
        std::memcpy(video_drivers, saved_drivers_, sizeof video_drivers);
        setup_heap_top = setup_heap_limit = setup_memory_end_offset();
    }

    // The calls the code made at int 10h, without the teletype output.
    static std::vector<video_call> video_calls(const fake_video& v) { return v.calls; }

    fake::scope scope_;
    fake::machine& m_ = scope_.m;

private:
    video_driver saved_drivers_[video_driver_count];
};

} // namespace video_test
