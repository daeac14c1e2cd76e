#include "decompress_kernel.h"

#include "console.h"
#include "memory_routines.h"
#include "serial_console.h"
#include "tovak/hw/phys_mem.h"

namespace {

constexpr uint64_t output_alignment_mask = 0x1FFFFF;  // 2 MiB, whatever load_alignment says
constexpr uint64_t highest_heap_address = 0x3FFFFFFFFFFF;

constexpr uint64_t colour_text_memory = 0xB8000;
constexpr uint64_t monochrome_text_memory = 0xB0000;
constexpr int32_t colour_crtc_index = 0x3D4;
constexpr int32_t monochrome_crtc_index = 0x3B4;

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

    console_write("\nDecompressing Tovak... ");
    inflate_gzip_payload(input, input_length, output);
    place_elf_segments(output);
    console_write("done.\nBooting the kernel.\n");
    return output;
}

} // extern "C"
