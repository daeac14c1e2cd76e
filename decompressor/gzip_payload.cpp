// The kernel image's gzip container around zlib's raw inflate.
//
// zlib's inflate() ends every call whose flush is not Z_FINISH by saving the
// output it produced into its history window, which it allocates the first
// time (32 KiB for raw DEFLATE). The 32 KiB heap cannot hold that next to
// the inflate state, and the decompressor does not need it: the whole input
// and an unbounded output are offered at once, so the one productive call
// resolves every back-reference from the output area itself. The window is
// therefore switched off after inflateInit2 (wbits 0 as well, so that the
// lazily made window is a single byte).

#include "console.h"
#include "decompress_kernel.h"
#include "tovak/hw/phys_mem.h"

#include "zlib.h"
// zlib's private layout of the inflate state. inftrees.h declares zlib's
// internal table builder, whose linkage zutil.h would otherwise set.
#ifndef ZLIB_INTERNAL
#define ZLIB_INTERNAL
#endif
extern "C" {
#include "inftrees.h"
#include "inflate.h"
}

namespace {

constexpr uint64_t gzip_header_bytes = 10;
constexpr uint8_t gzip_id1 = 0x1F;
constexpr uint8_t gzip_id2 = 0x8B;
constexpr uint8_t gzip_deflate = 8;
constexpr uint8_t gzip_fname = 0x08;
constexpr int raw_deflate_window_bits = -15;
constexpr uint64_t largest_zlib_count = 0xFFFFFFFF;  // avail_in and avail_out are 32 bits

// What zlib's allocator hooks need: the inflate state was taken from the
// heap before inflateInit2, which then asks for it once.
struct inflate_memory {
    void* workspace;
    bool workspace_given;
};

voidpf heap_zalloc(voidpf opaque, uInt items, uInt size) {
    auto* mem = static_cast<inflate_memory*>(opaque);
    const uint64_t bytes = uint64_t(items) * size;
    if (!mem->workspace_given && bytes == sizeof(inflate_state)) {
        mem->workspace_given = true;
        return mem->workspace;
    }
    const uint64_t block = heap_alloc(bytes);
    return block == 0 ? Z_NULL : hw::phys_ptr<void>(block);
}

void heap_zfree(voidpf opaque, voidpf address) {
    // The workspace goes back to the heap with the stream record, below.
    if (address == static_cast<inflate_memory*>(opaque)->workspace) return;
    heap_free(0);
}

// A 64-bit count as one of zlib's 32-bit counts, saturated rather than
// wrapped: the output space is open-ended anyway, and input that cannot be
// offered is simply never reached (inflate would then run out and ask for
// more, which fails).
uInt zlib_count(uint64_t count) {
    return count > largest_zlib_count ? uInt(largest_zlib_count) : uInt(count);
}

} // namespace

extern "C" {

uint64_t inflated_size;

int64_t no_more_input(uint64_t, uint64_t) { return -1; }

int inflate_gzip_payload(uint64_t input, uint64_t input_length, uint64_t output) {
    const uint64_t stream_block = heap_alloc(sizeof(z_stream));
    if (stream_block == 0) fatal_error("Out of memory while allocating z_stream");
    auto* stream = hw::phys_ptr<z_stream>(stream_block);

    const uint64_t workspace_block = heap_alloc(sizeof(inflate_state));
    if (workspace_block == 0) fatal_error("Out of memory while allocating workspace");
    auto* workspace = hw::phys_ptr<inflate_state>(workspace_block);
    stream->state = reinterpret_cast<internal_state*>(workspace);

    if (input_length == 0) input_length = uint64_t(no_more_input(input, refill_buffer_size));
    const auto* in = hw::phys_ptr<const uint8_t>(input);
    if (int64_t(input_length) < int64_t(gzip_header_bytes) || in[0] != gzip_id1 || in[1] != gzip_id2 ||
        in[2] != gzip_deflate)
        fatal_error("Not a gzip file");

    const uint8_t* next = in + gzip_header_bytes;
    uint64_t left = input_length - gzip_header_bytes;
    if ((in[3] & gzip_fname) != 0) {
        uint8_t taken;
        do {
            if (left == 0) fatal_error("header error");
            taken = *next++;
            --left;
        } while (taken != 0);
    }
    stream->next_in = const_cast<Bytef*>(next);
    stream->avail_in = zlib_count(left);

    stream->next_out = hw::phys_ptr<Bytef>(output);
    stream->avail_out = zlib_count(~output);

    inflate_memory memory{workspace, false};
    stream->zalloc = heap_zalloc;
    stream->zfree = heap_zfree;
    stream->opaque = &memory;

    int result = inflateInit2(stream, raw_deflate_window_bits);
    workspace->wsize = 0;
    workspace->window = Z_NULL;
    workspace->wbits = 0;

    while (result == Z_OK) {
        if (stream->avail_in == 0) {
            const int64_t got = no_more_input(input, refill_buffer_size);
            if (got < 0) fatal_error("read error");
            stream->next_in = const_cast<Bytef*>(in);
            stream->avail_in = zlib_count(uint64_t(got));
        }
        result = inflate(stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK) fatal_error("uncompression error");
    }

    inflated_size = stream->total_out;
    inflateEnd(stream);
    heap_free(workspace_block);
    heap_free(stream_block);
    return result;
}

} // extern "C"
