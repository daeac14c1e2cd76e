#include "decompress_kernel.h"

#include "console.h"
#include "memory_routines.h"
#include "serial_console.h"
#include "string_routines.h"
#include "tovak/boot_constants.h"
#include "tovak/hw/phys_mem.h"

namespace {

// The image's own alignment, whatever load_alignment says.
constexpr uint64_t output_alignment_mask = tovak::image_load_alignment - 1;
constexpr uint64_t highest_heap_address = 0x3FFFFFFFFFFF;

constexpr uint64_t colour_text_memory = 0xB8000;
constexpr uint64_t monochrome_text_memory = 0xB0000;
constexpr int32_t colour_crtc_index = 0x3D4;
constexpr int32_t monochrome_crtc_index = 0x3B4;

// [first, end) as a message: "<what> at 0x...-0x... lies inside the output
// area 0x...-0x...", with the last bytes of both ranges.
struct message_text {
    char text[128];
    size_t length = 0;
    void add(const char* part) {
        while (*part != 0 && length + 1 < sizeof text) text[length++] = *part++;
        text[length] = 0;
    }
    void add_hex(uint64_t value) {
        char digits[19] = "0x";
        for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
        digits[18] = 0;
        add(digits);
    }
};

// Halts with a message naming both ranges when [first, end) reaches into
// the output area [area_first, area_end).
void refuse_inside_area(const char* what, uint64_t first, uint64_t end, uint64_t area_first, uint64_t area_end) {
    if (end <= first || first >= area_end || area_first >= end) return;
    message_text m;
    m.add(what);
    m.add(" at ");
    m.add_hex(first);
    m.add("-");
    m.add_hex(end - 1);
    m.add(" lies inside the output area ");
    m.add_hex(area_first);
    m.add("-");
    m.add_hex(area_end - 1);
    fatal_error(m.text);
}

// What the loader handed over must not lie where the kernel is about to be
// inflated and placed. The moved copy of this image already lies in the
// area's top part; the inflated kernel will cover the rest from its start.
void check_loader_ranges(const tovak::boot_params* bp, uint64_t record, uint64_t output) {
    const uint64_t area_end = output + output_area_size;
    const uint64_t initrd = (uint64_t(bp->initrd_address_high) << 32) | bp->boot_header.initrd_address;
    const uint64_t initrd_size = (uint64_t(bp->initrd_size_high) << 32) | bp->boot_header.initrd_size;
    refuse_inside_area("Initial RAM disk", initrd, initrd + initrd_size, output, area_end);
    const uint64_t line = (uint64_t(bp->command_line_address_high) << 32) | bp->boot_header.command_line_address;
    if (line != 0) {
        const uint64_t length = string_length(hw::phys_ptr<const char>(line)) + 1;
        refuse_inside_area("Command line", line, line + length, output, area_end);
    }
    refuse_inside_area("boot_params", record, record + sizeof(tovak::boot_params), output, area_end);
}

} // namespace

extern "C" {

void clear_stale_boot_fields(tovak::boot_params* record) {
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    for (const tovak::stale_range& r : tovak::stale_ranges) set_bytes(bytes + r.first, 0, r.bytes);
}

uint64_t decompress_kernel(uint64_t record, uint64_t heap, uint64_t input, uint64_t input_length,
                           uint64_t output, uint64_t /*output_length*/, uint64_t /*run_size*/) {
    auto* bp = hw::phys_ptr<tovak::boot_params>(record);
    current_boot_params = bp;

    bp->boot_header.load_flags &= uint8_t(~tovak::base_randomized_flag);
    if (bp->clear_marker != 0) clear_stale_boot_fields(bp);

    const tovak::screen_info& si = bp->screen_info;
    if (si.video_mode == tovak::video_mode_monochrome) {
        text_buffer = monochrome_text_memory;
        crtc_index_port = monochrome_crtc_index;
    } else {
        text_buffer = colour_text_memory;
        crtc_index_port = colour_crtc_index;
    }
    screen_rows = si.text_rows;
    screen_cols = si.text_columns;

    configure_serial_console();
    console_write("early console in decompress_kernel\n");

    heap_start = heap;
    heap_limit = heap + decompressor_heap_size;

    if ((output & output_alignment_mask) != 0) fatal_error("Destination address inappropriately aligned");
    if (heap > highest_heap_address) fatal_error("Destination address too large");
    check_loader_ranges(bp, record, output);

    console_write("\nDecompressing Tovak... ");
    inflate_gzip_payload(input, input_length, output);
    place_elf_segments(output);
    console_write("done.\nBooting the kernel.\n");
    return output;
}

} // extern "C"
