// The setup code's command-line lookup (a hook of the shared routines,
// image_hooks.h, which the serial console set-up calls) and the bounded
// string length of the formatter.
#include "setup_runtime_interface.h"

#include "cmdline_scan.h"

extern "C" {

int find_option_value(const char* name, char* buffer, int size) {
    const uint32_t address = boot_params.boot_header.command_line_address;
    if (address > real_mode_address_limit) return -1; // no segment reaches it
    return find_option_value_at(address, name, buffer, size);
}

uint32_t string_length_max(const char* text, uint32_t limit) {
    uint32_t count = 0;
    while (count < limit && text[count] != 0) ++count;
    return count;
}

} // extern "C"
