// Sample kernel: reports the state in which the boot image entered it and
// what it finds in boot_params, one "tovak-kernel: key=value" line per
// field, on COM1 and on QEMU's debug port, then ends QEMU through its
// debug-exit device with a pass or fail status from its own checks.
//
// The report's order is fixed; new fields go at the end of their group so
// that readers keyed by name keep working.
//
// On the firmware paths (firmware_info names the firmware) it also checks
// what the EFI stub handed over: the address ranges against the firmware's
// final memory map, the frame buffer in screen_info, the setup_data chain
// and where the stub put the record, the command line and the initial RAM
// disk; a fault there fails its self check.
#include <stddef.h>
#include <stdint.h>

#include "tovak/boot_params.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/phys_mem.h"
#include "tovak/hw/port_io.h"

#include "memory_guard.h"
#include "report_output.h"

#pragma GCC visibility push(hidden)

extern "C" {
// Written by entry.S before anything else runs.
extern uint64_t entry_rip, entry_rsi, entry_rsp, entry_rflags, entry_tsc;
extern uint64_t entry_cr0, entry_cr3, entry_cr4, entry_efer;
extern uint16_t entry_cs, entry_ds, entry_es, entry_ss, entry_fs, entry_gs;
// The first and the past-the-end byte of the placed kernel (linker script).
extern const char kernel_entry[], kernel_image_end[];
[[noreturn]] void kernel_main();
}

namespace {

// ------------------------------------------------------------ data segment
// The first bytes of the data segment. A placement that puts the segment
// anywhere but output + (p_paddr - 16 MiB) leaves other bytes here.
struct data_pattern_block {
    uint8_t bytes[256];
};
constexpr data_pattern_block make_data_pattern() {
    data_pattern_block p{};
    const char magic[] = "tovak data seg";
    for (size_t i = 0; i < sizeof(magic); ++i) p.bytes[i] = uint8_t(magic[i]);
    for (size_t i = sizeof(magic); i < sizeof(p.bytes); ++i)
        p.bytes[i] = uint8_t((i * 13 + 7) ^ (i >> 3));
    return p;
}
__attribute__((section(".data.pattern"), used)) data_pattern_block data_pattern =
    make_data_pattern();

bool data_pattern_intact() {
    constexpr data_pattern_block expected = make_data_pattern();
    auto* seen = reinterpret_cast<volatile uint8_t*>(data_pattern.bytes);
    for (size_t i = 0; i < sizeof(expected.bytes); ++i)
        if (seen[i] != expected.bytes[i]) return false;
    return true;
}

// ----------------------------------------------------------------- output
constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t debug_port = 0xE9;
constexpr uint16_t debug_exit_port = 0xF4;
constexpr uint8_t exit_pass = 0x10;   // QEMU exits with 0x21
constexpr uint8_t exit_fail = 0x11;   // QEMU exits with 0x23

void serial_init() {
    hw::outb(com1 + 1, 0x00);   // no interrupts
    hw::outb(com1 + 3, 0x80);   // divisor latch
    hw::outb(com1 + 0, 0x01);   // 115200 baud
    hw::outb(com1 + 1, 0x00);
    hw::outb(com1 + 3, 0x03);   // 8N1
    hw::outb(com1 + 2, 0xC7);   // FIFOs on and cleared
    hw::outb(com1 + 4, 0x03);   // DTR, RTS
}

void put_char(char c) {
    for (int spin = 0; spin < 100000 && !(hw::inb(com1 + 5) & 0x20); ++spin) hw::cpu_relax();
    hw::outb(com1, uint8_t(c));
    hw::outb(debug_port, uint8_t(c));
}

constexpr char report_prefix[] = "tovak-kernel: ";
using report = tovak_report::report_output<put_char, report_prefix>;
constexpr auto put_str = report::put_str;
constexpr auto put_hex = report::put_hex;
constexpr auto put_dec = report::put_dec;
constexpr auto begin_field = report::begin_field;
constexpr auto field_hex = report::field_hex;
constexpr auto field_text = report::field_text;

// A field with an index: "key.N=".
void begin_indexed(const char* key, uint64_t index) {
    put_str(report_prefix);
    put_str(key);
    put_char('.');
    put_dec(index);
    put_char('=');
}

// ------------------------------------------------------------- page tables
// The boot image and the test loader map physical memory onto itself, so
// a table address read from an entry is also where the table is seen.
constexpr uint64_t pte_present = 0x1;
constexpr uint64_t pte_large = 0x80;
constexpr uint64_t pte_address = 0x000FFFFFFFFFF000ull;

struct translation {
    bool mapped;
    uint64_t page_size;   // 4 KiB, 2 MiB or 1 GiB
    uint64_t entry;       // the leaf entry
    uint64_t physical;    // where the address lands
};

translation translate(uint64_t cr3, uint64_t va) {
    translation t{false, 0, 0, 0};
    uint64_t table = cr3 & pte_address;
    for (int level = 3; level >= 0; --level) {
        const unsigned shift = 12 + 9 * unsigned(level);
        const uint64_t e = hw::phys_ptr<volatile uint64_t>(table)[(va >> shift) & 511];
        if (!(e & pte_present)) return t;
        if (level == 0 || ((level == 1 || level == 2) && (e & pte_large))) {
            const uint64_t size = uint64_t(1) << shift;
            t.mapped = true;
            t.page_size = size;
            t.entry = e;
            // Large-page entries keep flag bits (PAT) under the address.
            const uint64_t base = level == 0 ? (e & pte_address) : (e & pte_address & ~(size - 1));
            t.physical = base | (va & (size - 1));
            return t;
        }
        table = e & pte_address;
    }
    return t;
}

const char* page_size_name(uint64_t size) {
    switch (size) {
    case 0x1000: return "4k";
    case 0x200000: return "2m";
    case 0x40000000: return "1g";
    default: return "unmapped";
    }
}

bool range_mapped(uint64_t cr3, uint64_t first, uint64_t bytes) {
    if (bytes == 0) return true;
    const uint64_t last = first + bytes - 1;
    if (last < first) return false;
    for (uint64_t page = first & ~uint64_t(0xFFF);; page += 0x1000) {
        if (!translate(cr3, page).mapped) return false;
        if (page >= (last & ~uint64_t(0xFFF))) return true;
    }
}

// First 2 MiB boundary from 0 whose address the tables do not map onto
// itself (checked at the boundary; at most 64 GiB). Also the page sizes met.
uint64_t identity_end(uint64_t cr3, unsigned* sizes_seen) {
    constexpr uint64_t cap = uint64_t(64) << 30;
    uint64_t a = 0;
    for (; a < cap; a += 0x200000) {
        const translation t = translate(cr3, a);
        if (!t.mapped || t.physical != a) break;
        *sizes_seen |= t.page_size == 0x1000 ? 1u : t.page_size == 0x200000 ? 2u : 4u;
    }
    return a;
}

// ------------------------------------------------------------- boot_params
// Names are held inline: the kernel runs away from its link address, so its
// data holds no pointers.
struct record_field {
    char name[28];
    uint16_t offset;
    uint8_t width;
};

// Fields printed as hex, in report order.
constexpr record_field header_fields[] = {
    {"header_magic", 0x202, 4},
    {"protocol_version", 0x206, 2},
    {"loader_id", 0x210, 1},
    {"load_flags", 0x211, 1},
    {"clear_marker", 0x1EF, 1},
    {"heap_end_offset", 0x224, 2},
    {"video_mode_request", 0x1FA, 2},
    {"entry32_address", 0x214, 4},
    {"initrd_address", 0x218, 4},
    {"initrd_size", 0x21C, 4},
    {"initrd_address_high", 0x0C0, 4},
    {"initrd_size_high", 0x0C4, 4},
    {"load_alignment", 0x230, 4},
    {"relocatable", 0x234, 1},
    {"extended_load_flags", 0x236, 2},
    {"setup_data", 0x250, 8},
    {"preferred_address", 0x258, 8},
    {"init_area_size", 0x260, 4},
    {"realmode_hook", 0x208, 4},
    {"command_line_address", 0x228, 4},
    {"command_line_address_high", 0x0C8, 4},
};

constexpr record_field machine_fields[] = {
    {"cursor_column", 0x000, 1},
    {"cursor_row", 0x001, 1},
    {"extended_memory_kib", 0x002, 2},
    {"video_page", 0x004, 2},
    {"video_mode", 0x006, 1},
    {"text_columns", 0x007, 1},
    {"screen_flags", 0x008, 1},
    {"text_rows", 0x00E, 1},
    {"display_kind", 0x00F, 1},
    {"font_height", 0x010, 2},
    {"fb_width", 0x012, 2},
    {"fb_height", 0x014, 2},
    {"fb_base", 0x018, 4},
    {"e801_memory_kib", 0x1E0, 4},
    {"keyboard_flags", 0x1EB, 1},
    {"firmware_signature", 0x1C0, 4},
    {"address_range_count", 0x1E8, 1},
};

uint64_t read_field(const uint8_t* record, const record_field& f) {
    uint64_t v = 0;
    for (unsigned i = 0; i < f.width; ++i) v |= uint64_t(record[f.offset + i]) << (8 * i);
    return v;
}

// The filler that the test loader writes into the stale ranges; it skips
// the bytes it sets itself (command_line_address_high, clear_marker).
bool junk_skipped(unsigned offset) {
    return (offset >= 0x0C8 && offset < 0x0CC) || offset == 0x1EF;
}
uint8_t junk_byte(unsigned offset) {
    return uint8_t(offset * 37 + 0x5B) | 0x01;
}

// 'z': all zero, 'j': the loader's filler intact, 'x': anything else.
char stale_range_state(const uint8_t* record, const tovak::stale_range& r) {
    bool zero = true, junk = true;
    for (unsigned o = r.first; o < unsigned(r.first) + r.bytes; ++o) {
        if (record[o] != 0) zero = false;
        if (!junk_skipped(o) && record[o] != junk_byte(o)) junk = false;
    }
    return zero ? 'z' : junk ? 'j' : 'x';
}

// FNV-1a over a byte range: lets a test compare a span with what the loader
// wrote without printing it.
uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

// A byte string as quoted hex digits, two per byte: key="0a1b...".
void field_bytes(const char* key, const uint8_t* p, size_t n) {
    begin_field(key);
    put_char('"');
    for (size_t i = 0; i < n; ++i) {
        put_char("0123456789abcdef"[p[i] >> 4]);
        put_char("0123456789abcdef"[p[i] & 0xF]);
    }
    put_str("\"\n");
}

// Larger initial RAM disks are not summed (the walk costs emulated time).
constexpr uint64_t initrd_sum_limit = uint64_t(64) << 20;

void report_command_line(uint64_t cr3, uint64_t address) {
    begin_field("command_line");
    put_char('"');
    constexpr unsigned limit = 4096;
    unsigned n = 0;
    for (; n < limit; ++n) {
        const uint64_t a = address + n;
        if ((n == 0 || (a & 0xFFF) == 0) && !translate(cr3, a).mapped) break;
        const uint8_t c = *hw::phys_ptr<volatile uint8_t>(a);
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            put_char(char(c));
        } else {
            put_str("\\x");
            put_char("0123456789abcdef"[c >> 4]);
            put_char("0123456789abcdef"[c & 0xF]);
        }
    }
    put_str("\"\n");
}

void report_record(uint64_t cr3, const uint8_t* record) {
    for (const auto& f : header_fields) field_hex(f.name, read_field(record, f));

    const auto* bp = reinterpret_cast<const tovak::boot_params*>(record);
    const uint64_t cmdline = (uint64_t(bp->command_line_address_high) << 32) |
                             bp->boot_header.command_line_address;
    if (cmdline != 0) report_command_line(cr3, cmdline);
    else field_text("command_line", "none");

    for (const auto& f : machine_fields) field_hex(f.name, read_field(record, f));
    unsigned count = bp->address_range_count;
    if (count > tovak::address_range_table_capacity) count = tovak::address_range_table_capacity;
    for (unsigned i = 0; i < count; ++i) {
        const tovak::address_range_entry& e = bp->address_range_table[i];
        begin_indexed("e820", i);
        put_hex(e.range_base);
        put_char(':');
        put_hex(e.range_length);
        put_char(':');
        put_dec(e.range_type);
        put_char('\n');
    }

    char states[6];
    for (unsigned i = 0; i < 5; ++i) states[i] = stale_range_state(record, tovak::stale_ranges[i]);
    states[5] = 0;
    field_text("stale_ranges", states);
    field_hex("header_sum", fnv1a(record + tovak::boot_header_offset, sizeof(tovak::boot_header)));
    field_hex("address_range_sum", fnv1a(record + 0x2D0, sizeof(bp->address_range_table)));
    field_hex("firmware_info_sum", fnv1a(record + 0x1C0, sizeof(bp->firmware_info)));

    // The whole header copy and the system configuration table, byte for
    // byte, and the initial RAM disk's contents as the kernel finds them.
    field_bytes("header_bytes", record + tovak::boot_header_offset, sizeof(tovak::boot_header));
    field_bytes("system_config_table", bp->system_config_table, sizeof(bp->system_config_table));
    const uint64_t initrd = (uint64_t(bp->initrd_address_high) << 32) | bp->boot_header.initrd_address;
    const uint64_t initrd_bytes = (uint64_t(bp->initrd_size_high) << 32) | bp->boot_header.initrd_size;
    if (initrd_bytes == 0 || initrd_bytes > initrd_sum_limit || !range_mapped(cr3, initrd, initrd_bytes))
        field_text("initrd_sum", "none");
    else
        field_hex("initrd_sum", fnv1a(hw::phys_ptr<const uint8_t>(initrd), size_t(initrd_bytes)));
}

// ------------------------------------------------------------ memory guard
// "memory_guard=<start>,<bytes>" on the command line: the range must still
// hold the guard pattern (memory_guard.h). Reports memory_guard (none, ok,
// damaged, unmapped or bad, an option that cannot be read),
// memory_guard_bytes, memory_guard_damaged (bytes that differ) and
// memory_guard_first (the offset of the first one). Returns false when the
// guard is not intact.
bool parse_hex(const volatile uint8_t* p, unsigned limit, unsigned* used, uint64_t* value) {
    unsigned i = 0;
    if (limit >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) i = 2;
    const unsigned first = i;
    uint64_t v = 0;
    for (; i < limit && i - first < 16; ++i) {
        const uint8_t c = p[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) break;
        v = (v << 4) | uint64_t(digit);
    }
    *used = i;
    *value = v;
    return i > first;
}

bool report_memory_guard(uint64_t cr3, uint64_t cmdline) {
    // The command line as far as it is mapped, at most 4 KiB.
    constexpr unsigned limit = 4096;
    unsigned length = 0;
    const auto* line = hw::phys_ptr<const volatile uint8_t>(cmdline);
    if (cmdline != 0) {
        while (length < limit && ((length != 0 && ((cmdline + length) & 0xFFF) != 0) ||
                                  translate(cr3, cmdline + length).mapped) &&
               line[length] != 0)
            ++length;
    }
    constexpr unsigned option_length = sizeof(tovak_guard::option) - 1;
    unsigned at = 0;
    bool found = false;
    for (; at + option_length <= length; ++at) {
        if (at != 0 && line[at - 1] > ' ') continue;
        unsigned i = 0;
        while (i < option_length && line[at + i] == uint8_t(tovak_guard::option[i])) ++i;
        if (i == option_length) {
            found = true;
            break;
        }
    }
    if (!found) {
        field_text("memory_guard", "none");
        return true;
    }
    at += option_length;
    uint64_t start = 0, bytes = 0;
    unsigned used = 0;
    const bool ok = parse_hex(line + at, length - at, &used, &start) && at + used < length &&
                    line[at + used] == ',' &&
                    parse_hex(line + at + used + 1, length - at - used - 1, &used, &bytes) && bytes != 0;
    if (!ok) {
        field_text("memory_guard", "bad");
        return false;
    }
    field_hex("memory_guard_start", start);
    field_hex("memory_guard_bytes", bytes);
    if (!range_mapped(cr3, start, bytes)) {
        field_text("memory_guard", "unmapped");
        return false;
    }
    const auto* guard = hw::phys_ptr<const volatile uint8_t>(start);
    uint64_t damaged = 0, first = 0;
    for (uint64_t i = 0; i < bytes; ++i) {
        if (guard[i] == tovak_guard::pattern_byte(i)) continue;
        if (damaged++ == 0) first = i;
    }
    field_text("memory_guard", damaged == 0 ? "ok" : "damaged");
    field_hex("memory_guard_damaged", damaged);
    if (damaged != 0) field_hex("memory_guard_first", first);
    return damaged == 0;
}

// ------------------------------------------------- firmware hand-over
// What the EFI stub hands over on the firmware paths. None of it exists on
// the BIOS path, where firmware_info stays zero.
constexpr uint32_t signature_el64 = 0x34364C45;   // "EL64"
constexpr uint32_t signature_el32 = 0x32334C45;   // "EL32"
constexpr uint64_t system_table_signature = 0x5453595320494249ull;   // "IBI SYST"
constexpr unsigned setup_data_node_limit = 64;    // longer chains count as broken
constexpr unsigned handed_range_limit = 512;      // table plus extension

// Names of failed checks, space separated.
struct failed_checks {
    char text[400];
    unsigned length;
    void add(const char* name) {
        for (unsigned i = 0; name[i] && length + 2 < sizeof(text); ++i) {
            if (i == 0) text[length++] = ' ';
            text[length++] = name[i];
        }
        text[length] = 0;
    }
    bool none() const { return length == 0; }
};

uint64_t join(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

// The address ranges as handed over: the table, then the entries of the
// address-range extension node (when one is on the chain).
struct handed_ranges {
    const tovak::address_range_entry* table;
    unsigned table_count;
    const tovak::address_range_entry* extension;   // null: none
    unsigned extension_count;
    unsigned count() const { return table_count + extension_count; }
    const tovak::address_range_entry& at(unsigned i) const {
        return i < table_count ? table[i] : extension[i - table_count];
    }
};

// Every byte of [first, first + bytes) lies in usable (type 1) ranges.
bool in_usable_memory(const handed_ranges& r, uint64_t first, uint64_t bytes) {
    if (bytes == 0) return true;
    const uint64_t end = first + bytes;
    if (end < first) return false;
    uint64_t at = first;
    for (unsigned pass = 0; at < end && pass <= r.count(); ++pass) {
        bool moved = false;
        for (unsigned i = 0; i < r.count(); ++i) {
            const auto& e = r.at(i);
            if (e.range_type == tovak::AddressRangeMemory && e.range_base <= at &&
                at - e.range_base < e.range_length) {
                at = e.range_base + e.range_length;
                moved = true;
            }
        }
        if (!moved) return false;
    }
    return at >= end;
}

bool overlaps_usable_memory(const handed_ranges& r, uint64_t first, uint64_t bytes) {
    for (unsigned i = 0; i < r.count(); ++i) {
        const auto& e = r.at(i);
        if (e.range_type == tovak::AddressRangeMemory && first < e.range_base + e.range_length &&
            e.range_base < first + bytes)
            return true;
    }
    return false;
}

// The range kind of a firmware memory type; 0: the type gives no range.
uint32_t range_type_of(uint32_t firmware_type) {
    constexpr uint8_t kinds[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return firmware_type < 15 ? kinds[firmware_type] : 0;
}

// The firmware's final map converted again, range by range, and compared
// with what was handed over: same ranges in the same order, the same count.
bool ranges_match_map(const handed_ranges& r, uint64_t map, uint32_t map_size, uint32_t stride) {
    unsigned produced = 0;
    bool same = true;
    tovak::address_range_entry last{0, 0, 0};
    bool have_last = false;
    auto emit = [&](const tovak::address_range_entry& e) {
        if (produced >= r.count()) {
            same = false;
        } else {
            const auto& h = r.at(produced);
            if (h.range_base != e.range_base || h.range_length != e.range_length ||
                h.range_type != e.range_type)
                same = false;
        }
        ++produced;
    };
    for (uint32_t i = 0; i < map_size / stride; ++i) {
        // Type at 0, PhysicalStart at 8, NumberOfPages at 24.
        const uint64_t d = map + uint64_t(stride) * i;
        const uint32_t type = *hw::phys_ptr<const uint32_t>(d);
        const uint64_t start = *hw::phys_ptr<const uint64_t>(d + 8);
        const uint64_t pages = *hw::phys_ptr<const uint64_t>(d + 24);
        const uint32_t kind = range_type_of(type);
        if (kind == 0) continue;
        if (have_last && last.range_type == kind && last.range_base + last.range_length == start) {
            last.range_length += pages * 4096;
            continue;
        }
        if (have_last) emit(last);
        last = {start, pages * 4096, kind};
        have_last = true;
    }
    if (have_last) emit(last);
    return same && produced == r.count();
}

void put_bytes_quoted(const uint8_t* p, size_t n) {
    put_char('"');
    for (size_t i = 0; i < n; ++i) {
        put_char("0123456789abcdef"[p[i] >> 4]);
        put_char("0123456789abcdef"[p[i] & 0xF]);
    }
    put_str("\"\n");
}

void report_range(const char* key, unsigned index, const tovak::address_range_entry& e) {
    begin_indexed(key, index);
    put_hex(e.range_base);
    put_char(':');
    put_hex(e.range_length);
    put_char(':');
    put_dec(e.range_type);
    put_char('\n');
}

// Reports firmware_info, the frame-buffer fields of screen_info and the
// setup_data chain; on a firmware path checks them. Returns false when a
// check failed (the names are in the firmware_check line).
bool report_firmware_handover(uint64_t cr3, const uint8_t* record) {
    const auto* bp = reinterpret_cast<const tovak::boot_params*>(record);
    const tovak::firmware_info& fi = bp->firmware_info;
    const uint32_t signature = uint32_t(uint8_t(fi.loader_signature[0])) |
                               uint32_t(uint8_t(fi.loader_signature[1])) << 8 |
                               uint32_t(uint8_t(fi.loader_signature[2])) << 16 |
                               uint32_t(uint8_t(fi.loader_signature[3])) << 24;
    const bool firmware_path = signature == signature_el64 || signature == signature_el32;
    failed_checks failed{{0}, 0};

    // firmware_info
    field_text("fw_signature", signature == signature_el64   ? "EL64"
                               : signature == signature_el32 ? "EL32"
                               : signature == 0              ? "none"
                                                             : "other");
    const uint64_t system_table = join(fi.system_table_high, fi.system_table_low);
    const uint64_t map = join(fi.memory_map_high, fi.memory_map_low);
    field_hex("fw_system_table", system_table);
    field_hex("fw_descriptor_size", fi.descriptor_size);
    field_hex("fw_descriptor_version", fi.descriptor_version);
    field_hex("fw_memory_map", map);
    field_hex("fw_memory_map_size", fi.memory_map_size);
    const char* table_state = "none";
    bool table_ok = false;
    if (system_table != 0) {
        if (!range_mapped(cr3, system_table, 8)) {
            table_state = "unmapped";
        } else if (*hw::phys_ptr<volatile uint64_t>(system_table) == system_table_signature) {
            table_state = "ok";
            table_ok = true;
        } else {
            table_state = "bad";
        }
    }
    field_text("fw_system_table_signature", table_state);

    // screen_info beyond the text fields
    const tovak::screen_info& si = bp->screen_info;
    field_hex("fb_depth", si.fb_depth);
    field_hex("fb_size", si.fb_size);
    field_hex("fb_line_length", si.fb_line_length);
    begin_field("fb_pixel_layout");   // bits@shift for red, green, blue, reserved
    const uint8_t layout[4][2] = {{si.red_bits, si.red_shift}, {si.green_bits, si.green_shift},
                                  {si.blue_bits, si.blue_shift}, {si.reserved_bits, si.reserved_shift}};
    for (unsigned i = 0; i < 4; ++i) {
        if (i) put_char(',');
        put_dec(layout[i][0]);
        put_char('@');
        put_dec(layout[i][1]);
    }
    put_char('\n');
    field_hex("fb_pages", si.fb_pages);
    field_hex("fb_capabilities", si.fb_capabilities);
    bool screen_zero = true;
    for (unsigned i = 0; i < sizeof(si); ++i) screen_zero = screen_zero && record[i] == 0;
    field_text("screen_info_zero", screen_zero ? "yes" : "no");

    // the setup_data chain
    const tovak::address_range_entry* extension = nullptr;
    unsigned extension_count = 0, extension_nodes = 0, nodes = 0;
    bool chain_ok = true, nodes_ok = true, extension_last = true;
    const char* chain_state = "ok";
    for (uint64_t at = bp->boot_header.setup_data; at != 0; ++nodes) {
        if (nodes == setup_data_node_limit) {
            chain_state = "too_long";
            chain_ok = false;
            break;
        }
        if (!range_mapped(cr3, at, sizeof(tovak::setup_data_node))) {
            chain_state = "unmapped";
            chain_ok = false;
            break;
        }
        const auto* node = hw::phys_ptr<const tovak::setup_data_node>(at);
        const uint8_t* data = hw::phys_ptr<const uint8_t>(at + sizeof(*node));
        begin_indexed("setup_data", nodes);
        put_hex(at);
        put_char(':');
        put_dec(node->setup_data_type);
        put_char(':');
        put_hex(node->setup_data_length);
        put_char('\n');
        if (!range_mapped(cr3, at, sizeof(*node) + uint64_t(node->setup_data_length))) {
            chain_state = "unmapped";
            chain_ok = false;
            break;
        }
        if (extension_nodes != 0) extension_last = false;   // something after the extension
        if (node->setup_data_type == tovak::SETUP_DATA_PCI_ROM &&
            node->setup_data_length >= sizeof(tovak::pci_rom_record) - sizeof(*node)) {
            const auto* rom = hw::phys_ptr<const tovak::pci_rom_record>(at);
            begin_indexed("pci_rom", nodes);
            const uint64_t parts[7] = {rom->rom_vendor_id, rom->rom_device_id, rom->rom_pci_segment,
                                       rom->rom_pci_bus, rom->rom_pci_device, rom->rom_pci_function,
                                       rom->rom_length};
            for (unsigned i = 0; i < 7; ++i) {
                if (i) put_char(':');
                put_hex(parts[i]);
            }
            put_char('\n');
            const uint64_t room = node->setup_data_length - (sizeof(*rom) - sizeof(*node));
            const uint64_t bytes = rom->rom_length < room ? rom->rom_length : room;
            const uint8_t* image = hw::phys_ptr<const uint8_t>(at + sizeof(*rom));
            begin_indexed("pci_rom_head", nodes);
            put_bytes_quoted(image, bytes < 64 ? size_t(bytes) : 64);
            begin_indexed("pci_rom_sum", nodes);
            put_hex(fnv1a(image, size_t(bytes)));
            put_char('\n');
            if (uint32_t(rom->rom_length + 48) != node->setup_data_length) nodes_ok = false;
            if (bytes < 2 || image[0] != 0x55 || image[1] != 0xAA) nodes_ok = false;
        } else if (node->setup_data_type == tovak::SETUP_DATA_ADDRESS_RANGES) {
            ++extension_nodes;
            extension = reinterpret_cast<const tovak::address_range_entry*>(data);
            extension_count = node->setup_data_length / sizeof(tovak::address_range_entry);
            if (node->setup_data_length % sizeof(tovak::address_range_entry) != 0) nodes_ok = false;
            for (unsigned i = 0; i < extension_count; ++i) report_range("e820x", i, extension[i]);
        } else {
            nodes_ok = false;
        }
        at = node->setup_data_next;
    }
    field_hex("setup_data_nodes", nodes);
    field_text("setup_data_chain", chain_state);

    if (!firmware_path) {
        field_text("firmware_check", "none");
        return true;
    }

    // ------------------------------------------------ the checks
    if (bp->e801_memory_kib != 32768) failed.add("e801_memory_kib");
    if (!table_ok) failed.add("system_table");

    // The address ranges: a table of at most 128, an extension only behind
    // a full table, no overlaps, only the kinds the conversion produces.
    unsigned count = bp->address_range_count;
    if (count > tovak::address_range_table_capacity) {
        failed.add("address_range_count");
        count = tovak::address_range_table_capacity;
    }
    if (extension_nodes > 1 || (extension_nodes == 1 && count != tovak::address_range_table_capacity)) {
        failed.add("address_range_extension");
        extension = nullptr;
        extension_count = 0;
    }
    if (count + extension_count > handed_range_limit) {
        failed.add("address_range_total");
        extension_count = handed_range_limit - count;
    }
    const handed_ranges ranges{bp->address_range_table, count, extension, extension_count};
    bool kinds_ok = ranges.count() > 0, disjoint = true;
    for (unsigned i = 0; i < ranges.count(); ++i) {
        const auto& a = ranges.at(i);
        const uint32_t t = a.range_type;
        if (!(t >= 1 && t <= 5) && t != 7) kinds_ok = false;
        if (a.range_length == 0 || (a.range_base & 0xFFF) != 0 || (a.range_length & 0xFFF) != 0)
            kinds_ok = false;
        for (unsigned j = i + 1; j < ranges.count(); ++j) {
            const auto& b = ranges.at(j);
            if (a.range_base < b.range_base + b.range_length && b.range_base < a.range_base + a.range_length)
                disjoint = false;
        }
    }
    if (!kinds_ok) failed.add("address_range_kinds");
    if (!disjoint) failed.add("address_range_overlap");

    // The final memory map that firmware_info names, converted again; and
    // the firmware's memory type of the top-level page table the kernel
    // was entered with (cr3_memory_type; "none" when no descriptor holds
    // it).
    const uint32_t stride = fi.descriptor_size;
    bool cr3_typed = false;
    if (stride < 40 || stride % 8 != 0 || fi.descriptor_version != 1 || fi.memory_map_size == 0 ||
        fi.memory_map_size % stride != 0) {
        failed.add("memory_map_shape");
    } else if (!range_mapped(cr3, map, fi.memory_map_size)) {
        failed.add("memory_map_unmapped");
    } else {
        if (!ranges_match_map(ranges, map, fi.memory_map_size, stride)) failed.add("address_ranges_vs_map");
        if (!in_usable_memory(ranges, map, fi.memory_map_size)) failed.add("memory_map_placement");
        const uint64_t table = cr3 & pte_address;
        for (uint32_t i = 0; i < fi.memory_map_size / stride && !cr3_typed; ++i) {
            const uint64_t d = map + uint64_t(stride) * i;
            const uint64_t start = *hw::phys_ptr<const uint64_t>(d + 8);
            const uint64_t pages = *hw::phys_ptr<const uint64_t>(d + 24);
            if (start <= table && table - start < pages * 4096) {
                field_hex("cr3_memory_type", *hw::phys_ptr<const uint32_t>(d));
                cr3_typed = true;
            }
        }
    }
    if (!cr3_typed) field_text("cr3_memory_type", "none");

    // screen_info: never a text screen here; a frame buffer described
    // consistently and lying outside RAM.
    if (si.video_mode != 0 || si.text_columns != 0 || si.text_rows != 0) failed.add("text_screen");
    if (si.display_kind == tovak::display_kind_firmware_fb) {
        const bool output_protocol = (si.fb_capabilities & 1) != 0;
        const unsigned layout_bits = si.red_bits + si.green_bits + si.blue_bits + si.reserved_bits;
        bool fb_ok = si.fb_width != 0 && si.fb_height != 0;
        if (output_protocol) {
            fb_ok = fb_ok && si.fb_pages == 1 && si.fb_capabilities == 1 && si.fb_base != 0 &&
                    si.fb_size == uint32_t(si.fb_height) * si.fb_line_length;
            if (si.fb_depth != 4)   // 4: no frame buffer to draw in (blit only)
                fb_ok = fb_ok && si.fb_depth == layout_bits &&
                        uint32_t(si.fb_line_length) * 8 >= uint32_t(si.fb_width) * si.fb_depth;
            if (fb_ok && overlaps_usable_memory(ranges, si.fb_base, si.fb_size)) failed.add("frame_buffer_in_ram");
        } else {
            fb_ok = fb_ok && si.fb_depth == 32 && layout_bits == 32 && si.fb_line_length == 0 &&
                    si.fb_base == 0 && si.fb_size == 0;
        }
        if (!fb_ok) failed.add("frame_buffer");
    } else if (!screen_zero) {
        failed.add("screen_info");
    }

    // The chain: complete, known kinds, sound nodes, the extension last.
    if (!chain_ok) failed.add("setup_data_chain");
    if (!nodes_ok || !extension_last) failed.add("setup_data_nodes");

    // Where things were put: in memory the converted map calls usable.
    const uint64_t cmdline = join(bp->command_line_address_high, bp->boot_header.command_line_address);
    const uint64_t initrd = join(bp->initrd_address_high, bp->boot_header.initrd_address);
    const uint64_t initrd_bytes = join(bp->initrd_size_high, bp->boot_header.initrd_size);
    if (!in_usable_memory(ranges, entry_rsi, sizeof(tovak::boot_params))) failed.add("params_placement");
    if (cmdline != 0) {
        uint64_t n = 0;
        while (n < 65536 && range_mapped(cr3, cmdline + n, 1) && *hw::phys_ptr<volatile uint8_t>(cmdline + n)) ++n;
        if (!in_usable_memory(ranges, cmdline, n + 1)) failed.add("command_line_placement");
    }
    if (!in_usable_memory(ranges, initrd, initrd_bytes)) failed.add("initrd_placement");
    if (!in_usable_memory(ranges, entry_rip, uint64_t(kernel_image_end - kernel_entry)))
        failed.add("kernel_placement");
    for (uint64_t at = bp->boot_header.setup_data, n = 0; chain_ok && at != 0; ++n) {
        const auto* node = hw::phys_ptr<const tovak::setup_data_node>(at);
        if (!in_usable_memory(ranges, at, sizeof(*node) + uint64_t(node->setup_data_length))) {
            failed.add("setup_data_placement");
            break;
        }
        at = node->setup_data_next;
    }

    begin_field("firmware_check");
    if (failed.none()) {
        put_str("pass\n");
        return true;
    }
    put_str("fail:");
    put_str(failed.text);
    put_char('\n');
    return false;
}

// QEMU's standard VGA (PCI 1234:1111) as the hardware sees it: the frame
// buffer's BAR and the mode in its display registers, to hold the
// firmware's frame-buffer description against. Reported only when the
// device is on bus 0.
uint32_t pci_config_read(unsigned device, unsigned function, unsigned offset) {
    hw::outl(0xCF8, 0x80000000u | (device << 11) | (function << 8) | (offset & 0xFC));
    return hw::inl(0xCFC);
}

uint16_t display_register(uint16_t index) {
    hw::outw(0x1CE, index);
    return hw::inw(0x1CF);
}

void report_qemu_display() {
    for (unsigned device = 0; device < 32; ++device) {
        if (pci_config_read(device, 0, 0) != 0x11111234u) continue;
        begin_field("qemu_vga");   // BAR0:width:height:bits per pixel:pixels per line
        put_hex(pci_config_read(device, 0, 0x10) & ~0xFu);
        constexpr uint16_t registers[4] = {1, 2, 3, 6};   // x and y resolution, bpp, virtual width
        for (uint16_t index : registers) {
            put_char(':');
            put_hex(display_register(index));
        }
        put_char('\n');
        return;
    }
    field_text("qemu_vga", "none");
}

[[noreturn]] void exit_qemu(bool pass) {
    hw::outb(debug_exit_port, pass ? exit_pass : exit_fail);
    hw::halt_forever();   // not under QEMU: stay here
}

} // namespace

extern "C" [[noreturn]] void kernel_main() {
    serial_init();
    const uint64_t cr3 = entry_cr3;

    field_text("report", "begin");
    field_hex("entry", entry_rip);
    field_hex("rsi", entry_rsi);
    field_hex("rflags", entry_rflags);
    field_hex("cs", entry_cs);
    field_hex("ds", entry_ds);
    field_hex("es", entry_es);
    field_hex("ss", entry_ss);
    field_hex("fs", entry_fs);
    field_hex("gs", entry_gs);
    field_hex("cr0", entry_cr0);
    field_hex("cr3", entry_cr3);
    field_hex("cr4", entry_cr4);
    field_hex("efer", entry_efer);
    field_hex("rsp", entry_rsp);
    field_hex("entry_tsc", entry_tsc);

    const translation at_entry = translate(cr3, entry_rip);
    field_text("entry_page", at_entry.mapped ? page_size_name(at_entry.page_size) : "unmapped");
    field_hex("entry_page_entry", at_entry.entry);
    field_hex("entry_physical", at_entry.physical);
    unsigned sizes = 0;
    field_hex("identity_end", identity_end(cr3, &sizes));
    field_text("identity_page_sizes", sizes == 2 ? "2m" : sizes == 0 ? "none" : "mixed");

    const bool pattern_ok = data_pattern_intact();
    field_text("data_pattern", pattern_ok ? "ok" : "bad");

    const bool params_mapped = entry_rsi != 0 && range_mapped(cr3, entry_rsi, sizeof(tovak::boot_params));
    field_text("params_mapped", params_mapped ? "yes" : "no");
    bool magic_ok = false, firmware_ok = true;
    if (params_mapped) {
        const auto* record = hw::phys_ptr<const uint8_t>(entry_rsi);
        report_record(cr3, record);
        magic_ok = reinterpret_cast<const tovak::boot_params*>(record)->boot_header.header_magic ==
                   tovak::header_magic_hdrs;
        firmware_ok = report_firmware_handover(cr3, record);
    }
    report_qemu_display();
    bool guard_ok = true;
    if (params_mapped) {
        const auto* bp = hw::phys_ptr<const tovak::boot_params>(entry_rsi);
        guard_ok = report_memory_guard(cr3, join(bp->command_line_address_high,
                                                 bp->boot_header.command_line_address));
    }

    const bool aligned = (entry_rip & 0x1FFFFF) == 0;
    const bool pass = pattern_ok && params_mapped && magic_ok && aligned && firmware_ok && guard_ok;
    begin_field("self_check");
    if (pass) {
        put_str("pass");
    } else {
        put_str("fail:");
        if (!pattern_ok) put_str(" data_pattern");
        if (!params_mapped) put_str(" params_unmapped");
        if (params_mapped && !magic_ok) put_str(" header_magic");
        if (!aligned) put_str(" entry_alignment");
        if (!firmware_ok) put_str(" firmware_handover");
        if (!guard_ok) put_str(" memory_guard");
    }
    put_char('\n');
    field_text("report", "end");
    exit_qemu(pass);
}

#pragma GCC visibility pop
