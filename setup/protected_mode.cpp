/*
 * Makes the machine quiet, then turns segment-relative offsets into linear addresses and leaves
 * real mode for good. The steps depend on their order: interrupts stop before the interrupt table
 * is emptied, and the descriptor table is loaded before the switch.
 */
#include "protected_mode.h"

#include "tovak/boot_params.h"
#include "tovak/hw/bios_call.h"
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"

#include "a20.h"
#include "setup_runtime_interface.h"

alignas(8) uint64_t setup_code_gdt[5] = {
    0,
    0,
    0x00CF9B000000FFFFull, // 0x10: code, base 0, 4 GiB, execute/read, 32-bit
    0x00CF93000000FFFFull, // 0x18: data, base 0, 4 GiB, read/write, 32-bit
    0x0000890010000067ull, // 0x20: 32-bit task segment, base 0x1000, 104 bytes
};
hw::descriptor_table_register32 setup_code_gdt_pointer;
const hw::descriptor_table_register32 setup_null_idt = {0, 0};

void protected_mode_enter() {
    const uint32_t hook = boot_params.boot_header.realmode_hook;
    if (hook) {
        // The hook runs in place of the else branch, so turning interrupts and NMI off is left to
        // it.
        real_mode_far_call(hook);
    } else {
        hw::interrupts_off();
        hw::outb(cmos_index_port, cmos_nmi_off);
        hw::io_delay();
    }

    if (a20_enable() != 0) {
        print_string("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    hw::outb(x87_clear_busy_port, 0);
    hw::io_delay();
    hw::outb(x87_reset_port, 0);
    hw::io_delay();

    hw::outb(pic_secondary_mask_port, pic_secondary_mask);
    hw::io_delay();
    hw::outb(pic_primary_mask_port, pic_primary_mask);
    hw::io_delay();

    // With limit 0 no vector can be reached, so BIOS calls, including print_string's, must come
    // earlier.
    hw::load_idt32(&setup_null_idt);

    // Linear addresses need the segment added: DS = 0x9000 gives 0x90000.
    const uint32_t segment_base = uint32_t(hw::get_ds()) * 16;
    setup_code_gdt_pointer.limit = setup_code_gdt_limit;
    setup_code_gdt_pointer.base = segment_base + setup_offset(setup_code_gdt);
    hw::load_gdt32(&setup_code_gdt_pointer);

    protected_mode_switch(boot_params.boot_header.entry32_address,
                          segment_base + setup_offset(&boot_params));
}
