// libFuzzer target over the image checker (check_image) on damaged images.
//
// The seeds are sound images; whatever the damage, the checker must stay
// inside the file (ASan), bound its inflation, and never call a file
// consistent unless its checksum word holds (CRC-32 of the whole file
// 0xFFFFFFFF), since every byte of the file is under that rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot_image_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    const tovak::image::byte_span file(copy.get(), size);
    const tovak::image::check_report report = tovak::image::check_image(file);
    if (!report.readable) {
        if (report.error.empty() || !report.failures.empty()) {
            std::fprintf(stderr, "unreadable file without a reason, or with failures\n");
            std::abort();
        }
        return 0;
    }
    for (const auto& f : report.failures) {
        if (f.message.compare(0, f.rule.size() + 2, f.rule + ": ") != 0 || f.message.find('\n') != std::string::npos) {
            std::fprintf(stderr, "failure not one line under its rule: %s\n", f.message.c_str());
            std::abort();
        }
    }
    if (report.failures.empty() && tovak::image::crc32(file) != 0xFFFFFFFFu) {
        std::fprintf(stderr, "a file with a wrong checksum passed\n");
        std::abort();
    }
    if (report.failures.empty() == report.summary.empty()) {
        std::fprintf(stderr, "summary and failures disagree\n");
        std::abort();
    }
    return 0;
}
