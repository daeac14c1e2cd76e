// The BIOS driver: a scan of the BIOS's own mode numbers 0x14-0x7F for
// text modes that no other list holds, run when the user asks for it, and
// any BIOS mode set by number.
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"
#include "video.h"
#include "setup_runtime_interface.h"

namespace {

void set_bios_mode(uint8_t mode) {
    bios_call_regs regs;
    bios_regs_init(&regs);
    regs.ah = 0x00;
    regs.al = mode;
    bios_call(bios_int_video, &regs, nullptr);
}

// The attribute controller's mode control and the graphics controller's
// miscellaneous register both have bit 0 set in a graphics mode.
bool graphics_mode_set() {
    hw::outb(vga_attribute_index, 0x10);
    const uint8_t attribute_mode = hw::inb(vga_attribute_read);
    hw::outb(vga_graphics_index, 0x06);
    const uint8_t graphics_misc = hw::inb(vga_graphics_data);
    return ((attribute_mode | graphics_misc) & 1) != 0;
}

} // namespace

int bios_mode_try(uint8_t mode) {
    set_bios_mode(mode);

    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0F;
    bios_call(bios_int_video, &in, &out);
    screen_restore_pending = 1;

    const uint8_t now = out.al & 0x7F;
    if (now == mode) return 0;
    const uint8_t recorded = boot_params.screen_info.video_mode;
    if (now == recorded) return -1;
    set_bios_mode(recorded);
    return -1;
}

int bios_detect() {
    const uint8_t recorded = boot_params.screen_info.video_mode;
    if (display_adapter != adapter_ega && display_adapter != adapter_vga) return 0;
    const uint16_t p = uint16_t(vga_crtc_port());

    setup_heap_top = (setup_heap_top + 1) & ~uint32_t(1);
    video_drivers[video_driver_bios].mode_list = static_cast<video_mode_entry*>(hw::ds_pointer(setup_heap_top));

    int count = 0;
    for (uint16_t mode = 0x14; mode <= 0x7F; ++mode) {
        if (int32_t(setup_heap_limit - setup_heap_top) < 8) break;
        const uint16_t id = uint16_t(bios_mode_base + mode);
        if (video_mode_listed(id)) continue;
        if (bios_mode_try(uint8_t(mode)) != 0) continue;
        if (graphics_mode_set()) continue;
        hw::outb(p, 0x0F); // cursor location low
        if (hw::inb(uint16_t(p + 1)) != 0) continue;

        setup_heap_top = (setup_heap_top + 1) & ~uint32_t(1);
        auto* e = static_cast<video_mode_entry*>(hw::ds_pointer(setup_heap_top));
        setup_heap_top += sizeof(video_mode_entry);
        e->mode_id = id;
        e->mode_columns = bios_data_word(bda_screen_columns);
        e->mode_rows = uint16_t(bios_data_byte(bda_screen_rows_minus_1) + 1);
        e->mode_depth = 0;
        ++count;
    }
    bios_mode_try(recorded);
    return count;
}

int bios_mode_enter(const video_mode_entry* entry) { return bios_mode_try(uint8_t(entry->mode_id & 0xFF)); }
