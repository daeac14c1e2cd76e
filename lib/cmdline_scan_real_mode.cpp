// The scanners of the 16-bit setup code: the line read through FS
// (cmdline_scan_real_mode.h). The address fits in 20 bits; the callers
// check that before they call.
#include "cmdline_scan.h"

#include "cmdline_scan_real_mode.h"

extern "C" {

int find_option_value_at(uintptr_t address, const char* name, char* buffer, int size) {
    return tovak::cmdline::real_mode_find_option_value_at(static_cast<uint32_t>(address), name, buffer, size);
}

int find_option_word_at(uintptr_t address, const char* word) {
    return tovak::cmdline::real_mode_find_option_word_at(static_cast<uint32_t>(address), word);
}

} // extern "C"
