// Small helpers that the image tool's readers share: a read-only byte view,
// a bounds-checked little-endian read of a record at an offset, and the hex
// form every message uses for addresses and sizes.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace tovak::bytes {

using byte_span = std::span<const uint8_t>;

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

// The T at offset, or nothing when it does not lie wholly inside data.
template <typename T>
std::optional<T> read_at(byte_span data, uint64_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

} // namespace tovak::bytes
