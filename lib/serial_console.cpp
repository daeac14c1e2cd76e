#include "serial_console.h"

#include "string_routines.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/port_io.h"

// The setup code compiles this file for real mode: nothing here may depend
// on an image's own globals beyond the hooks of image_hooks.h.

namespace {

constexpr int32_t default_port = 0x3F8;
constexpr int32_t default_rate = 9600;
constexpr int32_t clock_rate = 115200;

// Register offsets from the UART's base port.
constexpr uint32_t reg_dll = 0; // divisor latch, low byte (LCR bit 7 set)
constexpr uint32_t reg_dlm = 1; // divisor latch, high byte (LCR bit 7 set)
constexpr uint32_t reg_ier = 1;
constexpr uint32_t reg_fcr = 2;
constexpr uint32_t reg_lcr = 3;
constexpr uint32_t reg_mcr = 4;
constexpr uint32_t reg_thr = 0; // transmitter holding register
constexpr uint32_t reg_lsr = 5; // line status register

constexpr uint8_t lsr_transmit_empty = 0x20;
constexpr uint32_t transmit_wait_reads = 65535;

constexpr uint8_t lcr_8n1 = 0x03;
constexpr uint8_t lcr_divisor_latch = 0x80;
constexpr uint8_t mcr_dtr_rts = 0x03;

// Only the low 16 bits of port + offset reach the I/O instruction.
inline uint16_t uart_port(int32_t port, uint32_t offset) {
    return static_cast<uint16_t>(static_cast<uint32_t>(port) + offset);
}

inline uint8_t uart_read(int32_t port, uint32_t offset) { return hw::inb(uart_port(port, offset)); }
inline void uart_write(int32_t port, uint32_t offset, uint8_t value) {
    hw::outb(uart_port(port, offset), value);
}

// Ports and rates are the low 32 bits of the parsed number.
inline int32_t low_32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

} // namespace

extern "C" {

const uint32_t serial_base_table[2] = {0x3F8, 0x2F8};

void serial_port_setup(int32_t port, int32_t rate) {
    uart_write(port, reg_lcr, lcr_8n1);
    uart_write(port, reg_ier, 0x00);
    uart_write(port, reg_fcr, 0x00);
    uart_write(port, reg_mcr, mcr_dtr_rts);

    // Truncates toward zero; a rate above the clock gives 0, programmed as is.
    const int32_t divisor = clock_rate / rate;
    const uint8_t lcr = uart_read(port, reg_lcr);
    uart_write(port, reg_lcr, lcr | lcr_divisor_latch);
    uart_write(port, reg_dll, static_cast<uint8_t>(divisor & 0xFF));
    uart_write(port, reg_dlm, static_cast<uint8_t>((divisor >> 8) & 0xFF));
    uart_write(port, reg_lcr, lcr & 0x7F);

    serial_port_base = port;
}

uint32_t read_current_baud(int32_t port) {
    const uint8_t lcr = uart_read(port, reg_lcr);
    uart_write(port, reg_lcr, lcr | lcr_divisor_latch);
    const uint8_t low = uart_read(port, reg_dll);
    const uint8_t high = uart_read(port, reg_dlm);
    uart_write(port, reg_lcr, lcr);

    const uint32_t divisor = uint32_t(high) * 256 + low;
    if (divisor == 0) return 0;
    return uint32_t(clock_rate) / divisor;
}

// serial, serial,0xPORT, serial,ttySn or ttySn, each optionally ",RATE".
void parse_early_print_option() {
    char buffer[64];
    if (find_option_value("earlyprintk", buffer, 32) <= 0) return;

    int32_t port = 0;
    int pos = 0;
    if (string_compare_n(buffer, "serial", 6) == 0) {
        port = default_port;
        pos = 6;
    }
    if (buffer[pos] == ',') ++pos;

    if (pos == 7 && string_compare_n(buffer + 7, "0x", 2) == 0) {
        const char* end;
        port = low_32(parse_number(buffer + 7, &end, 16));
        if (port == 0)
            port = default_port; // the rate below then reads this text as 0
        else
            pos = static_cast<int>(end - buffer);
    } else if (string_compare_n(buffer + pos, "ttyS", 4) == 0) {
        const char unit = buffer[pos + 4];
        port = static_cast<int32_t>(serial_base_table[unit == '1' ? 1 : 0]);
        pos += unit == 0 ? 4 : 5; // never step over the value's NUL
    }
    if (buffer[pos] == ',') ++pos;

    const char* end;
    int32_t rate = low_32(parse_number(buffer + pos, &end, 0));
    if (rate == 0 || end == buffer + pos) rate = default_rate;

    if (port != 0) serial_port_setup(port, rate);
}

// uart8250,io,PORT or uart,io,PORT, each optionally ",RATE".
void parse_console_option() {
    char buffer[64];
    if (find_option_value("console", buffer, 64) <= 0) return;

    const char* end;
    int32_t port;
    if (string_compare_n(buffer, "uart8250,io,", 12) == 0)
        port = low_32(parse_number(buffer + 12, &end, 0));
    else if (string_compare_n(buffer, "uart,io,", 8) == 0)
        port = low_32(parse_number(buffer + 8, &end, 0));
    else
        return;
    if (port == 0) return; // no UART access at all

    int32_t rate;
    if (*end == ',')
        rate = low_32(parse_number(end + 1, &end, 0));
    else
        rate = static_cast<int32_t>(read_current_baud(port));
    if (rate == 0) rate = default_rate;

    serial_port_setup(port, rate);
}

void serial_put_byte(uint8_t byte) {
    const int32_t port = serial_port_base;
    for (uint32_t reads = 1; (uart_read(port, reg_lsr) & lsr_transmit_empty) == 0; ++reads) {
        if (reads == transmit_wait_reads) break;
        hw::cpu_relax();
    }
    uart_write(port, reg_thr, byte);
}

void configure_serial_console() {
    parse_early_print_option();
    if (serial_port_base == 0) parse_console_option();
}

} // extern "C"
