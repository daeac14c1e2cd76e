// The setup code's runtime: the fatal halt, the BIOS register record
// helpers, the console (BIOS teletype plus an optional serial port), the
// copy routines, the bump heap's two words, the formatter and the
// command-line lookups. Everything here runs in 16-bit real mode with
// 32-bit operands, with CS = DS = ES = SS = the setup segment, whose
// offset 0 is the first byte of the image.
//
// Host builds compile the same sources for unit tests; there a pointer is
// a host address and the setup segment's header and first-sector words are
// plain objects (tests/fakes/fake_setup_segment.cpp) that a test fills.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "cmdline_scan.h"
#include "image_hooks.h"
#include "memory_routines.h"
#include "tovak/boot_params.h"
#include "tovak/hw/bios_call.h"

// The record handed to the protected-mode image; it lies in the zero-filled
// data, so every byte that nothing writes is 0.
extern tovak::boot_params boot_params;

extern "C" {

// ---------------------------------------------------------- entry and halt
// Real-mode entry (entry_jump lands here); never returns.
[[noreturn]] void setup_entry();
// The main sequence; setup_entry calls it once. Never returns.
[[noreturn]] void setup_main();
// Halts for good: an interrupt that wakes the processor returns to the HLT.
[[noreturn]] void setup_halt();

// --------------------------------------------------------------------- BIOS
// All 44 bytes 0, EFLAGS = carry only, DS and ES = the current DS, FS and GS
// as they are.
void bios_regs_init(bios_call_regs* regs);

// ------------------------------------------------------------------ console
// serial_port_base (image_hooks.h) is defined here: 0 = no serial console.
// The low byte of c on the BIOS teletype and, when a serial port is set up,
// on the UART; "\n" goes out as CR LF on both.
void print_char(int c);
void print_string(const char* text);

// -------------------------------------------------------------------- copies
// copy_bytes (memory_routines.h) is defined here as a string move: count / 4
// four-byte units, then count % 4 bytes, forward. The segment copies below
// move the same way.
// copy_bytes with the source at an offset in the segment that FS holds.
void* copy_from_segment(void* destination, uint32_t fs_source, size_t count);
// The same with the destination at an offset in the segment that FS holds;
// returns that offset.
uint32_t copy_to_segment(uint32_t fs_destination, const void* source, size_t count);

// ---------------------------------------------------------------------- heap
// The bump heap between setup_memory_end and setup_heap_limit: the first
// free offset and the offset just past the last usable byte. Both start at
// setup_memory_end (no heap until setup_main grants one).
extern uint32_t setup_heap_top;
extern uint32_t setup_heap_limit;

// ---------------------------------------------------------------- formatter
inline constexpr int zero_pad_flag = 1;
inline constexpr int signed_flag = 2;
inline constexpr int plus_sign_flag = 4;
inline constexpr int space_sign_flag = 8;
inline constexpr int left_justify_flag = 16;
inline constexpr int lower_case_flag = 32;
inline constexpr int alternate_form_flag = 64;

extern const char format_digits[16];

// One integer in base 2..16 at out; returns the position past it (no NUL).
// Width and precision are -1 when none was given.
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags);
// printf-like formatting into buf, NUL-terminated; returns the characters
// written without the NUL.
int format_to_buffer(char* buf, const char* format, va_list args);
// Formats into a 1024-byte stack buffer and prints it.
int print_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into the caller's buffer, without a bound.
int format_string(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ------------------------------------------------------------- command line
// find_option_value_at and find_option_word_at (cmdline_scan.h) read the
// line through FS here, at addresses up to 0xFFFFF. find_option_value
// (image_hooks.h) scans boot_params' command_line_address, and returns -1
// without a scan when that lies above 0xFFFFF.
// Bytes before the first NUL, but at most limit (unsigned: -1 is no limit).
uint32_t string_length_max(const char* text, uint32_t limit);

} // extern "C"

// Highest command-line address the setup code can reach through a segment.
inline constexpr uint32_t real_mode_address_limit = 0xFFFFF;

// Offset in the setup segment of an object of the setup code. On the
// machine a near pointer is that offset; on the host it is a stand-in.
inline uint32_t setup_offset(const void* p) { return uint16_t(uintptr_t(p)); }

// The end of the zero-filled data (setup_zero_area) in the setup segment;
// the heap starts here.
#if defined(TOVAK_HOST)
// The value of the setup link (setup_link_layout.h is written from the
// link's symbols at build time), so host tests run on the layout that ships.
#include "setup_link_layout.h"
inline constexpr uint32_t host_setup_memory_end = TOVAK_LINKED_SETUP_MEMORY_END;
inline uint32_t setup_memory_end_offset() { return host_setup_memory_end; }
#else
extern "C" char setup_memory_end[]; // defined by the linker script
inline uint32_t setup_memory_end_offset() { return setup_offset(setup_memory_end); }
#endif

// The first-sector words of the old command-line protocol and the header as
// the loader left them in the setup segment (offsets 0x20, 0x22, 0x1F1).
// They are memory that the loader writes, not constants of the link.
extern "C" volatile uint16_t legacy_cmdline_magic;
extern "C" volatile uint16_t legacy_cmdline_offset;
extern "C" tovak::boot_header setup_header_image;
inline constexpr uint16_t legacy_cmdline_magic_value = 0xA33F;
