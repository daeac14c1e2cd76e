// Sample kernel: reports the state in which the boot image entered it and
// what it finds in boot_params, one "tovak-kernel: key=value" line per
// field, on COM1 and on QEMU's debug port, then ends QEMU through its
// debug-exit device with a pass or fail status from its own checks.
//
// The report's order is fixed; new fields go at the end of their group so
// that readers keyed by name keep working.
#include <stddef.h>
#include <stdint.h>

#include "tovak/boot_params.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/phys_mem.h"
#include "tovak/hw/port_io.h"

#include "report_output.h"

#pragma GCC visibility push(hidden)

extern "C" {
// Written by entry.S before anything else runs.
extern uint64_t entry_rip, entry_rsi, entry_rsp, entry_rflags, entry_tsc;
extern uint64_t entry_cr0, entry_cr3, entry_cr4, entry_efer;
extern uint16_t entry_cs, entry_ds, entry_es, entry_ss, entry_fs, entry_gs;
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
    bool magic_ok = false;
    if (params_mapped) {
        const auto* record = hw::phys_ptr<const uint8_t>(entry_rsi);
        report_record(cr3, record);
        magic_ok = reinterpret_cast<const tovak::boot_params*>(record)->boot_header.header_magic ==
                   tovak::header_magic_hdrs;
    }

    const bool aligned = (entry_rip & 0x1FFFFF) == 0;
    const bool pass = pattern_ok && params_mapped && magic_ok && aligned;
    begin_field("self_check");
    if (pass) {
        put_str("pass");
    } else {
        put_str("fail:");
        if (!pattern_ok) put_str(" data_pattern");
        if (!params_mapped) put_str(" params_unmapped");
        if (params_mapped && !magic_ok) put_str(" header_magic");
        if (!aligned) put_str(" entry_alignment");
    }
    put_char('\n');
    field_text("report", "end");
    exit_qemu(pass);
}

#pragma GCC visibility pop
