// The layout record of the linked protected-mode image: written by the
// payload step once the image is linked (protected_mode_image.layout),
// read by the image tool when it assembles the boot image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "layout_text.h"

namespace tovak::image {

struct pm_layout {
    uint64_t compressed_offset = 0;
    uint64_t compressed_length = 0;
    uint64_t image_size = 0;
    uint64_t memory_size = 0;
    uint64_t moved_image_offset = 0;
    uint64_t init_area_size = 0;
    uint64_t kernel_image_size = 0;
    uint64_t kernel_memory_size = 0;
};

// The keys of the file, in the order they are written.
struct pm_layout_field {
    const char* key;
    uint64_t pm_layout::*value;
};
inline constexpr pm_layout_field pm_layout_fields[] = {
    {"compressed_offset", &pm_layout::compressed_offset},
    {"compressed_length", &pm_layout::compressed_length},
    {"image_size", &pm_layout::image_size},
    {"memory_size", &pm_layout::memory_size},
    {"moved_image_offset", &pm_layout::moved_image_offset},
    {"init_area_size", &pm_layout::init_area_size},
    {"kernel_image_size", &pm_layout::kernel_image_size},
    {"kernel_memory_size", &pm_layout::kernel_memory_size},
};
inline constexpr size_t pm_layout_field_count = sizeof pm_layout_fields / sizeof pm_layout_fields[0];

inline std::string pm_layout_text(const pm_layout& layout) {
    std::string text;
    for (const pm_layout_field& f : pm_layout_fields)
        text += layout_line(f.key, layout.*f.value);
    return text;
}

// Every key must be given once; `out` is filled as far as the text goes.
inline bool parse_pm_layout(std::string_view text, pm_layout& out, std::string& error) {
    layout_entry wanted[pm_layout_field_count];
    for (size_t i = 0; i < pm_layout_field_count; ++i)
        wanted[i] = {pm_layout_fields[i].key, &(out.*pm_layout_fields[i].value)};
    return parse_layout_text(text, wanted, error);
}

} // namespace tovak::image
