// What each image that links the shared routines provides itself. The
// protected-mode image defines both in decompressor/ (console.cpp,
// command_line.cpp), the setup code in setup/ (bios_runtime.cpp,
// command_line.cpp); an image that leaves one out does not link. A host
// test of the shared routines alone takes them from tests/fakes/
// (fake_image_hooks.h).
#pragma once

#include <stdint.h>

extern "C" {

// I/O base port of the serial console's UART, 0 = none. The image's
// console defines it (in zero-filled data); serial_port_setup sets it.
extern int32_t serial_port_base;

// The value of the last name=value word on the image's command line, as
// find_option_value_at reads it (see cmdline_scan.h): -1 when the image
// has no line or no such word, else the value's full length.
int find_option_value(const char* name, char* buffer, int size);

}
