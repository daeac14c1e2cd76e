// The setup code's command-line lookups: the decompressor's scanners
// (cmdline_scan_impl.h), instantiated over a line read through FS. The
// serial console set-up (decompressor/serial_console.cpp, compiled into
// the setup code as well) calls find_option_value below.
#include "setup_runtime_interface.h"

#include "cmdline_scan_real_mode.h"

extern "C" {

int find_option_value_at(uint32_t address, const char* name, char* buffer, int size) {
    return tovak::cmdline::real_mode_find_option_value_at(address, name, buffer, size);
}

int find_option_word_at(uint32_t address, const char* word) {
    return tovak::cmdline::real_mode_find_option_word_at(address, word);
}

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
