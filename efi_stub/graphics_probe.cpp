// The frame buffer the firmware has set up, recorded in screen_info: from a
// graphics output device (a console device preferred), else the resolution
// of a UGA draw device (a PCI device preferred). Prints nothing, never fails.
#include "efi_stub.h"
#include "memory_routines.h"

namespace tovak {

namespace {

// Position of the lowest set bit and the length of the run of ones from it.
void mask_field(uint32_t mask, uint8_t* bits, uint8_t* shift) {
    // A mask of 0x00FF0000 gives shift 16 and 8 bits. Only the lowest run counts, so 0xF0F gives
    // shift 0 and 4 bits; an empty mask gives 0 and 0.
    uint8_t s = 0, b = 0;
    if (mask != 0) {
        // Without the zero check above, this loop would never end for an empty mask.
        while ((mask & 1) == 0) {
            mask >>= 1;
            ++s;
        }
        while ((mask & 1) != 0) {
            mask >>= 1;
            ++b;
        }
    }
    *bits = b;
    *shift = s;
}

// Describes a 32-bit pixel of four 8-bit fields. Green and the reserved byte sit at the same place
// in both orders; only red and blue trade places.
void set_colour_fields(screen_info* screen, uint8_t red_shift, uint8_t blue_shift) {
    screen->red_bits = 8;
    screen->red_shift = red_shift;
    screen->green_bits = 8;
    screen->green_shift = 8;
    screen->blue_bits = 8;
    screen->blue_shift = blue_shift;
    screen->reserved_bits = 8;
    screen->reserved_shift = 24;
}

// These numbers are the firmware's own pixel format values, compared directly with what the mode
// information reports.
constexpr uint32_t pixel_red_green_blue_reserved_8 = 0;
constexpr uint32_t pixel_blue_green_red_reserved_8 = 1;
constexpr uint32_t pixel_bit_mask = 2;
constexpr uint32_t fb_capability_64bit_base = 1;

} // namespace

// Derives depth, line length and colour fields from the pixel format; the masks matter only for
// the bit mask format. fb_width must already be set, since the default case computes the line
// length from it. Lines are measured in pixels per scan line, which can exceed the visible width
// when the firmware pads them.
void set_pixel_layout(screen_info* screen, uint32_t pixels_per_scan_line, uint32_t red_mask,
                      uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                      uint32_t pixel_format) {
    switch (pixel_format) {
    case pixel_red_green_blue_reserved_8:
        screen->fb_depth = 32;
        screen->fb_line_length = uint16_t(pixels_per_scan_line * 4);
        set_colour_fields(screen, 0, 16);
        break;
    case pixel_blue_green_red_reserved_8:
        screen->fb_depth = 32;
        screen->fb_line_length = uint16_t(pixels_per_scan_line * 4);
        set_colour_fields(screen, 16, 0);
        break;
    case pixel_bit_mask: {
        uint8_t bits, shift;
        mask_field(red_mask, &bits, &shift);
        screen->red_bits = bits, screen->red_shift = shift;
        mask_field(green_mask, &bits, &shift);
        screen->green_bits = bits, screen->green_shift = shift;
        mask_field(blue_mask, &bits, &shift);
        screen->blue_bits = bits, screen->blue_shift = shift;
        mask_field(reserved_mask, &bits, &shift);
        screen->reserved_bits = bits, screen->reserved_shift = shift;
        // The depth is the sum of all four fields, reserved bits included. Masks of 5, 6 and 5
        // bits with no reserved bits give 16, and 1024 pixels per line then take 1024 * 16 / 8 =
        // 2048 bytes.
        const uint32_t depth =
            uint32_t(screen->red_bits) + screen->green_bits + screen->blue_bits + screen->reserved_bits;
        screen->fb_depth = uint16_t(depth);
        screen->fb_line_length = uint16_t((depth * pixels_per_scan_line) >> 3);
        break;
    }
    default: // blit only: no frame buffer layout
        screen->fb_depth = 4;
        // Four bits per pixel put two pixels in a byte, so a width of 800 gives 400.
        screen->fb_line_length = uint16_t(screen->fb_width >> 1);
        screen->red_bits = screen->red_shift = 0;
        screen->green_bits = screen->green_shift = 0;
        screen->blue_bits = screen->blue_shift = 0;
        screen->reserved_bits = screen->reserved_shift = 0;
        break;
    }
}

bool probe_gop(uint64_t handles, uint64_t count, screen_info* screen) {
    struct {
        uint32_t width, height, pixel_format;
        uint32_t red, green, blue, reserved;
        uint32_t pixels_per_scan_line;
        uint32_t frame_buffer_low;
        uint64_t interface;
    } chosen = {};

    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t handle = handle_list_entry(handles, i);
        uint64_t gop = 0;
        if (handle_protocol(handle, uefi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop) !=
            uefi::EFI_SUCCESS)
            continue;
        uint64_t marker = 0;
        const bool console_device =
            handle_protocol(handle, uefi::EFI_CONSOLE_OUT_DEVICE_GUID, &marker) == uefi::EFI_SUCCESS;

        const uint64_t mode = read_firmware_word(gop, uefi::gop_mode);
        const uint32_t mode_number = read_u32(member_address(mode, uefi::gop_mode_number));
        uint64_t info_size = 0, info = 0;
        if (query_graphics_mode(gop, mode_number, &info_size, &info) != uefi::EFI_SUCCESS)
            continue;

        if (chosen.interface == 0 || console_device) {
            chosen.width = read_u32(info + uefi::mode_info_horizontal);
            chosen.height = read_u32(info + uefi::mode_info_vertical);
            chosen.pixel_format = read_u32(info + uefi::mode_info_pixel_format);
            chosen.red = read_u32(info + uefi::mode_info_red_mask);
            chosen.green = read_u32(info + uefi::mode_info_green_mask);
            chosen.blue = read_u32(info + uefi::mode_info_blue_mask);
            chosen.reserved = read_u32(info + uefi::mode_info_reserved_mask);
            chosen.pixels_per_scan_line = read_u32(info + uefi::mode_info_pixels_per_scan_line);
            chosen.frame_buffer_low = read_u32(member_address(mode, uefi::gop_mode_frame_buffer));
            chosen.interface = gop;
            if (console_device) break;
        }
    }
    if (chosen.interface == 0) return false;

    screen->display_kind = display_kind_firmware_fb;
    screen->fb_width = uint16_t(chosen.width);
    screen->fb_height = uint16_t(chosen.height);
    screen->fb_pages = 1;
    screen->fb_base = chosen.frame_buffer_low;
    set_pixel_layout(screen, chosen.pixels_per_scan_line, chosen.red, chosen.green, chosen.blue,
                     chosen.reserved, chosen.pixel_format);
    screen->fb_capabilities = screen->fb_capabilities | fb_capability_64bit_base;
    screen->fb_size = uint32_t(screen->fb_height) * screen->fb_line_length;
    return true;
}

void probe_uga(screen_info* screen) {
    handle_list list;
    uint64_t probe_status;
    if (search_handles(uefi::EFI_UGA_DRAW_PROTOCOL_GUID, &list, &probe_status) !=
        handle_search_step::found)
        return;

    uint32_t width = 0, height = 0;
    bool chosen = false;
    for (uint64_t i = 0; i < list.count; ++i) {
        const uint64_t handle = handle_list_entry(list.buffer, i);
        uint64_t uga = 0;
        if (handle_protocol(handle, uefi::EFI_UGA_DRAW_PROTOCOL_GUID, &uga) != uefi::EFI_SUCCESS)
            continue;
        uint64_t pci = 0;
        const bool pci_device =
            handle_protocol(handle, uefi::EFI_PCI_IO_PROTOCOL_GUID, &pci) == uefi::EFI_SUCCESS;
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        if (query_uga_mode(uga, &w, &h, &depth, &refresh) != uefi::EFI_SUCCESS)
            continue;
        if (!chosen || pci_device) {
            width = w;
            height = h;
            chosen = true;
            if (pci_device) break;
        }
    }

    if (width != 0 || height != 0) {
        screen->display_kind = display_kind_firmware_fb;
        screen->fb_depth = 32;
        screen->fb_width = uint16_t(width);
        screen->fb_height = uint16_t(height);
        set_colour_fields(screen, 16, 0);
    }
    free_pool(list.buffer);
}

// Tries graphics output devices first and UGA devices only if those gave nothing. Clearing screen
// at the start means that fields no probe fills read as zero, including when no display is found.
void probe_graphics(screen_info* screen) {
    set_bytes(screen, 0, sizeof *screen);
    handle_list list;
    uint64_t probe_status;
    const handle_search_step step =
        search_handles(uefi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &list, &probe_status);
    // A size probe that succeeds without a buffer reports no handles to fetch; the search ends
    // here without trying UGA.
    if (step == handle_search_step::size_probe && probe_status == uefi::EFI_SUCCESS) return;
    if (step == handle_search_step::found) {
        const bool recorded = probe_gop(list.buffer, list.count, screen);
        free_pool(list.buffer);
        if (recorded) return;
    }
    // Reached when the handle search failed in another way or no graphics output device could be
    // used.
    probe_uga(screen);
}

} // namespace tovak
