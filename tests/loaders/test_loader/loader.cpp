// Test loader: started by QEMU's multiboot support with the protected-mode
// image (or a kernel ELF64) as its one module. Its multiboot command line
// says where to put the image, how to fill boot_params and which entry to
// take:
//
//   place=ADDR        load address of the image (default 0x100000)
//   entry=32|64|elf   entry_32bit, entry_64bit (image + 0x200), or place the
//                     module's ELF64 PT_LOAD segments at place and jump to
//                     place in long mode (the kernel without the image)
//   entry=h32         the EFI stub's 32-bit hand-over entry (image +
//                     firmware_handover_offset) with a system table whose
//                     signature is wrong
//   paging=pae        with entry=h32: PAE paging on (an identity map of
//                     4 GiB), as 32-bit firmware hands over
//   noreload          set no_segment_reload_flag; DS/ES/SS/FS/GS hold flat
//                     selector 0x20 and slot 0x18 of the loader's table is
//                     empty, so reloading 0x18 faults
//   params=ADDR       boot_params address (default 0x90000)
//   cmdline="TEXT"    kernel command line (also cmdline=WORD)
//   cmdline_at=ADDR   where the command line goes (default params + 0x1000)
//   clear_marker=N    clear_marker byte (default 0)
//   junk              fill the stale ranges with the loader's filler
//   load_flags=N      load_flags (default loaded_high_flag when place is at
//                     or above 1 MiB)
//   align=N           load_alignment (default 0x200000)
//   loader_id=N       loader_id (default 0xFF)
//   screen=vga|none   80x25 colour text (cursor from the CRTC) or no screen
//   video_mode=N cols=N rows=N cursor=COL,ROW   screen_info overrides
//   e820=0            leave the address-range table empty
//   dirty=LEN         fill LEN bytes from the output address (the image's
//                     rule: place rounded up to align, at least 16 MiB)
//                     with 0xFF before the image is placed, so that the
//                     moved copy's zero area starts out dirty
//   cr0=N             entry=32: set these CR0 bits as well before the jump
//                     (write protection, numeric error, task switched,
//                     alignment mask, ...)
//   firmware=KIND     hand over as the EFI stub does on a firmware path, from
//                     a made-up firmware (system table, final memory map,
//                     frame buffer, a PCI ROM record): KIND "good", or one
//                     fault that the sample kernel's firmware checks must
//                     name (see firmware_faults below)
//
// Everything it did is printed on QEMU's debug port as "loader: key=value"
// lines; the last line before the jump is the time stamp
// "loader: jump entry=ADDR tsc=VALUE". A bad option or placement ends QEMU
// with status 0x12 through the debug-exit device.
#include <stddef.h>
#include <stdint.h>

#include "memory_routines.h"
#include "tovak/boot_params.h"
#include "tovak/hw/phys_mem.h"
#include "tovak/hw/port_io.h"

#include "report_output.h"

extern "C" {
[[noreturn]] void loader_main(uint32_t magic, uint32_t info);
uint64_t read_tsc();
[[noreturn]] void enter_32bit(uint32_t entry, uint32_t params, uint32_t data_selector, uint32_t cr0_bits);
[[noreturn]] void enter_64bit(uint32_t entry, uint32_t params, uint32_t pml4, uint32_t stack_top);
[[noreturn]] void enter_handover32(uint32_t entry, uint32_t params, uint32_t system_table, uint32_t pdpt);
extern uint64_t loader_gdt[6];
extern uint8_t loader_stack_top[];
extern uint8_t loader_end[];

// The shared memory routines define it (memory_routines.cpp), for the
// copies here whose ranges may overlap either way.
void* memmove(void* dst, const void* src, size_t n);
}

namespace {

constexpr uint16_t debug_port = 0xE9;
// The image's boot header advertises its 32-bit hand-over entry here.
constexpr uint32_t firmware_handover_offset = 0x190;

// entry=h32: the system table handed over and, with paging=pae, the page
// tables the processor runs on at the hand-over.
alignas(4096) uint8_t handover_system_table[4096];
alignas(4096) uint64_t pae_directories[4][512];
alignas(32) uint64_t pae_pdpt[4];

constexpr uint16_t debug_exit_port = 0xF4;
constexpr uint8_t exit_loader_error = 0x12;
constexpr uint32_t multiboot_loader_magic = 0x2BADB002;

// ------------------------------------------------------------------ output
void put_char(char c) { hw::outb(debug_port, uint8_t(c)); }
constexpr char report_prefix[] = "loader: ";
using report = tovak_report::report_output<put_char, report_prefix>;
constexpr auto put_str = report::put_str;
constexpr auto put_hex = report::put_hex;
constexpr auto fact = report::field_hex;
constexpr auto fact_text = report::field_text;

[[noreturn]] void fail(const char* why) {
    fact_text("error", why);
    hw::outb(debug_exit_port, exit_loader_error);
    for (;;) asm volatile("hlt");
}

// ----------------------------------------------------------------- options
struct options {
    uint32_t place = 0x100000;
    char entry = '3';   // '3', '6', 'e' or 'h' (32-bit hand-over)
    bool pae_paging = false;
    bool noreload = false;
    uint32_t params = 0x90000;
    const char* cmdline = nullptr;
    uint32_t cmdline_length = 0;
    uint32_t cmdline_at = 0;
    uint32_t clear_marker = 0;
    bool junk = false;
    bool load_flags_given = false;
    uint32_t load_flags = 0;
    uint32_t align = 0x200000;
    uint32_t loader_id = 0xFF;
    bool screen = true;
    bool cursor_given = false;
    uint32_t video_mode = 3, cols = 80, rows = 25, cursor_col = 0, cursor_row = 0;
    bool e820 = true;
    uint32_t dirty = 0;
    uint32_t cr0 = 0;
    int firmware = -1;   // index into firmware_faults; -1: no firmware record
};

// The faults of the made-up firmware hand-over, by name; 0 is none.
constexpr const char* firmware_faults[] = {
    "good",            // everything as the EFI stub leaves it
    "e801",            // e801_memory_kib not 32768
    "system_table",    // the system table's signature is wrong
    "overlap",         // two descriptors of the map overlap
    "unmerged",        // two contiguous usable ranges handed over unmerged
    "reserved_params", // boot_params and the command line in reserved memory
    "fb_size",         // fb_size is not height x line length
    "fb_in_ram",       // the frame buffer lies in usable memory
    "rom_length",      // the ROM record's length disagrees with rom_length
    "chain_loop",      // the setup_data chain points back at itself
    "kernel_in_nvs",   // the kernel's memory is firmware ACPI NVS
    "extension",       // more ranges than the table holds: the rest in an extension node
    "extension_short", // ... which lacks the last range
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool word_is(const char* w, uint32_t n, const char* name) {
    uint32_t i = 0;
    for (; i < n && name[i]; ++i)
        if (w[i] != name[i]) return false;
    return i == n && name[i] == 0;
}

// Decimal or 0x-prefixed hexadecimal, the whole text.
bool parse_number(const char* s, uint32_t n, uint32_t* out) {
    uint64_t v = 0;
    uint32_t i = 0, base = 10;
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == n) return false;
    for (; i < n; ++i) {
        const char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = uint32_t(v);
    return true;
}

void parse_options(const char* line, options* o) {
    const char* p = line;
    bool first = true;   // QEMU puts the loader's file name first
    while (*p) {
        while (is_space(*p)) ++p;
        if (!*p) break;
        const char* word = p;
        const char* eq = nullptr;
        const char* value = nullptr;
        uint32_t value_length = 0;
        while (*p && !is_space(*p) && *p != '=') ++p;
        if (*p == '=') {
            eq = p++;
            if (*p == '"') {
                value = ++p;
                while (*p && *p != '"') ++p;
                value_length = uint32_t(p - value);
                if (*p != '"') fail("unterminated quote");
                ++p;
            } else {
                value = p;
                while (*p && !is_space(*p)) ++p;
                value_length = uint32_t(p - value);
            }
        }
        const uint32_t name_length = uint32_t((eq ? eq : p) - word);
        if (first) {
            first = false;
            if (!eq) continue;
        }
        auto number = [&](uint32_t* out) {
            if (!value || !parse_number(value, value_length, out)) fail("bad number");
        };
        if (word_is(word, name_length, "place")) number(&o->place);
        else if (word_is(word, name_length, "params")) number(&o->params);
        else if (word_is(word, name_length, "cmdline_at")) number(&o->cmdline_at);
        else if (word_is(word, name_length, "clear_marker")) number(&o->clear_marker);
        else if (word_is(word, name_length, "align")) number(&o->align);
        else if (word_is(word, name_length, "loader_id")) number(&o->loader_id);
        else if (word_is(word, name_length, "video_mode")) number(&o->video_mode);
        else if (word_is(word, name_length, "cols")) number(&o->cols);
        else if (word_is(word, name_length, "rows")) number(&o->rows);
        else if (word_is(word, name_length, "dirty")) number(&o->dirty);
        else if (word_is(word, name_length, "cr0")) number(&o->cr0);
        else if (word_is(word, name_length, "load_flags")) { number(&o->load_flags); o->load_flags_given = true; }
        else if (word_is(word, name_length, "noreload") && !eq) o->noreload = true;
        else if (word_is(word, name_length, "junk") && !eq) o->junk = true;
        else if (word_is(word, name_length, "cmdline") && value) {
            o->cmdline = value;
            o->cmdline_length = value_length;
        } else if (word_is(word, name_length, "entry") && value) {
            if (word_is(value, value_length, "32")) o->entry = '3';
            else if (word_is(value, value_length, "64")) o->entry = '6';
            else if (word_is(value, value_length, "elf")) o->entry = 'e';
            else if (word_is(value, value_length, "h32")) o->entry = 'h';
            else fail("bad entry");
        } else if (word_is(word, name_length, "paging") && value) {
            if (word_is(value, value_length, "pae")) o->pae_paging = true;
            else if (!word_is(value, value_length, "off")) fail("bad paging");
        } else if (word_is(word, name_length, "screen") && value) {
            if (word_is(value, value_length, "vga")) o->screen = true;
            else if (word_is(value, value_length, "none")) o->screen = false;
            else fail("bad screen");
        } else if (word_is(word, name_length, "e820") && value) {
            uint32_t v;
            number(&v);
            o->e820 = v != 0;
        } else if (word_is(word, name_length, "firmware") && value) {
            o->firmware = -1;
            for (unsigned i = 0; i < sizeof(firmware_faults) / sizeof(firmware_faults[0]); ++i)
                if (word_is(value, value_length, firmware_faults[i])) o->firmware = int(i);
            if (o->firmware < 0) fail("bad firmware");
        } else if (word_is(word, name_length, "cursor") && value) {
            uint32_t i = 0;
            while (i < value_length && value[i] != ',') ++i;
            if (i == value_length || !parse_number(value, i, &o->cursor_col) ||
                !parse_number(value + i + 1, value_length - i - 1, &o->cursor_row))
                fail("bad cursor");
            o->cursor_given = true;
        } else {
            fail("unknown option");
        }
    }
}

// ------------------------------------------------------------- multiboot
struct __attribute__((packed)) multiboot_info {
    uint32_t flags;
    uint32_t mem_lower, mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};
struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start, mod_end, string, reserved;
};
struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;
    uint64_t base, length;
    uint32_t type;
};
constexpr uint32_t mbi_memory = 1u << 0;
constexpr uint32_t mbi_cmdline = 1u << 2;
constexpr uint32_t mbi_modules = 1u << 3;
constexpr uint32_t mbi_mmap = 1u << 6;

// ---------------------------------------------------------------- helpers
bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
    return a < b + b_len && b < a + a_len;
}

uint8_t junk_byte(unsigned offset) { return uint8_t(offset * 37 + 0x5B) | 0x01; }
bool junk_skipped(unsigned offset) {
    return (offset >= 0x0C8 && offset < 0x0CC) || offset == 0x1EF;
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

// ------------------------------------------------ made-up firmware hand-over
// A firmware record as the EFI stub leaves it: firmware_info naming a system
// table and a final memory map, the address ranges converted from that map,
// e801 32768, a frame buffer in screen_info and one PCI ROM record. Placed
// in the top of the first 512 MiB, away from the loader, the image and
// QEMU's module.
constexpr uint32_t fake_system_table = 0x1F021000;
constexpr uint32_t fake_memory_map = 0x1E000000;
constexpr uint32_t fake_rom_record = 0x1E100000;
constexpr uint32_t fake_descriptor_size = 48;
constexpr uint32_t fake_rom_bytes = 512;
constexpr uint32_t fake_extension_record = 0x1E200000;
constexpr uint32_t fake_extra_descriptors = 136;

struct fake_descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

uint32_t fake_range_type(uint32_t firmware_type) {
    constexpr uint8_t kinds[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return firmware_type < 15 ? kinds[firmware_type] : 0;
}

void fill_firmware_record(tovak::boot_params* bp, int fault) {
    const char* const chosen = firmware_faults[fault];
    uint32_t chosen_length = 0;
    while (chosen[chosen_length]) ++chosen_length;
    auto is = [&](const char* name) { return word_is(chosen, chosen_length, name); };
    fake_descriptor map[] = {
        {3, 0x0, 0x9F},                          // the record and the command line
        {7, 0x100000, 0xF00},
        {2, 0x1000000, 0x1000},                  // merges with the one before
        {2, 0x2000000, 0x200},                   // the kernel (place=0x2000000)
        {2, 0x2200000, 0x1CE00},
        {9, 0x1F000000, 0x10},
        {10, 0x1F010000, 0x10},
        {20, 0x1F020000, 1},                     // no range for this type
        {6, 0x1F021000, 0xFDF},                  // the system table
        {11, 0xFFC00000, 0x400},
    };
    if (is("overlap")) map[5].start = 0x1EFF8000;
    if (is("reserved_params")) map[0].type = 0;
    if (is("kernel_in_nvs")) map[3].type = 10;
    const uint32_t base_count = sizeof(map) / sizeof(map[0]);
    // "extension", "extension_short": 136 more descriptors, one page each
    // with a gap between them above 4 GiB, so that the ranges overflow the
    // table into an address-range extension node.
    const bool extended = is("extension") || is("extension_short");
    const uint32_t n = base_count + (extended ? fake_extra_descriptors : 0);
    auto descriptor = [&](uint32_t i) {
        if (i < base_count) return map[i];
        return fake_descriptor{0, 0x100000000ull + uint64_t(i - base_count) * 0x2000, 1};
    };

    auto* d = hw::phys_ptr<uint8_t>(fake_memory_map);
    set_bytes(d, 0, n * fake_descriptor_size);
    for (uint32_t i = 0; i < n; ++i) {
        const fake_descriptor m = descriptor(i);
        uint8_t* e = d + i * fake_descriptor_size;
        copy_bytes(e, &m.type, 4);
        copy_bytes(e + 8, &m.start, 8);
        copy_bytes(e + 24, &m.pages, 8);
    }
    auto* extension = hw::phys_ptr<tovak::setup_data_node>(fake_extension_record);
    auto* extra = reinterpret_cast<tovak::address_range_entry*>(extension + 1);
    auto entry = [&](uint32_t k) -> tovak::address_range_entry& {
        return k < tovak::address_range_table_capacity
                   ? bp->address_range_table[k]
                   : extra[k - tovak::address_range_table_capacity];
    };
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const fake_descriptor m = descriptor(i);
        const uint32_t kind = fake_range_type(m.type);
        if (kind == 0) continue;
        tovak::address_range_entry* last = count ? &entry(count - 1) : nullptr;
        if (last && !is("unmerged") && last->range_type == kind &&
            last->range_base + last->range_length == m.start) {
            last->range_length += m.pages * 4096;
            continue;
        }
        entry(count++) = {m.start, m.pages * 4096, kind};
    }
    if (count > tovak::address_range_table_capacity) {
        if (is("extension_short")) --count;   // the last range left out
        extension->setup_data_next = 0;
        extension->setup_data_type = tovak::SETUP_DATA_ADDRESS_RANGES;
        extension->setup_data_length =
            (count - tovak::address_range_table_capacity) * sizeof(tovak::address_range_entry);
        count = tovak::address_range_table_capacity;
    }
    bp->address_range_count = uint8_t(count);
    bp->e801_memory_kib = is("e801") ? 0x7C00 : 32768;

    const uint64_t signature = is("system_table") ? 0x5453595320494248ull : 0x5453595320494249ull;
    copy_bytes(hw::phys_ptr<void>(fake_system_table), &signature, 8);
    tovak::firmware_info& fi = bp->firmware_info;
    copy_bytes(fi.loader_signature, "EL64", 4);
    fi.system_table_low = fake_system_table;
    fi.descriptor_size = fake_descriptor_size;
    fi.descriptor_version = 1;
    fi.memory_map_low = fake_memory_map;
    fi.memory_map_size = n * fake_descriptor_size;

    tovak::screen_info& si = bp->screen_info;
    set_bytes(&si, 0, sizeof(si));
    si.display_kind = tovak::display_kind_firmware_fb;
    si.fb_width = 1024;
    si.fb_height = 768;
    si.fb_depth = 32;
    si.fb_base = is("fb_in_ram") ? 0x10000000 : 0xFD000000;
    si.fb_line_length = 4096;
    si.fb_size = is("fb_size") ? 4096 * 767 : 4096 * 768;
    si.red_bits = si.green_bits = si.blue_bits = si.reserved_bits = 8;
    si.red_shift = 16;
    si.green_shift = 8;
    si.blue_shift = 0;
    si.reserved_shift = 24;
    si.fb_pages = 1;
    si.fb_capabilities = 1;

    auto* rom = hw::phys_ptr<tovak::pci_rom_record>(fake_rom_record);
    set_bytes(rom, 0, sizeof(*rom));
    rom->node.setup_data_next = is("chain_loop") ? fake_rom_record : 0;
    rom->node.setup_data_type = tovak::SETUP_DATA_PCI_ROM;
    rom->node.setup_data_length = fake_rom_bytes + (is("rom_length") ? 64 : 48);
    rom->rom_vendor_id = 0x1234;
    rom->rom_device_id = 0x5678;
    rom->rom_length = fake_rom_bytes;
    rom->rom_pci_bus = 0;
    rom->rom_pci_device = 3;
    auto* image = reinterpret_cast<uint8_t*>(rom + 1);
    for (uint32_t i = 0; i < fake_rom_bytes; ++i) image[i] = uint8_t(i * 7 + 1);
    image[0] = 0x55;
    image[1] = 0xAA;
    image[2] = fake_rom_bytes / 512;
    bp->boot_header.setup_data = fake_rom_record;
    if (extended) rom->node.setup_data_next = fake_extension_record;   // the extension goes last
    fact("firmware_record", fake_memory_map);
}

// Hardware cursor of the colour text screen, as the BIOS left it.
uint32_t crtc_cursor() {
    hw::outb(0x3D4, 14);
    uint32_t p = uint32_t(hw::inb(0x3D5)) << 8;
    hw::outb(0x3D4, 15);
    p |= hw::inb(0x3D5);
    return p;
}

// Identity map of the first 4 GiB in 2 MiB pages, for the long-mode entry.
struct page_tables {
    alignas(4096) uint64_t top[512];
    alignas(4096) uint64_t third[512];
    alignas(4096) uint64_t second[4][512];
};
page_tables tables;

uint32_t build_identity_map() {
    set_bytes(&tables, 0, sizeof(tables));
    tables.top[0] = uint32_t(uintptr_t(tables.third)) | 0x3;
    for (uint32_t i = 0; i < 4; ++i) {
        tables.third[i] = uint32_t(uintptr_t(tables.second[i])) | 0x3;
        for (uint32_t j = 0; j < 512; ++j)
            tables.second[i][j] = ((uint64_t(i) * 512 + j) << 21) | 0x83;   // present, writable, 2 MiB
    }
    return uint32_t(uintptr_t(tables.top));
}

// Places an ELF64 image's PT_LOAD segments the way the boot image does:
// p_paddr P lands at place + (P - 16 MiB); the bytes past p_filesz are
// cleared. Returns false when the module is no ELF64.
bool place_elf(const uint8_t* elf, uint32_t size, uint32_t place) {
    struct __attribute__((packed)) ehdr {
        uint8_t ident[16];
        uint16_t type, machine;
        uint32_t version;
        uint64_t entry, phoff, shoff;
        uint32_t flags;
        uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
    };
    struct __attribute__((packed)) phdr {
        uint32_t type, flags;
        uint64_t offset, vaddr, paddr, filesz, memsz, align;
    };
    if (size < sizeof(ehdr)) return false;
    const auto* h = reinterpret_cast<const ehdr*>(elf);
    if (h->ident[0] != 0x7F || h->ident[1] != 'E' || h->ident[2] != 'L' || h->ident[3] != 'F' ||
        h->ident[4] != 2)
        return false;
    if (h->phoff + uint64_t(h->phnum) * sizeof(phdr) > size) return false;
    for (uint32_t i = 0; i < h->phnum; ++i) {
        const auto* ph = reinterpret_cast<const phdr*>(elf + h->phoff + i * sizeof(phdr));
        if (ph->type != 1) continue;
        if (ph->offset + ph->filesz > size || ph->paddr < 0x1000000 || ph->memsz < ph->filesz)
            return false;
        const uint64_t dest = uint64_t(place) + (ph->paddr - 0x1000000);
        if (dest + ph->memsz > 0x100000000ull) return false;
        auto* d = hw::phys_ptr<uint8_t>(dest);
        memmove(d, elf + ph->offset, size_t(ph->filesz));
        set_bytes(d + ph->filesz, 0, size_t(ph->memsz - ph->filesz));
        fact("segment", dest);
    }
    return true;
}

} // namespace

extern "C" [[noreturn]] void loader_main(uint32_t magic, uint32_t info_address) {
    fact_text("start", "multiboot");
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    const auto* mbi = hw::phys_ptr<const multiboot_info>(info_address);

    options o;
    if (mbi->flags & mbi_cmdline) parse_options(hw::phys_ptr<const char>(mbi->cmdline), &o);
    if (!(mbi->flags & mbi_modules) || mbi->mods_count != 1) fail("need exactly one module");
    const auto* mod = hw::phys_ptr<const multiboot_module>(mbi->mods_addr);
    const uint32_t module_start = mod->mod_start;
    const uint32_t module_size = mod->mod_end - mod->mod_start;

    const uint32_t loader_first = 0x400000;
    const uint32_t loader_last = uint32_t(uintptr_t(loader_end));
    if (o.cmdline_at == 0) o.cmdline_at = o.params + 0x1000;
    if (o.place < 0x100000) fail("place below 1 MiB");
    if (overlaps(o.place, module_size, loader_first, loader_last - loader_first))
        fail("place overlaps the loader");
    if (overlaps(o.params, 0x1000, o.place, module_size) ||
        overlaps(o.params, 0x1000, loader_first, loader_last - loader_first))
        fail("params overlap");
    if (o.cmdline && overlaps(o.cmdline_at, o.cmdline_length + 1, o.params, 0x1000))
        fail("command line overlaps params");

    fact("module", module_start);
    fact("module_size", module_size);
    fact("place", o.place);
    fact("params", o.params);

    // ---------------------------------------------- dirty output area
    if (o.dirty != 0) {
        const uint64_t mask = uint64_t(o.align != 0 && (o.align & (o.align - 1)) == 0 ? o.align : 0x200000) - 1;
        uint64_t output = (uint64_t(o.place) + mask) & ~mask;
        if (output < 0x1000000) output = 0x1000000;
        if (output + o.dirty > 0x100000000ull || overlaps(output, o.dirty, module_start, module_size) ||
            overlaps(output, o.dirty, loader_first, loader_last - loader_first) ||
            overlaps(output, o.dirty, o.params, 0x1000) ||
            (o.cmdline && overlaps(output, o.dirty, o.cmdline_at, o.cmdline_length + 1)))
            fail("dirty range overlaps the loader, the module or its records");
        set_bytes(hw::phys_ptr<void>(uint32_t(output)), 0xFF, o.dirty);
        fact("dirty", uint32_t(output));
        fact("dirty_size", o.dirty);
    }

    // ------------------------------------------------------ the image
    if (o.entry == 'e') {
        if (!place_elf(hw::phys_ptr<const uint8_t>(module_start), module_size, o.place))
            fail("module is no loadable ELF64");
    } else {
        memmove(hw::phys_ptr<void>(o.place), hw::phys_ptr<const void>(module_start), module_size);
    }

    // ----------------------------------------------------- boot_params
    auto* raw = hw::phys_ptr<uint8_t>(o.params);
    set_bytes(raw, 0, sizeof(tovak::boot_params));
    auto* bp = reinterpret_cast<tovak::boot_params*>(raw);
    if (o.junk) {
        for (const auto& r : tovak::stale_ranges)
            for (unsigned off = r.first; off < unsigned(r.first) + r.bytes; ++off)
                if (!junk_skipped(off)) raw[off] = junk_byte(off);
    }
    bp->clear_marker = uint8_t(o.clear_marker);

    if (o.screen) {
        tovak::screen_info& s = bp->screen_info;
        s.video_mode = uint8_t(o.video_mode);
        s.text_columns = uint8_t(o.cols);
        s.text_rows = uint8_t(o.rows);
        s.display_kind = tovak::display_kind_vga_text;
        s.font_height = 16;
        if (o.cursor_given) {
            s.cursor_column = uint8_t(o.cursor_col);
            s.cursor_row = uint8_t(o.cursor_row);
        } else if (o.cols != 0) {
            const uint32_t p = crtc_cursor();
            s.cursor_column = uint8_t(p % o.cols);
            s.cursor_row = uint8_t(p / o.cols);
        }
    }

    if ((mbi->flags & mbi_memory)) {
        bp->e801_memory_kib = mbi->mem_upper;
        bp->screen_info.extended_memory_kib = uint16_t(mbi->mem_upper > 0xFFFF ? 0xFFFF : mbi->mem_upper);
    }
    if (o.e820 && (mbi->flags & mbi_mmap)) {
        uint32_t n = 0;
        for (uint32_t at = mbi->mmap_addr; at < mbi->mmap_addr + mbi->mmap_length &&
                                           n < tovak::address_range_table_capacity;) {
            const auto* e = hw::phys_ptr<const multiboot_mmap_entry>(at);
            bp->address_range_table[n].range_base = e->base;
            bp->address_range_table[n].range_length = e->length;
            bp->address_range_table[n].range_type = e->type;
            ++n;
            at += e->size + 4;
        }
        bp->address_range_count = uint8_t(n);
    }

    tovak::boot_header& h = bp->boot_header;
    h.header_magic = tovak::header_magic_hdrs;
    h.protocol_version = 0x020F;
    h.boot_signature = tovak::boot_sector_signature;
    h.loader_id = uint8_t(o.loader_id);
    uint32_t flags = o.load_flags_given ? o.load_flags : (o.place >= 0x100000 ? tovak::loaded_high_flag : 0);
    if (o.noreload) flags |= tovak::no_segment_reload_flag;
    h.load_flags = uint8_t(flags);
    h.video_mode_request = 0xFFFF;
    h.entry32_address = o.place;
    h.load_alignment = o.align;
    h.relocatable = 1;
    h.min_alignment_log2 = 21;
    h.extended_load_flags = tovak::entry64_flag;
    h.preferred_address = 0x1000000;
    if (o.firmware >= 0) fill_firmware_record(bp, o.firmware);
    if (o.cmdline) {
        auto* line = hw::phys_ptr<char>(o.cmdline_at);
        memmove(line, o.cmdline, o.cmdline_length);
        line[o.cmdline_length] = 0;
        h.command_line_address = o.cmdline_at;
        bp->command_line_address_high = 0;
        h.command_line_max = 2047;
    }

    // The header as written, and as the kernel should find it behind the
    // image, which clears base_randomized_flag and touches nothing else there.
    tovak::boot_header expected = h;
    fact("header_sum", fnv1a(reinterpret_cast<const uint8_t*>(&expected), sizeof(expected)));
    expected.load_flags &= uint8_t(~tovak::base_randomized_flag);
    fact("header_sum_image", fnv1a(reinterpret_cast<const uint8_t*>(&expected), sizeof(expected)));
    fact("address_range_sum", fnv1a(reinterpret_cast<const uint8_t*>(bp->address_range_table),
                                    sizeof(bp->address_range_table)));
    fact("load_flags", h.load_flags);
    fact("clear_marker", bp->clear_marker);
    if (o.cmdline) fact("cmdline_at", o.cmdline_at);
    fact("cursor_column", bp->screen_info.cursor_column);
    fact("cursor_row", bp->screen_info.cursor_row);
    fact("address_range_count", bp->address_range_count);

    // ------------------------------------------------------------ jump
    if (o.entry == 'h') {
        // A system table that fails the signature check: "IBI SYSX".
        set_bytes(handover_system_table, 0, sizeof handover_system_table);
        copy_bytes(handover_system_table, "IBI SYSX", 8);
        uint32_t pdpt = 0;
        if (o.pae_paging) {
            for (uint32_t t = 0; t < 4; ++t) {
                for (uint32_t i = 0; i < 512; ++i)
                    pae_directories[t][i] = (uint64_t(t) << 30) | (uint64_t(i) << 21) | 0x83;
                pae_pdpt[t] = uint64_t(uintptr_t(pae_directories[t])) | 1;
            }
            pdpt = uint32_t(uintptr_t(pae_pdpt));
        }
        const uint32_t entry = o.place + firmware_handover_offset;
        fact("system_table", uint32_t(uintptr_t(handover_system_table)));
        fact("pdpt", pdpt);
        fact_text("mode", o.pae_paging ? "protected-paged" : "protected");
        put_str("loader: jump entry=");
        put_hex(entry);
        put_str(" tsc=");
        put_hex(read_tsc());
        put_char('\n');
        enter_handover32(entry, o.params, uint32_t(uintptr_t(handover_system_table)), pdpt);
    }
    if (o.entry == '3') {
        uint32_t selector = 0x18;
        if (o.noreload) {
            loader_gdt[3] = 0;   // a reload of 0x18 now faults
            selector = 0x20;
        }
        fact("data_selector", selector);
        fact_text("mode", "protected");
        const uint64_t tsc = read_tsc();
        put_str("loader: jump entry=");
        put_hex(o.place);
        put_str(" tsc=");
        put_hex(tsc);
        put_char('\n');
        enter_32bit(o.place, o.params, selector, o.cr0);
    }
    const uint32_t pml4 = build_identity_map();
    const uint32_t target = o.entry == '6' ? o.place + 0x200 : o.place;
    fact("cr3", pml4);
    fact("stack_top", uint32_t(uintptr_t(loader_stack_top)));
    fact_text("mode", "long");
    const uint64_t tsc = read_tsc();
    put_str("loader: jump entry=");
    put_hex(target);
    put_str(" tsc=");
    put_hex(tsc);
    put_char('\n');
    enter_64bit(target, o.params, pml4, uint32_t(uintptr_t(loader_stack_top)));
}
