// The decompressor's early console: the VGA text screen that screen_info
// describes and the serial port chosen on the command line.
#pragma once

#include <stdint.h>

#include "image_hooks.h"
#include "tovak/boot_params.h"

extern "C" {

// Console globals. They live in the zero-filled area, so each is 0 until set.
extern tovak::boot_params* current_boot_params;
extern uint64_t text_buffer;      // 0xB0000 (monochrome) or 0xB8000
extern int32_t crtc_index_port;   // 0x3B4 or 0x3D4; data register is +1
extern int32_t screen_rows;
extern int32_t screen_cols;
// serial_port_base (image_hooks.h) is defined here too: 0 = no serial console.

void console_write(const char* text);
void scroll_text_screen();
[[noreturn]] void fatal_error(const char* message);

}
