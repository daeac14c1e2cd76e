// The protected-mode image's command-line lookup (a hook of the shared
// routines, image_hooks.h): the line that current_boot_params names, both
// halves of its address.
#include "cmdline_scan.h"
#include "console.h"

extern "C" int find_option_value(const char* name, char* buffer, int size) {
    const tovak::boot_params* bp = current_boot_params;
    const uint64_t address =
        (uint64_t(bp->command_line_address_high) << 32) | bp->boot_header.command_line_address;
    return find_option_value_at(address, name, buffer, size);
}
