// The VGA driver: the adapter's built-in text modes, with fonts and CRT
// controller timing for the row counts the BIOS has no mode number for.
#include "tovak/hw/port_io.h"
#include "video.h"
#include "setup_runtime_interface.h"

namespace {

struct vga_adapter {
    const char* name;
    const video_mode_entry* modes;
    int count;
};

const vga_adapter vga_adapters[3] = {
    {"CGA/MDA/HGC", vga_modes_cga, 1},
    {"EGA", vga_modes_ega, 2},
    {"VGA", vga_modes_vga, 7},
};

void video_bios(uint16_t ax, uint8_t bl = 0, uint16_t cx = 0) {
    bios_call_regs regs;
    bios_regs_init(&regs);
    regs.ax = ax;
    regs.bl = bl;
    regs.cx = cx;
    bios_call(bios_int_video, &regs, nullptr);
}

void crtc_write(uint16_t port, uint8_t index, uint8_t value) {
    hw::outw(port, uint16_t(index | (value << 8)));
}

// Vertical display end for the 480-line modes (overflow 0x3E: bits 8 and
// 9 of the end set).
void vga_display_end(uint8_t end) {
    const uint16_t p = uint16_t(vga_crtc_port());
    crtc_write(p, 0x07, 0x3E);
    crtc_write(p, 0x12, end);
}

} // namespace

int vga_crtc_port() { return (hw::inb(vga_misc_output_read) & 1) ? vga_crtc_colour : vga_crtc_mono; }

int vga_detect() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x1200; // EGA information
    in.bl = 0x10;
    bios_call(bios_int_video, &in, &out);
    boot_params.screen_info.display_info_bx = out.bx;

    if (out.bl == 0x10) {
        display_adapter = adapter_cga;
    } else {
        bios_regs_init(&in);
        in.ax = 0x1A00; // display combination
        bios_call(bios_int_video, &in, &out);
        if (out.al == 0x1A) {
            display_adapter = adapter_vga;
            boot_params.screen_info.display_kind = tovak::display_kind_vga_text;
        } else {
            display_adapter = adapter_ega;
        }
    }

    const vga_adapter& a = vga_adapters[display_adapter];
    video_drivers[video_driver_vga].mode_list = a.modes;
    video_drivers[video_driver_vga].driver_name = a.name;
    return a.count;
}

void vga_font_8x8() {
    video_bios(0x1112, 0x00);         // ROM 8x8 font into block 0
    video_bios(0x1200, 0x20);         // alternate print-screen routine
    video_bios(0x1201, 0x34);         // cursor emulation off
    video_bios(0x0100, 0x00, 0x0607); // cursor lines 6 to 7
}

void vga_font_8x14() {
    video_bios(0x1111, 0x00);         // ROM 8x14 font into block 0
    video_bios(0x1201, 0x34);         // cursor emulation off
    video_bios(0x0100, 0x00, 0x0B0C); // cursor lines 11 to 12
}

void vga_480_line_timing() {
    const uint16_t p = uint16_t(vga_crtc_port());
    crtc_write(p, 0x11, 0x0C); // vertical retrace end; clears the write protection
    crtc_write(p, 0x06, 0x0B); // vertical total
    crtc_write(p, 0x07, 0x3E); // overflow
    crtc_write(p, 0x10, 0xEA); // vertical retrace start
    crtc_write(p, 0x12, 0xDF); // vertical display end
    crtc_write(p, 0x15, 0xE7); // vertical blank start
    crtc_write(p, 0x16, 0x04); // vertical blank end
    const uint8_t misc = hw::inb(vga_misc_output_read);
    hw::outb(vga_misc_output_write, uint8_t((misc & 0x0D) | 0xE2));
}

int vga_mode_enter(const video_mode_entry* entry) {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0F;
    bios_call(bios_int_video, &in, &out);
    const uint8_t base = out.al == tovak::video_mode_monochrome ? 7 : 3;
    video_bios(base); // AH = 0: set the mode (the BIOS clears the screen)

    screen_restore_pending = 1;
    forced_columns = entry->mode_columns;
    forced_rows = entry->mode_rows;

    switch (entry->mode_id - (vga_mode_first + 1)) {
    case 0: // 80x50 (80x43 on an EGA)
        vga_font_8x8();
        break;
    case 1: // 80x43: 350 scan lines, mode 3 again, 8x8 font
        video_bios(0x1201, 0x30);
        video_bios(0x0003);
        vga_font_8x8();
        break;
    case 2: // 80x28
        vga_font_8x14();
        break;
    case 4: // 80x30
        vga_480_line_timing();
        vga_display_end(0xDF);
        break;
    case 5: // 80x34
        vga_480_line_timing();
        vga_font_8x14();
        vga_display_end(0xDB);
        break;
    case 6: // 80x60
        vga_480_line_timing();
        vga_font_8x8();
        vga_display_end(0xDF);
        break;
    default:
        break;
    }
    return 0;
}
