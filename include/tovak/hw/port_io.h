// Port I/O: the one place the code above it reaches the I/O address space.
// On the machine these are single IN/OUT instructions (they assemble the
// same in the 16-bit and 64-bit builds); host builds link a fake port bus.
#pragma once

#include <stdint.h>

namespace hw {

#if defined(TOVAK_HOST)
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);
#else
static inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint16_t inw(uint16_t port) {
    uint16_t v;
    asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outb(uint16_t port, uint8_t value) {
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
static inline void outw(uint16_t port, uint16_t value) {
    asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}
static inline void outl(uint16_t port, uint32_t value) {
    asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
}
#endif

// A short delay between accesses to slow ISA devices: a write to the
// otherwise unused POST diagnostic port.
inline constexpr uint16_t io_delay_port = 0x80;
static inline void io_delay() { outb(io_delay_port, 0); }

} // namespace hw
