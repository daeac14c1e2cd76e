// The setup code's main sequence, called once by setup_entry with the
// zero-filled data cleared and CS = DS = ES = SS = the setup segment.
#include "setup_runtime_interface.h"

#include "bios_queries.h"
#include "cpu_check.h"
#include "memory_check.h"
#include "protected_mode.h"
#include "serial_console.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/segment_mem.h"
#include "video.h"

namespace {

// Old command-line protocol: a loader that does not fill
// command_line_address leaves the magic and the line's offset in the first
// sector instead. The line lies in the setup segment when its offset is
// below setup_move_limit, else in segment 0x9000.
void legacy_command_line() {
    tovak::boot_header& h = boot_params.boot_header;
    if (h.command_line_address != 0 || legacy_cmdline_magic != legacy_cmdline_magic_value) return;
    const uint16_t offset = legacy_cmdline_offset;
    const uint32_t segment = offset < h.setup_move_limit ? hw::get_ds() : 0x9000;
    h.command_line_address = segment * 16 + offset;
}

// The heap from setup_memory_end up to the heap end that the loader
// granted, but never closer than 512 bytes to the stack. A loader that
// granted none leaves the heap empty.
void grant_heap() {
    const tovak::boot_header& h = boot_params.boot_header;
    if (!(h.load_flags & tovak::heap_valid_flag)) {
        print_string("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    uint32_t limit = uint32_t(h.heap_end_offset) + 0x200; // 32 bits: no wrap at 64 KiB
    const uint32_t stack_floor = hw::read_stack_pointer() - 0x200;
    if (limit > stack_floor) limit = stack_floor;
    setup_heap_limit = limit;
}

// Tells the BIOS that the operating system will run in long mode.
void announce_long_mode() {
    bios_call_regs in;
    bios_regs_init(&in);
    in.ax = 0xEC00;
    in.bx = 2;
    bios_call(bios_int_system, &in, nullptr);
}

// The shift and lock state, then the fastest typematic rate and the
// shortest delay (AL = 5, BX = 0).
void keyboard_setup() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(bios_int_keyboard, &in, &out);
    boot_params.keyboard_flags = out.al;

    in.ax = 0x0305;
    bios_call(bios_int_keyboard, &in, nullptr);
}

// SpeedStep: the four registers as the BIOS returns them, carry or not.
void speedstep_query() {
    bios_call_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xE980;
    in.edx = 0x47534943; // "GSIC"
    bios_call(bios_int_system, &in, &out);
    boot_params.speedstep_eax = out.eax;
    boot_params.speedstep_ebx = out.ebx;
    boot_params.speedstep_ecx = out.ecx;
    boot_params.speedstep_edx = out.edx;
}

} // namespace

extern "C" void setup_main() {
    copy_bytes(&boot_params.boot_header, &setup_header_image, sizeof(tovak::boot_header));
    legacy_command_line();

    configure_serial_console();

    // A line that no segment reaches counts as asking for "debug", as does
    // no line at all (the lookup gives -1 then).
    const uint32_t command_line = boot_params.boot_header.command_line_address;
    if (command_line > real_mode_address_limit || find_option_word_at(command_line, "debug") != 0)
        print_string("early console in setup code\n");

    grant_heap();

    // Before any BIOS query: a refused processor sees only console output.
    if (cpu_requirements_check() != 0) {
        print_string("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    announce_long_mode();
    memory_size_probe();
    keyboard_setup();
    system_config_query();
    speedstep_query();
    select_video_mode();
    // Last, so that a refusal stays on the screen the mode selection left.
    check_output_area();
    protected_mode_enter();
}
