// Serial console set-up from the "earlyprintk" and "console" options.
// The same source builds into the setup code's 16-bit image, where it
// programs the UART and sets the setup code's own serial_port_base; each
// image supplies its own find_option_value and serial_port_base.
#pragma once

#include <stdint.h>

extern "C" {

// I/O base port of the serial console's UART, 0 = none. Defined by the
// image's console; set here only, by serial_port_setup.
extern int32_t serial_port_base;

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

}
