// Serial console: set-up from the "earlyprintk" and "console" options and
// the byte transmit with its bounded wait. The same source builds into
// every image; each image supplies find_option_value and serial_port_base
// (image_hooks.h).
#pragma once

#include <stdint.h>

#include "image_hooks.h"

extern "C" {

// Base ports of ttyS0 and ttyS1.
extern const uint32_t serial_base_table[2];

// Reads "earlyprintk", then "console" when that chose no port; programs at
// most one UART.
void configure_serial_console();
void parse_early_print_option();
void parse_console_option();
// Programs the UART at `port` (not 0) for `rate` baud (not 0), 8N1, then
// records the port in serial_port_base.
void serial_port_setup(int32_t port, int32_t rate);
// 115200 / the divisor that the UART at `port` holds, 0 when that is 0.
uint32_t read_current_baud(int32_t port);

// One byte to the transmitter of the UART at serial_port_base, after a
// bounded wait for its holding register to empty: at most 65,535 status
// reads with a pause between two of them; an absent or stuck UART gets
// the byte anyway.
void serial_put_byte(uint8_t byte);

}
