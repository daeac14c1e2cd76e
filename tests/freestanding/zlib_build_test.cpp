// The host build of zlib (the same sources and defines as the image's):
// the build options took effect, and inflate with our zmemcpy restores
// what the system zlib's deflate compressed, in the ways inflate copies
// bytes: stored blocks, the history window filled across many small
// output buffers, and the adler32 check of zlib-wrapped streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zlib.h"

namespace {

voidpf test_alloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void test_free(voidpf, voidpf p) { std::free(p); }

z_stream stream_with_allocator() {
    z_stream s{};
    s.zalloc = test_alloc;
    s.zfree = test_free;
    return s;
}

// Text-like data with repeats both near and farther back than the 32 KiB
// window, so that the stream holds long and short back-references.
std::vector<uint8_t> sample_data(size_t size) {
    std::vector<uint8_t> data;
    uint32_t x = 12345;
    while (data.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 5 && data.size() > 40000) {
            size_t back = 1 + (x >> 8) % 40000, len = 3 + (x >> 4) % 200;
            for (size_t i = 0; i < len && data.size() < size; ++i)
                data.push_back(data[data.size() - back]);
        } else {
            data.push_back(static_cast<uint8_t>('a' + (x >> 16) % 26));
        }
    }
    return data;
}

std::vector<uint8_t> deflate_with_system_zlib(const std::vector<uint8_t>& in, int level,
                                              int window_bits) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct inflate_result {
    int status;
    std::vector<uint8_t> output;
    std::string message;
};

// Inflates with at most `chunk` bytes of output space per call.
inflate_result inflate_in_chunks(const std::vector<uint8_t>& in, int window_bits, size_t chunk,
                                 size_t expected_size) {
    z_stream s = stream_with_allocator();
    inflate_result r{inflateInit2(&s, window_bits), {}, {}};
    if (r.status != Z_OK) return r;
    r.output.resize(expected_size + 16);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = r.output.data();
    do {
        size_t room = r.output.size() - s.total_out;
        s.avail_out = static_cast<uInt>(room < chunk ? room : chunk);
        r.status = inflate(&s, Z_NO_FLUSH);
    } while (r.status == Z_OK && s.avail_out == 0);
    if (s.msg) r.message = s.msg;
    r.output.resize(s.total_out);
    inflateEnd(&s);
    return r;
}

TEST(ZlibBuild, BuildOptionsTakeEffect) {
    // Z_SOLO: no built-in allocator, so a stream without one is refused.
    z_stream no_allocator{};
    EXPECT_EQ(inflateInit2(&no_allocator, -15), Z_STREAM_ERROR);

    // NO_GZIP: the gzip wrapper (window bits 16 + 15) and automatic
    // detection (32 + 15) are unknown; raw and zlib-wrapped streams work.
    struct {
        int window_bits;
        int expected;
    } cases[] = {{-15, Z_OK}, {15, Z_OK}, {8, Z_OK}, {31, Z_STREAM_ERROR}, {47, Z_STREAM_ERROR}};
    for (const auto& c : cases) {
        z_stream s = stream_with_allocator();
        EXPECT_EQ(inflateInit2(&s, c.window_bits), c.expected) << "window bits " << c.window_bits;
        if (c.expected == Z_OK) inflateEnd(&s);
    }
}

TEST(ZlibBuild, InflatesWhatDeflateMade) {
    const auto data = sample_data(300000);
    struct {
        int level;       // 0: stored blocks only, copied by zmemcpy
        int window_bits; // -15: raw, as the image uses; 15: zlib-wrapped
        size_t chunk;    // output space per call: small ones wrap the window
    } cases[] = {
        {0, -15, SIZE_MAX}, {0, -15, 1000}, {9, -15, SIZE_MAX}, {9, -15, 1},
        {9, -15, 777},      {6, 15, 4096},  {1, 15, 65536},
    };
    for (const auto& c : cases) {
        const auto packed = deflate_with_system_zlib(data, c.level, c.window_bits);
        const auto r = inflate_in_chunks(packed, c.window_bits, c.chunk, data.size());
        EXPECT_EQ(r.status, Z_STREAM_END) << "level " << c.level << " window bits "
                                          << c.window_bits << " chunk " << c.chunk << ": "
                                          << r.message;
        EXPECT_TRUE(r.output == data) << "level " << c.level << " window bits " << c.window_bits
                                      << " chunk " << c.chunk;
    }
}

TEST(ZlibBuild, ZlibWrapperCheckCatchesDamage) {
    const auto data = sample_data(5000);
    auto packed = deflate_with_system_zlib(data, 6, 15);
    packed.back() ^= 0x01; // the adler32 trailer's last byte
    const auto r = inflate_in_chunks(packed, 15, SIZE_MAX, data.size());
    EXPECT_EQ(r.status, Z_DATA_ERROR);
    EXPECT_EQ(r.message, "incorrect data check");
    EXPECT_TRUE(r.output == data); // the data itself was sound
}

} // namespace
