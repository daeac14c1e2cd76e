// The VESA driver: the text modes that a VESA BIOS Extension (1.2 or
// later) lists. Graphics modes are never listed nor set.
#include "tovak/hw/segment_mem.h"
#include "video.h"
#include "setup_runtime_interface.h"

vbe_info_block vesa_info_buffer;
vbe_mode_info_block vesa_mode_buffer;

namespace {

// 4F01h for `number` into vesa_mode_buffer: true for a supported mode
// with BIOS text output that is not a graphics mode.
bool vesa_text_mode(uint16_t number) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&vesa_mode_buffer);
    for (size_t i = 0; i < sizeof vesa_mode_buffer; ++i) bytes[i] = 0;

    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4F01;
    in.cx = number;
    in.di = uint16_t(setup_offset(&vesa_mode_buffer));
    bios_call(bios_int_video, &in, &out);
    return out.ax == vbe_success && (vesa_mode_buffer.ModeAttributes & vbe_text_mask) == vbe_text_wanted;
}

} // namespace

int vesa_detect() {
    setup_heap_top = (setup_heap_top + 1) & ~uint32_t(1);
    video_drivers[video_driver_vesa].mode_list = static_cast<video_mode_entry*>(hw::ds_pointer(setup_heap_top));

    // A zero signature asks for the 256-byte form of the block.
    for (int i = 0; i < 4; ++i) vesa_info_buffer.VbeSignature[i] = 0;
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4F00;
    in.di = uint16_t(setup_offset(&vesa_info_buffer));
    bios_call(bios_int_video, &in, &out);
    const char* sig = vesa_info_buffer.VbeSignature;
    if (out.ax != vbe_success || sig[0] != 'V' || sig[1] != 'E' || sig[2] != 'S' || sig[3] != 'A' ||
        vesa_info_buffer.VbeVersion <= 0x0101)
        return 0;

    const vbe_far_pointer list = vesa_info_buffer.VideoModePtr;
    int count = 0;
    for (uint16_t offset = list.offset;; offset = uint16_t(offset + 2)) {
        hw::set_fs(list.segment);
        const uint16_t number = hw::fs_read16(offset);
        if (number == 0xFFFF) break;
        if (int32_t(setup_heap_limit - setup_heap_top) < 8) break;
        if (number & 0xFE00) continue;
        if (!vesa_text_mode(number)) continue;

        setup_heap_top = (setup_heap_top + 1) & ~uint32_t(1);
        auto* e = static_cast<video_mode_entry*>(hw::ds_pointer(setup_heap_top));
        setup_heap_top += sizeof(video_mode_entry);
        e->mode_id = uint16_t(vesa_mode_base + number);
        e->mode_columns = vesa_mode_buffer.XResolution;
        e->mode_rows = vesa_mode_buffer.YResolution;
        e->mode_depth = 0;
        ++count;
    }
    return count;
}

int vesa_mode_enter(const video_mode_entry* entry) {
    const uint16_t number = uint16_t(entry->mode_id - vesa_mode_base);
    if (!vesa_text_mode(number)) return -1;

    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4F02;
    in.bx = number; // bits 14 and 15 clear: clear the screen, windowed memory
    bios_call(bios_int_video, &in, &out);
    if (out.ax != vbe_success) return -1;

    forced_columns = entry->mode_columns;
    forced_rows = entry->mode_rows;
    screen_restore_pending = 1;
    return 0;
}
