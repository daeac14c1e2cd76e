// The hooks of the shared routines (lib/image_hooks.h) for host tests that
// link the shared routines without an image: serial_port_base, and a
// find_option_value that reads the command line at command_line_address
// with the 64-bit images' scanner. The images' own hooks are tested with
// their images (tests/decompressor/, tests/setup/).
#pragma once

#include <cstdint>

#include "image_hooks.h"

namespace fake {

// Physical address of the line that find_option_value reads; 0 = none.
extern uint64_t command_line_address;

} // namespace fake
