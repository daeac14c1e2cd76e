/*
 * Makes memory above 1 MiB addressable by opening the A20 line. a20_enable asks by one route after
 * another and relies on check_a20_open alone for the result, not on what a route reports.
 * kbc_drain does double duty: its result decides whether the keyboard controller route is tried,
 * and it separates that route's command and data writes. The memory test overwrites FS and GS, so
 * a caller that needs them must reload them.
 */
#include "a20.h"

#include "tovak/hw/bios_call.h"
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"

#include "setup_runtime_interface.h"

namespace {

constexpr uint16_t probe_low_offset = 0x200;   // 0000:0200, linear 0x000200
constexpr uint16_t probe_high_offset = 0x210;  // FFFF:0210, linear 0x100200
constexpr uint8_t kbc_status_output_full = 0x01;
constexpr uint8_t kbc_status_input_full = 0x02;
constexpr uint8_t kbc_command_write_output = 0xD1;
constexpr uint8_t kbc_output_a20_on = 0xDF;
constexpr uint8_t kbc_command_null = 0xFF;
constexpr uint8_t fast_a20_bit = 0x02;
constexpr uint8_t fast_reset_bit = 0x01;

void bios_a20_request() {
    bios_call_regs regs;
    bios_regs_init(&regs);
    regs.ax = 0x2401; // enable A20 gate
    bios_call(bios_int_system, &regs, nullptr);
}

void kbc_a20_request() {
    kbc_drain();
    hw::outb(kbc_status_port, kbc_command_write_output);
    kbc_drain();
    hw::outb(kbc_data_port, kbc_output_a20_on);
    kbc_drain();
    hw::outb(kbc_status_port, kbc_command_null); // lets the output port settle
    kbc_drain();
}

void fast_a20_request() {
    uint8_t v = hw::inb(system_control_port);
    v |= fast_a20_bit;
    // A 1 written to bit 0 of this port resets the machine, so the bit is cleared whatever was
    // read.
    v &= static_cast<uint8_t>(~fast_reset_bit);
    hw::outb(system_control_port, v);
}

} // namespace

int check_a20_open(uint32_t iterations) {
    hw::set_fs(0x0000);
    hw::set_gs(0xFFFF);
    const uint32_t saved = hw::fs_read32(probe_low_offset);
    uint32_t counter = saved;
    int open = 0;
    for (uint32_t n = 0; n < iterations; ++n) {
        // A fresh value on each try rules out a chance match. With the line closed the high read
        // returns counter itself; with it open, the unrelated word there can match one try but not
        // the next.
        ++counter;
        hw::fs_write32(probe_low_offset, counter);
        hw::io_delay();
        if (hw::gs_read32(probe_high_offset) != counter) {
            open = 1;
            break;
        }
    }
    hw::fs_write32(probe_low_offset, saved);
    return open;
}

int32_t kbc_drain() {
    int absent_reads = 0;
    for (uint32_t poll = 0; poll < kbc_drain_polls; ++poll) {
        hw::io_delay();
        const uint8_t status = hw::inb(kbc_status_port);
        // A floating bus reads 0xFF; a controller can too, now and then.
        if (status == 0xFF && ++absent_reads == kbc_absent_status_reads) return -1;
        // A status of 0xFF below the limit has this bit set too, so it costs a data read and
        // another poll.
        if (status & kbc_status_output_full) {
            hw::io_delay();
            (void)hw::inb(kbc_data_port);
            continue;
        }
        if (!(status & kbc_status_input_full)) return 0;
    }
    return -1;
}

int32_t a20_enable() {
    for (int attempt = 0; attempt < a20_attempts; ++attempt) {
        // Testing first means that a line already open needs no BIOS call.
        if (check_a20_open(a20_short_test_iterations)) return 0;

        bios_a20_request();
        if (check_a20_open(a20_short_test_iterations)) return 0;

        // The drain also gives a slow BIOS time to finish.
        const int32_t kbc = kbc_drain();
        if (check_a20_open(a20_short_test_iterations)) return 0;

        if (kbc == 0) {
            kbc_a20_request();
            if (check_a20_open(a20_long_test_iterations)) return 0;
        }

        fast_a20_request();
        if (check_a20_open(a20_long_test_iterations)) return 0;
    }
    return -1;
}
