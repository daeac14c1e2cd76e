/*
 * Runs copy_bytes, set_bytes and bytes_differ on small vectors. The write tests also check bytes
 * outside the target range, so an overrun shows, and counting() supplies distinct bytes, so data
 * taken from a wrong position shows too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "memory_routines.h"

namespace {

std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(CopyBytes, CopiesExactlyTheCountAndReturnsTheDestination) {
    // The counts fall below, on and between multiples of 8: 21, for instance, is two groups of
    // eight and five single bytes.
    for (uint64_t count : {0u, 1u, 7u, 8u, 13u, 16u, 21u}) {
        const auto source = counting(32);
        std::vector<uint8_t> dest(32, 0xEE);
        EXPECT_EQ(copy_bytes(dest.data() + 1, source.data(), count), dest.data() + 1);
        for (size_t i = 0; i < dest.size(); ++i) {
            const uint8_t want = (i >= 1 && i < 1 + count) ? source[i - 1] : 0xEE;
            ASSERT_EQ(dest[i], want) << "count " << count << " byte " << i;
        }
    }
}

TEST(CopyBytes, MovesDownOverAnOverlappingRange) {
    for (uint64_t shift : {1u, 2u, 8u, 9u}) {
        auto buffer = counting(64);
        const auto original = buffer;
        // The destination lies below the source, so a bytewise copy running from the end would
        // read bytes it had already overwritten.
        copy_bytes(buffer.data(), buffer.data() + shift, 64 - shift);
        for (size_t i = 0; i < 64 - shift; ++i) ASSERT_EQ(buffer[i], original[i + shift]) << shift;
        for (size_t i = 64 - shift; i < 64; ++i) ASSERT_EQ(buffer[i], original[i]) << shift;
    }
}

TEST(SetBytes, StoresTheLowByteCountTimes) {
    std::vector<uint8_t> buffer(16, 0x11);
    EXPECT_EQ(set_bytes(buffer.data() + 2, 0x1FF, 0), buffer.data() + 2);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0x11));
    // 0x1FF is cut to 0xFF, and five bytes from index 2 end at index 6.
    set_bytes(buffer.data() + 2, 0x1FF, 5);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], (i >= 2 && i < 7) ? 0xFF : 0x11) << i;
}

TEST(BytesDiffer, ReportsAnyDifferenceWithinTheCount) {
    const auto a = counting(24);
    auto b = a;
    EXPECT_EQ(bytes_differ(a.data(), b.data(), 24), 0);
    // Index 23 is the last byte a count of 24 covers.
    b[23] ^= 0x80;
    EXPECT_EQ(bytes_differ(a.data(), b.data(), 24), 1);
    EXPECT_EQ(bytes_differ(a.data(), b.data(), 23), 0); // the difference lies past the count
    b[0] = 0;
    EXPECT_EQ(bytes_differ(b.data(), a.data(), 1), 1);  // 1 whichever side is smaller
    EXPECT_EQ(bytes_differ(a.data(), b.data(), 1), 1);
}

} // namespace
