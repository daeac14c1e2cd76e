// Throughput of the kernel extraction against zlib's own inflate and a
// plain copy, on a kernel-shaped ELF of about 20 MiB whose segments hold
// real x86-64 code (the .text of the largest of a few big binaries on this
// machine), gzipped at level 9.
//
//   decompress_kernel  the host build, on the fake machine, inflating in
//                      place (the member lies inside the output area) and
//                      moving the segments down
//   zlib inflate       the same zlib build, ordinary use: a malloc'ed
//                      state with its 32 KiB window, into a separate buffer
//   memcpy             the inflated size, once
//
// The segment moves alone (place_elf_segments on an inflated image) are
// timed too: they are the work that decompress_kernel does beyond inflate.
//
// Each figure is the best of several runs, in MB/s of inflated output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using fixture::bytes;

constexpr int runs = 7;

// The bytes of the ".text" section of an ELF64 file, or nothing.
bytes text_section(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    const bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.size() < 64 || std::memcmp(file.data(), "\x7F" "ELF\x02\x01", 6) != 0) return {};
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, &file[at], 2); return v; };
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &file[at], 4); return v; };
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, &file[at], 8); return v; };
    const uint64_t shoff = u64(0x28);
    const uint16_t shentsize = u16(0x3A), shnum = u16(0x3C), shstrndx = u16(0x3E);
    if (shentsize != 64 || shstrndx >= shnum || shoff + uint64_t(shnum) * 64 > file.size()) return {};
    const uint64_t names = u64(shoff + uint64_t(shstrndx) * 64 + 0x18);
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t(i) * 64;
        const uint64_t name = names + u32(sh);
        const uint64_t offset = u64(sh + 0x18), size = u64(sh + 0x20);
        if (name + 6 <= file.size() && std::memcmp(&file[name], ".text", 6) == 0 && offset + size <= file.size())
            return bytes(file.begin() + long(offset), file.begin() + long(offset + size));
    }
    return {};
}

// One timed thing: prepare (untimed), run (timed), check (untimed).
struct contender {
    std::function<void()> prepare, run, check;
    double best = 1e30;
    void time_once() {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        check();
    }
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "inflate_bench: %s\n", why.c_str());
    std::exit(1);
}

} // namespace

int main() {
    const char* candidates[] = {
        "/usr/lib/llvm-14/lib/libLLVM-14.so.1",
        "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
        "/usr/bin/qemu-system-x86_64",
        "/usr/bin/clang-14",
        "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    };
    bytes code;
    std::string source;
    for (const char* c : candidates) {
        bytes t = text_section(c);
        if (t.size() > code.size()) {
            code = std::move(t);
            source = c;
        }
    }
    if (code.size() < (1u << 20))
        fail("no large x86-64 binary with a .text section found (tried libLLVM, qemu-system-x86_64, clang, "
             "libstdc++)");

    // Kernel-shaped: 2 MiB of headers and padding, then text, read-only
    // data and data segments linked from 16 MiB up, about 20 MiB in all.
    auto slice = [&](size_t from, size_t n) {
        bytes out;
        while (out.size() < n) {
            const size_t at = (from + out.size()) % code.size();
            const size_t take = std::min(n - out.size(), code.size() - at);
            out.insert(out.end(), code.begin() + long(at), code.begin() + long(at + take));
        }
        return out;
    };
    const size_t text_bytes = 14u << 20, rodata_bytes = 2u << 20, data_bytes = 2u << 20;
    const std::vector<fixture::segment> segments = {
        {fixture::pt_load, 0x200000, 0x1000000, slice(0, text_bytes)},
        {fixture::pt_load, 0x200000 + text_bytes, 0x1000000 + text_bytes, slice(text_bytes, rodata_bytes)},
        {fixture::pt_load, 0x200000 + text_bytes + rodata_bytes, 0x1000000 + text_bytes + rodata_bytes,
         slice(text_bytes + rodata_bytes, data_bytes), data_bytes + (1u << 20)},
        {fixture::pt_note, 0x1000, 0x1000000 + 0x1000, bytes(0x40, 0)},
    };
    const bytes image = fixture::elf_image(segments, 0x1000000);
    fixture::member_options options;
    options.level = 9;
    const bytes member = fixture::gzip_member(image, options);
    const uint64_t offset = fixture::in_place_offset(member);
    std::printf("input: .text of %s (%.1f MiB), kernel image %.1f MiB, gzip -9 member %.1f MiB, "
                "inflated in place %.1f MiB above the output\n",
                source.c_str(), code.size() / 1048576.0, image.size() / 1048576.0, member.size() / 1048576.0,
                offset / 1048576.0);

    bytes expected = image;
    for (const auto& s : segments)
        if (s.type == fixture::pt_load)
            std::copy(s.data.begin(), s.data.end(), expected.begin() + long(s.paddr - 0x1000000));

    fixture::boot_rig rig;
    const size_t data_at = fixture::deflate_data_offset(member);
    bytes zlib_out(image.size() + 64, 0);
    bytes copy_to(image.size(), 0);

    contender contenders[] = {
        // decompress_kernel, in place on the fake machine.
        {[&] {
             fixture::clear_zero_area();
             rig.uart.transmitted.clear();
             rig.record->screen_info.cursor_column = rig.record->screen_info.cursor_row = 0;
             rig.place(member, image.size(), offset);
         },
         [&] {
             if (rig.boot(member.size()) != fixture::default_output_phys) fail("decompress_kernel: wrong result");
         },
         [&] {
             if (std::memcmp(rig.area.data(), expected.data(), expected.size()) != 0)
                 fail("decompress_kernel: the placed image is wrong");
         }},
        // The part of decompress_kernel that inflate does not do: moving
        // the segments of the inflated image down into place.
        {[&] {
             std::copy(image.begin(), image.end(), rig.area.begin());
             fixture::clear_zero_area();
             heap_start = rig.heap_phys;
             heap_limit = rig.heap_phys + decompressor_heap_size;
             // What inflation and the moved image's start leave for the
             // placement checks.
             inflated_size = image.size();
             output_area_size = moved_code_offset = rig.area.size();
         },
         [&] { place_elf_segments(rig.output_phys); },
         [&] {
             if (std::memcmp(rig.area.data(), expected.data(), expected.size()) != 0)
                 fail("place_elf_segments: the placed image is wrong");
         }},
        // zlib's ordinary inflate of the same member into a separate buffer.
        {[&] { std::memset(zlib_out.data(), 0, zlib_out.size()); },
         [&] {
             z_stream s{};
             s.zalloc = [](voidpf, uInt n, uInt size) -> voidpf { return std::malloc(size_t(n) * size); };
             s.zfree = [](voidpf, voidpf p) { std::free(p); };
             if (inflateInit2(&s, -15) != Z_OK) fail("inflateInit2");
             s.next_in = const_cast<Bytef*>(member.data() + data_at);
             s.avail_in = uInt(member.size() - data_at);
             s.next_out = zlib_out.data();
             s.avail_out = uInt(zlib_out.size());
             if (inflate(&s, Z_NO_FLUSH) != Z_STREAM_END) fail("zlib inflate");
             inflateEnd(&s);
         },
         [&] {
             if (std::memcmp(zlib_out.data(), image.data(), image.size()) != 0) fail("zlib inflate: wrong output");
         }},
        // A plain copy of the inflated size.
        {[] {}, [&] { std::memcpy(copy_to.data(), image.data(), image.size()); },
         [&] {
             if (std::memcmp(copy_to.data(), image.data(), image.size()) != 0) fail("memcpy: wrong output");
         }},
    };
    // Rounds of one run each, so that a slow spell of the machine hits all
    // of them alike.
    for (int round = 0; round < runs; ++round)
        for (auto& c : contenders) c.time_once();
    const double kernel_s = contenders[0].best, place_s = contenders[1].best;
    const double zlib_s = contenders[2].best, copy_s = contenders[3].best;

    const double mb = image.size() / 1e6;
    std::printf("decompress_kernel  %8.1f MB/s  (%.2f ms, best of %d)\n", mb / kernel_s, kernel_s * 1e3, runs);
    std::printf("  of it, segment moves %.2f ms\n", place_s * 1e3);
    std::printf("zlib inflate       %8.1f MB/s  (%.2f ms)\n", mb / zlib_s, zlib_s * 1e3);
    std::printf("memcpy             %8.1f MB/s  (%.2f ms)\n", mb / copy_s, copy_s * 1e3);
    std::printf("decompress_kernel / zlib inflate: %.3f\n", zlib_s / kernel_s);
    std::printf("decompress_kernel / memcpy:       %.4f\n", copy_s / kernel_s);
    return 0;
}
