// The setup code's main sequence, called once by setup_entry with the
// zero-filled data cleared and CS = DS = ES = SS = the setup segment.
#include "setup_runtime_interface.h"

#include "serial_console.h"
#include "tovak/hw/segment_mem.h"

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

    // The rest of the sequence (heap limit, processor check, BIOS queries,
    // video mode, protected-mode switch) is not part of this build yet:
    // stop here.
    setup_halt();
}
