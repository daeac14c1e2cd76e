// The A20 address line: a memory test that tells an open line from one that
// folds addresses at 1 MiB, the 8042 keyboard controller's wait, and the
// three ways of opening the line (BIOS, keyboard controller, system control
// port), tried in that order up to 255 times.
#pragma once

#include <stdint.h>

inline constexpr uint32_t a20_short_test_iterations = 32;
inline constexpr uint32_t a20_long_test_iterations = 0x200000;
inline constexpr int a20_attempts = 255;
inline constexpr uint32_t kbc_drain_polls = 100000;
inline constexpr int kbc_absent_status_reads = 32;

inline constexpr uint16_t kbc_data_port = 0x60;
inline constexpr uint16_t kbc_status_port = 0x64; // reads: status; writes: command
inline constexpr uint16_t system_control_port = 0x92;

// Nonzero when the line is open: a word written at 0000:0200 does not show
// at FFFF:0210 (linear 0x100200) within `iterations` tries. The word at
// 0000:0200 is restored; FS is left 0x0000 and GS 0xFFFF.
int check_a20_open(uint32_t iterations);
// 0 once the 8042's input buffer is empty; -1 when there is no controller
// (the 32nd status read of 0xFF) or the polls ran out. Output bytes that
// turn up meanwhile are read and dropped.
int32_t kbc_drain();
// 0 when the line is open, -1 when 255 attempts did not open it.
int32_t a20_enable();
