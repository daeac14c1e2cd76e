// Pieces shared by the tests of efi_main, create_boot_params and the file
// loader: memory below 4 GiB that the firmware's map can name (the image
// and its new place must be reachable through 32-bit addresses on both
// widths), console text with the firmware's line ends, and the reset of the
// stub's own variables between tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_hw.h"
#include "fake_uefi.h"
#include "fake_uefi_files.h"
#include "stub_fixture.h"

namespace stub_test {

// `bytes` of memory below 4 GiB whose start is aligned to `alignment`, filled
// with `fill`.
class low_memory {
public:
    low_memory(uint64_t bytes, uint64_t alignment, uint8_t fill) : bytes_(bytes + alignment) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) std::abort();
        mapping_ = static_cast<uint8_t*>(p);
        const uint64_t at = reinterpret_cast<uintptr_t>(p);
        base = (at + alignment - 1) & ~(alignment - 1);
        size = bytes;
        std::memset(reinterpret_cast<void*>(base), fill, bytes);
    }
    ~low_memory() { munmap(mapping_, bytes_); }
    low_memory(const low_memory&) = delete;
    low_memory& operator=(const low_memory&) = delete;

    uint64_t base = 0;
    uint64_t size = 0;
    uint8_t* at(uint64_t address) const { return reinterpret_cast<uint8_t*>(address); }

private:
    uint8_t* mapping_;
    uint64_t bytes_;
};

// What firmware_print sends for `text`: "\r" before each "\n".
inline std::string console_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// The stub's variables that outlive a call, as the image holds them.
inline void reset_stub_variables() {
    tovak::current_interface = nullptr;
    tovak::current_system_table = 0;
    tovak::file_read_chunk = 0x100000;
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

} // namespace stub_test
