#include "bios_queries.h"

#include "setup_runtime_interface.h"
#include "tovak/hw/segment_mem.h"

tovak::address_range_entry address_range_buffer;

namespace {

inline bool carry_set(const bios_call_regs& r) { return (r.eflags & eflags_carry) != 0; }

// E820h: entry after entry until the BIOS says the map ends (EBX 0), fails
// (carry: keep what came so far), answers without the signature (a BIOS
// that does not know the call: count none) or the table is full.
void probe_address_map() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.eax = 0xE820;
    in.ecx = sizeof(tovak::address_range_entry);
    in.edx = smap_signature;
    in.di = uint16_t(setup_offset(&address_range_buffer));

    uint32_t count = 0;
    for (;;) {
        bios_call(bios_int_system, &in, &out);
        in.ebx = out.ebx; // the continuation, for the next call
        if (carry_set(out)) break;
        if (out.eax != smap_signature) {
            count = 0;
            break;
        }
        // Taken as the BIOS wrote it, 20 bytes whatever ECX says.
        copy_bytes(&boot_params.address_range_table[count], &address_range_buffer,
                   sizeof(tovak::address_range_entry));
        ++count;
        if (count >= tovak::address_range_table_capacity || out.ebx == 0) break;
    }
    boot_params.address_range_count = uint8_t(count);
}

// E801h: KiB from 1 MiB to 16 MiB in AX (or CX), 64 KiB blocks above
// 16 MiB in BX (or DX).
void probe_e801() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xE801;
    bios_call(bios_int_system, &in, &out);
    if (carry_set(out)) return;

    uint16_t low_kib = out.ax, high_blocks = out.bx;
    if (out.cx != 0 || out.dx != 0) {
        low_kib = out.cx;
        high_blocks = out.dx;
    }
    if (low_kib > 0x3C00) return; // more than 15 MiB below 16 MiB: nonsense
    if (low_kib == 0x3C00)
        boot_params.e801_memory_kib = (uint32_t(high_blocks) << 6) + 0x3C00;
    else
        boot_params.e801_memory_kib = low_kib;
}

// 88h: KiB above 1 MiB, as the BIOS returns it (carry not tested).
void probe_extended_memory() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x88;
    bios_call(bios_int_system, &in, &out);
    boot_params.screen_info.extended_memory_kib = out.ax;
}

} // namespace

void memory_size_probe() {
    probe_address_map();
    probe_e801();
    probe_extended_memory();
}

void system_config_query() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0xC0;
    bios_call(bios_int_system, &in, &out);
    if (carry_set(out)) return;

    // The table at ES:BX begins with its own length word.
    const uint16_t saved_fs = hw::get_fs();
    hw::set_fs(out.es);
    uint32_t length = hw::fs_read16(out.bx);
    if (length > sizeof(boot_params.system_config_table)) length = sizeof(boot_params.system_config_table);
    copy_from_segment(boot_params.system_config_table, out.bx, length);
    hw::set_fs(saved_fs);
}
