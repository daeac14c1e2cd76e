#include "memory_check.h"

#include "setup_runtime_interface.h"
#include "tovak/boot_constants.h"

namespace {

constexpr uint32_t usable_ram = 1;                       // E820h type 1

// [first, end): end is the first byte past the range.
struct range {
    uint64_t first;
    uint64_t end;
};

bool overlap(const range& a, const range& b) { return a.first < b.end && b.first < a.end; }

// An address as hex: 8 digits, more when it lies above 4 GiB.
void format_address(char* out, uint64_t address) {
    const uint32_t high = uint32_t(address >> 32), low = uint32_t(address);
    if (high != 0)
        format_string(out, "0x%x%08x", high, low);
    else
        format_string(out, "0x%08x", low);
}

[[noreturn]] void refuse(const char* what, const range& r, const range& area) {
    char from[24], to[24], area_from[24], area_to[24];
    format_address(from, r.first);
    format_address(to, r.end - 1);
    format_address(area_from, area.first);
    format_address(area_to, area.end - 1);
    print_formatted("Unable to boot - %s at %s-%s lies inside the kernel's output area %s-%s.\n", what, from,
                    to, area_from, area_to);
    setup_halt();
}

// Whether the usable entries of the map cover the whole area, and no entry
// of another type claims a byte of it.
bool usable_in_map(const range& area) {
    const uint32_t count = boot_params.address_range_count;
    for (uint32_t i = 0; i < count; ++i) {
        const tovak::address_range_entry& e = boot_params.address_range_table[i];
        const range r{e.range_base, e.range_base + e.range_length};
        if (e.range_type != usable_ram && e.range_length != 0 && overlap(r, area)) return false;
    }
    // Walk from the area's start to its end through usable entries; each
    // step ends at a different entry's end, so `count` steps suffice.
    uint64_t covered = area.first;
    for (uint32_t step = 0; step <= count && covered < area.end; ++step) {
        uint64_t reach = covered;
        for (uint32_t i = 0; i < count; ++i) {
            const tovak::address_range_entry& e = boot_params.address_range_table[i];
            const uint64_t end = e.range_base + e.range_length;
            if (e.range_type == usable_ram && e.range_base <= covered && end > reach) reach = end;
        }
        if (reach == covered) return false;
        covered = reach;
    }
    return covered >= area.end;
}

} // namespace

uint64_t expected_output_address(uint32_t image_start, uint32_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = tovak::image_load_alignment;
    const uint64_t mask = uint64_t(alignment) - 1;
    const uint64_t output = (uint64_t(image_start) + mask) & ~mask;
    return output < tovak::lowest_output_address ? tovak::lowest_output_address : output;
}

void check_output_area() {
    const tovak::boot_header& h = boot_params.boot_header;
    const uint64_t output = expected_output_address(h.entry32_address, h.load_alignment);
    const range area{output, output + h.init_area_size};
    if (area.end <= area.first) return;

    if (boot_params.address_range_count != 0 && !usable_in_map(area)) {
        char area_from[24], area_to[24];
        format_address(area_from, area.first);
        format_address(area_to, area.end - 1);
        print_formatted("Unable to boot - not enough memory: the kernel's output area %s-%s "
                        "is not all usable RAM.\n",
                        area_from, area_to);
        setup_halt();
    }

    const uint64_t initrd = (uint64_t(boot_params.initrd_address_high) << 32) | h.initrd_address;
    const uint64_t initrd_size = (uint64_t(boot_params.initrd_size_high) << 32) | h.initrd_size;
    if (initrd_size != 0 && overlap({initrd, initrd + initrd_size}, area))
        refuse("the initial RAM disk", {initrd, initrd + initrd_size}, area);

    // The line may run up to command_line_max bytes and its NUL.
    const uint64_t line = h.command_line_address;
    if (line != 0 && overlap({line, line + uint64_t(h.command_line_max) + 1}, area))
        refuse("the command line", {line, line + uint64_t(h.command_line_max) + 1}, area);

    // boot_params itself lies in the setup segment, below 1 MiB: never in
    // the area, which starts at 16 MiB or higher.
}
