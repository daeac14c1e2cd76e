// Serial console set-up from the "earlyprintk" and "console" options.
// The same source builds into the setup code's 16-bit image, where it
// programs the UART and sets the setup code's own serial_port_base.
#pragma once

#include <stdint.h>

extern "C" {

void configure_serial_console();
void parse_early_print_option();
void parse_console_option();
void serial_port_setup(int32_t port, int32_t rate);
uint32_t read_current_baud(int32_t port);

}
