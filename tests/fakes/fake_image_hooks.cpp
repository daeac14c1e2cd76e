/*
 * Answers option lookups by running the scanner over whatever line command_line_address names at
 * that moment.
 */
#include "fake_image_hooks.h"

#include "cmdline_scan.h"

namespace fake {

uint64_t command_line_address = 0;

} // namespace fake

extern "C" {

int32_t serial_port_base;

int find_option_value(const char* name, char* buffer, int size) {
    return find_option_value_at(fake::command_line_address, name, buffer, size);
}

} // extern "C"
