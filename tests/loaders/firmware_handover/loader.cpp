// Hand-over loader for QEMU tests: an EFI application that starts the boot
// image the way an EFI hand-over loader does, built twice: x86-64 (PE32+,
// the 64-bit hand-over entry) and ia32 (PE32, the 32-bit hand-over entry).
// Started by OVMF as the removable-media boot program, it reads from its
// own boot volume:
//
//   \tovak\image    the boot image (required)
//   \tovak\initrd   the initial RAM disk (optional)
//   \tovak\cmdline  the kernel command line (optional; none without it)
//   \tovak\fault    optional, one word:
//                   "bad-signature"  passes a copy of the system table whose
//                                    signature is wrong;
//                   "no-room"        asks in the record for an init area
//                                    (init_area_size) that no memory can
//                                    hold, so that the stub cannot relocate
//                                    the image;
//                   "file-only"      gives the image only its file's bytes,
//                                    with a guard range right behind them
//                                    (the rest of init_area_size) filled
//                                    with the guard pattern and named on the
//                                    command line ("memory_guard=", which
//                                    the sample kernel checks);
//                   "above-4gib"     (x86-64) places the image above 4 GiB,
//                                    where entry32_address holds only the
//                                    low half of its address;
//                   "keep-segments"  sets no_segment_reload_flag in the
//                                    record (the 32-bit entry then reloads
//                                    no segment and skips its own CLI) and
//                                    calls with interrupts on;
//                   "no-low-pages"   claims every free page below 4 GiB
//                                    before the call, so that the 32-bit
//                                    hand-over can get none for its page
//                                    tables
//
// It fills a boot_params below 4 GiB (the image's boot header copied in, the
// command line, the initial RAM disk, entry32_address), places the
// protected-mode image at a 4 KiB-aligned address that is not the
// preferred one (so the stub must relocate it) and calls the 64-bit
// hand-over entry of its width with boot services running. What it did goes to QEMU's
// debug port as "loader: key=value" lines; a failure prints
// "loader: error=..." and ends QEMU with the test loader's error status.
#include <stddef.h>
#include <stdint.h>

#include "memory_guard.h"
#include "memory_routines.h"
#include "tovak/boot_params.h"
#include "uefi_defs.h"

namespace u = tovak::uefi;

extern "C" uintptr_t efi_entry(uintptr_t image_handle, uintptr_t system_table);

namespace {

// The placement: a 4 KiB multiple, not 2 MiB-aligned, above 16 MiB and
// away from the image's preferred address.
constexpr uint64_t placement = 0x5001000;
constexpr uint64_t allocate_max_address = 1;
constexpr uint64_t below_4gib = 0xFFFFFFFF;
constexpr uint64_t params_bytes = 0x4000;     // the record, then the command line
constexpr uint64_t command_line_offset = 0x1000;
constexpr uint16_t debug_port = 0xE9;
constexpr uint16_t debug_exit_port = 0xF4;
constexpr uint8_t exit_loader_error = 0x12;

// The firmware's calling convention is the compiler's default for the
// target (Microsoft x64, or cdecl on ia32); handles, pointers and UINTN are
// the native width, statuses too (the error bit is the top bit).
using status_t = uintptr_t;
constexpr bool is_64bit = sizeof(void*) == 8;
constexpr status_t success = 0;
using handle_protocol_fn = status_t (*)(uintptr_t handle, const u::guid* protocol, uintptr_t* interface);
using allocate_pages_fn = status_t (*)(uint32_t type, uint32_t memory_type, uintptr_t pages, uint64_t* address);
using get_memory_map_fn = status_t (*)(uintptr_t* map_size, void* map, uintptr_t* key, uintptr_t* descriptor_size,
                                       uint32_t* version);
using open_volume_fn = status_t (*)(uintptr_t file_system, uintptr_t* root);
using file_open_fn = status_t (*)(uintptr_t file, uintptr_t* opened, const char16_t* name, uint64_t mode,
                                  uint64_t attributes);
using file_close_fn = status_t (*)(uintptr_t file);
using file_read_fn = status_t (*)(uintptr_t file, uintptr_t* size, void* buffer);
using file_get_info_fn = status_t (*)(uintptr_t file, const u::guid* type, uintptr_t* size, void* buffer);
// The hand-over entries: RDI, RSI, RDX in 64-bit code; on the stack after a
// return address in 32-bit code, which a cdecl call gives.
#if defined(__x86_64__)
using handover_entry_fn = __attribute__((sysv_abi)) void (*)(uintptr_t image_handle, uintptr_t system_table,
                                                             uintptr_t params);
constexpr uint32_t handover_entry_offset = 0x200;
#else
using handover_entry_fn = __attribute__((cdecl)) void (*)(uintptr_t image_handle, uintptr_t system_table,
                                                          uintptr_t params);
constexpr uint32_t handover_entry_offset = 0;
#endif

uintptr_t boot_services;

void outb(uint16_t port, uint8_t v) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
void put_str(const char* s) {
    while (*s) outb(debug_port, uint8_t(*s++));
}
void put_hex(uint64_t v) {
    put_str("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) outb(debug_port, uint8_t("0123456789abcdef"[(v >> shift) & 0xF]));
}
void fact(const char* key, uint64_t v) {
    put_str("loader: ");
    put_str(key);
    put_str("=");
    put_hex(v);
    put_str("\n");
}
[[noreturn]] void fail(const char* why, uint64_t status) {
    put_str("loader: error=");
    put_str(why);
    put_str(" status=");
    put_hex(status);
    put_str("\n");
    outb(debug_exit_port, exit_loader_error);
    for (;;) asm volatile("hlt");
}

uintptr_t read_native(uintptr_t address) { return *reinterpret_cast<volatile uintptr_t*>(address); }
uint32_t at(u::member_offset m) { return is_64bit ? m.at64 : m.at32; }
template <class F>
F member(uintptr_t table, u::member_offset m) {
    return reinterpret_cast<F>(read_native(table + at(m)));
}
uint64_t read_tsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

uint64_t pages(uint64_t bytes) { return (bytes + u::page_size - 1) / u::page_size; }

uintptr_t allocate_below_4gib(uint64_t bytes) {
    uint64_t address = below_4gib;
    const status_t status = member<allocate_pages_fn>(boot_services, u::boot_allocate_pages)(
        allocate_max_address, u::EfiLoaderData, uintptr_t(pages(bytes)), &address);
    if (status != success) fail("allocation", status);
    return uintptr_t(address);
}

// Reads a whole file into pages below 4 GiB; false when it does not exist.
bool read_file(uintptr_t root, const char16_t* name, uintptr_t* address, uintptr_t* size) {
    uintptr_t file = 0;
    if (member<file_open_fn>(root, u::file_open)(root, &file, name, u::EFI_FILE_MODE_READ, 0) != success)
        return false;
    alignas(8) uint8_t info[512];
    uintptr_t info_size = sizeof info;
    status_t status = member<file_get_info_fn>(file, u::file_get_info)(file, &u::EFI_FILE_INFO_ID, &info_size, info);
    if (status != success) fail("file info", status);
    uint64_t bytes = 0;
    copy_bytes(&bytes, info + u::file_info_file_size, sizeof bytes);
    if (bytes >= 0x40000000) fail("file too large", uintptr_t(bytes));
    *address = allocate_below_4gib(bytes + 1);
    *size = uintptr_t(bytes);
    status = member<file_read_fn>(file, u::file_read)(file, size, reinterpret_cast<void*>(*address));
    if (status != success || *size != bytes) fail("file read", status);
    reinterpret_cast<uint8_t*>(*address)[bytes] = 0;
    member<file_close_fn>(file, u::file_close)(file);
    return true;
}

template <class T>
T load(uintptr_t address) {
    T v;
    copy_bytes(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}

// The fault word, from the start of \tovak\fault up to its first space
// or line end.
enum class fault { none, bad_signature, no_room, file_only, above_4gib, keep_segments, no_low_pages };

bool word_is(uintptr_t text, uintptr_t size, const char* word) {
    uintptr_t n = 0;
    while (n < size && reinterpret_cast<const char*>(text)[n] > ' ') ++n;
    uintptr_t i = 0;
    for (; word[i] != 0; ++i)
        if (i >= n || reinterpret_cast<const char*>(text)[i] != word[i]) return false;
    return i == n;
}

fault read_fault(uintptr_t text, uintptr_t size) {
    if (word_is(text, size, "bad-signature")) return fault::bad_signature;
    if (word_is(text, size, "no-room")) return fault::no_room;
    if (word_is(text, size, "file-only")) return fault::file_only;
    if (word_is(text, size, "above-4gib") && is_64bit) return fault::above_4gib;
    if (word_is(text, size, "keep-segments")) return fault::keep_segments;
    if (word_is(text, size, "no-low-pages")) return fault::no_low_pages;
    fail("unknown fault", size);
}

// The start of free memory above 4 GiB with room for `count` pages, from
// the firmware's memory map (the firmware itself hands out low memory
// first).
uint64_t free_memory_above_4gib(uint64_t count) {
    static uint8_t map[0x8000];
    uintptr_t map_size = sizeof map, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    const status_t status = member<get_memory_map_fn>(boot_services, u::boot_get_memory_map)(
        &map_size, map, &key, &descriptor_size, &version);
    if (status != success || descriptor_size < 40) fail("memory map", status);
    for (uintptr_t at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
        const uint32_t type = load<uint32_t>(uintptr_t(map) + at);
        const uint64_t start = load<uint64_t>(uintptr_t(map) + at + 8);
        const uint64_t page_count = load<uint64_t>(uintptr_t(map) + at + 24);
        if (type == u::EfiConventionalMemory && start >= (uint64_t(1) << 32) && page_count >= count)
            return start;
    }
    fail("no memory above 4 GiB", map_size);
}

// Claims free pages below 4 GiB, largest pieces first, until not even one
// page is left there; returns how many it claimed.
uint64_t claim_every_low_page() {
    uint64_t claimed = 0;
    for (uint64_t chunk = 0x40000; chunk != 0; chunk /= 2) {
        for (;;) {
            uint64_t address = below_4gib;
            if (member<allocate_pages_fn>(boot_services, u::boot_allocate_pages)(
                    allocate_max_address, u::EfiLoaderData, uintptr_t(chunk), &address) != success)
                break;
            claimed += chunk;
        }
    }
    return claimed;
}


// A boot_header field as the image file holds it (the header sits at the
// same offset in the file as in boot_params).
#define IMAGE_HEADER_FIELD(image, field) \
    load<decltype(tovak::boot_header::field)>((image) + tovak::boot_header_offset + offsetof(tovak::boot_header, field))

} // namespace

uintptr_t efi_entry(uintptr_t image_handle, uintptr_t system_table) {
    boot_services = read_native(system_table + at(u::system_table_boot_services));
    const auto handle_protocol = member<handle_protocol_fn>(boot_services, u::boot_handle_protocol);

    uintptr_t loaded_image = 0, file_system = 0, root = 0;
    status_t status = handle_protocol(image_handle, &u::EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    if (status != success) fail("loaded image protocol", status);
    const uintptr_t device = read_native(loaded_image + at(u::loaded_image_device_handle));
    status = handle_protocol(device, &u::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != success) fail("file system protocol", status);
    status = member<open_volume_fn>(file_system, u::file_system_open_volume)(file_system, &root);
    if (status != success) fail("open volume", status);

    uintptr_t image = 0, image_size = 0;
    if (!read_file(root, u"\\tovak\\image", &image, &image_size)) fail("no \\tovak\\image", 0);
    if (image_size < 0x1000 || IMAGE_HEADER_FIELD(image, header_magic) != tovak::header_magic_hdrs)
        fail("not a boot image", image_size);
    const uint8_t setup_sectors = IMAGE_HEADER_FIELD(image, setup_sector_count);
    const uintptr_t pm_offset = uintptr_t(setup_sectors ? setup_sectors : 4) * 512 + 512;
    const uint32_t init_area_size = IMAGE_HEADER_FIELD(image, init_area_size);
    const uint64_t preferred = IMAGE_HEADER_FIELD(image, preferred_address);
    const uint16_t flags = IMAGE_HEADER_FIELD(image, extended_load_flags);
    const uint32_t handover_offset = IMAGE_HEADER_FIELD(image, firmware_handover_offset);
    if (!(flags & (is_64bit ? tovak::handover64_flag : tovak::handover32_flag))) fail("no hand-over entry", flags);
    if (pm_offset >= image_size || init_area_size < image_size - pm_offset) fail("image sizes", init_area_size);

    uintptr_t file = 0, size = 0;
    const fault kind = read_file(root, u"\\tovak\\fault", &file, &size) ? read_fault(file, size) : fault::none;

    // The protected-mode image at the placement, in an allocation of
    // init_area_size bytes. With "file-only" the image is given only its
    // file's bytes: the rest of the allocation is the guard range.
    const uint64_t file_bytes = image_size - pm_offset;
    uint64_t placed = placement;
    if (kind == fault::above_4gib) placed = free_memory_above_4gib(pages(init_area_size) + 1) + u::page_size;
    {
        status = member<allocate_pages_fn>(boot_services, u::boot_allocate_pages)(
            u::AllocateAddress, u::EfiLoaderData, uintptr_t(pages(init_area_size)), &placed);
        if (status != success) fail("placement", status);
    }
    const uint64_t place = placed;
    copy_bytes(reinterpret_cast<void*>(uintptr_t(place)), reinterpret_cast<const void*>(image + pm_offset),
           uintptr_t(file_bytes));
    const uint64_t guard = place + file_bytes;
    const uint64_t guard_bytes = pages(init_area_size) * u::page_size - file_bytes;
    if (kind == fault::file_only) {
        auto* g = reinterpret_cast<volatile uint8_t*>(uintptr_t(guard));
        for (uint64_t i = 0; i < guard_bytes; ++i) g[i] = tovak_guard::pattern_byte(i);
        fact("guard", guard);
        fact("guard_bytes", guard_bytes);
    }

    // The record: zero, the boot header from the image, the loader fields.
    const uintptr_t params = allocate_below_4gib(params_bytes);
    set_bytes(reinterpret_cast<void*>(params), 0, params_bytes);
    auto* bp = reinterpret_cast<tovak::boot_params*>(params);
    copy_bytes(&bp->boot_header, reinterpret_cast<const void*>(image + tovak::boot_header_offset),
           sizeof(tovak::boot_header));
    bp->boot_header.loader_id = 0xFF;
    bp->boot_header.load_flags |= 0x01;   // loaded high
    bp->boot_header.entry32_address = uint32_t(place);

    // The command line: the file's, then the guard's option.
    char* line = reinterpret_cast<char*>(params + command_line_offset);
    uintptr_t n = 0;
    if (read_file(root, u"\\tovak\\cmdline", &file, &size)) {
        n = size;
        while (n > 0 && (load<uint8_t>(file + n - 1) == '\n' || load<uint8_t>(file + n - 1) == '\r')) --n;
        if (n >= params_bytes - command_line_offset - 64) fail("command line too long", n);
        copy_bytes(line, reinterpret_cast<const void*>(file), n);
    }
    if (kind == fault::file_only) {
        auto append = [&](const char* text) {
            while (*text) line[n++] = *text++;
        };
        auto append_hex = [&](uint64_t v) {
            append("0x");
            int shift = 60;
            while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
            for (; shift >= 0; shift -= 4) line[n++] = "0123456789abcdef"[(v >> shift) & 0xF];
        };
        if (n != 0) append(" ");
        append(tovak_guard::option);
        append_hex(guard);
        append(",");
        append_hex(guard_bytes);
    }
    if (n != 0) {
        bp->boot_header.command_line_address = uint32_t(params + command_line_offset);
        fact("cmdline_at", params + command_line_offset);
    }
    if (read_file(root, u"\\tovak\\initrd", &file, &size)) {
        bp->boot_header.initrd_address = uint32_t(file);
        bp->boot_header.initrd_size = uint32_t(size);
        fact("initrd_at", file);
        fact("initrd_size", size);
        // FNV-1a, as the sample kernel sums the initial RAM disk it finds.
        uint32_t sum = 0x811C9DC5u;
        for (uintptr_t i = 0; i < size; ++i) sum = (sum ^ load<uint8_t>(file + i)) * 0x01000193u;
        fact("initrd_sum", sum);
    }

    uintptr_t table = system_table;
    if (kind == fault::bad_signature) {
        table = allocate_below_4gib(0x1000);
        copy_bytes(reinterpret_cast<void*>(table), reinterpret_cast<const void*>(system_table), 0x78);
        auto* signature = reinterpret_cast<volatile uint8_t*>(table);
        *signature = uint8_t(*signature ^ 0x20);   // "ibi SYST"
        fact("bad_system_table", table);
    } else if (kind == fault::no_room) {
        bp->boot_header.init_area_size = 0xFFF00000;
        fact("init_area_request", bp->boot_header.init_area_size);
    } else if (kind == fault::keep_segments) {
        bp->boot_header.load_flags |= tovak::no_segment_reload_flag;
        fact("load_flags", bp->boot_header.load_flags);
    }

    fact("place", place);
    fact("params", params);
    fact("preferred", preferred);
    fact("init_area_size", init_area_size);
    const uintptr_t entry = uintptr_t(place + handover_offset + handover_entry_offset);
    if (kind == fault::no_low_pages) fact("claimed_low_pages", claim_every_low_page());
    put_str("loader: jump entry=");
    put_hex(entry);
    put_str(" tsc=");
    put_hex(read_tsc());
    put_str("\n");
    // The firmware runs its applications with interrupts on; the entry must
    // not rely on them being off.
    // With no_segment_reload_flag the loader vouches for its segments: flat
    // data at 0x18, as the protocol's own table has it (OVMF ia32 runs on
    // 0x08 for data, which the image's tables do not hold).
    if (kind == fault::keep_segments) {
#if !defined(__x86_64__)
        asm volatile("movl $0x18, %%eax\n\tmovl %%eax, %%ds\n\tmovl %%eax, %%es\n\tmovl %%eax, %%ss"
                     ::: "eax", "memory");
#endif
        asm volatile("sti");
    }
    reinterpret_cast<handover_entry_fn>(entry)(image_handle, table, params);
    fail("the hand-over entry returned", 0);
}
