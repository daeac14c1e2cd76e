// The scanners of the 64-bit images: the line in physical memory
// (identity-mapped while the image runs).
#include "cmdline_scan.h"

#include "cmdline_scan_impl.h"
#include "tovak/hw/phys_mem.h"

namespace {

class phys_line_source {
public:
    explicit phys_line_source(uint64_t address)
        : bytes_(hw::phys_ptr<const uint8_t>(address)), length_(tovak::cmdline::window_length(address)) {}
    uint32_t length() const { return length_; }
    uint8_t at(uint32_t i) const { return bytes_[i]; }

private:
    const uint8_t* bytes_;
    uint32_t length_;
};

} // namespace

extern "C" {

int find_option_value_at(uintptr_t address, const char* name, char* buffer, int size) {
    if (address == 0) return -1;
    return tovak::cmdline::scan_option_value(phys_line_source(address), name, buffer, size);
}

int find_option_word_at(uintptr_t address, const char* word) {
    if (address == 0) return -1;
    return tovak::cmdline::scan_option_word(phys_line_source(address), word);
}

} // extern "C"
