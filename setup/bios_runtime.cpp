// The setup code's ground floor in C++: the halt, the register record
// helper, the console and the copy routines. setup_entry and bios_call are
// assembly (setup_entry.S, bios_call.S).
#include "setup_runtime_interface.h"

#include "serial_console.h"
#include "tovak/hw/cpu.h"
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"

tovak::boot_params boot_params;

namespace {

constexpr uint8_t bios_teletype = 0x0E;

} // namespace

extern "C" {

// Zero means that there is no serial port: print_char then writes to the screen only.
int32_t serial_port_base;

void setup_halt() { hw::halt_forever(); }

// Carry is set beforehand so that a BIOS which returns without touching the flags looks like a
// failure to callers that test carry. DS and ES start as the program's own data segment, which
// lets a caller pass a plain offset, as the E820h probe does in DI.
void bios_regs_init(bios_call_regs* regs) {
    void* record = regs; // 44 bytes, dword-aligned in practice
    auto* words = static_cast<volatile uint32_t*>(record);
    // 44 bytes make 11 dword stores. Because they are volatile, the compiler cannot replace the
    // loop with a call to memset.
    for (size_t i = 0; i < sizeof(bios_call_regs) / 4; ++i) words[i] = 0;
    regs->eflags = eflags_carry;
    regs->ds = regs->es = hw::get_ds();
    regs->fs = hw::get_fs();
    regs->gs = hw::get_gs();
}

void print_char(int c) {
    // The nested call gets '\r', so it goes no deeper. Screen and serial port both receive CR
    // before LF.
    if (c == '\n') print_char('\r');

    bios_call_regs regs;
    bios_regs_init(&regs);
    regs.ah = bios_teletype;
    regs.al = uint8_t(c);
    regs.bx = 7; // page 0, colour 7
    regs.cx = 1;
    bios_call(bios_int_video, &regs, nullptr);

    if (serial_port_base != 0) serial_put_byte(uint8_t(c));
}

void print_string(const char* text) {
    while (*text) print_char(static_cast<unsigned char>(*text++));
}

#if defined(TOVAK_HOST)

// The string moves' units, in plain C++.
void* copy_bytes(void* destination, const void* source, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    // Whole dwords go first, then the tail: 7 bytes are one dword and three single bytes. Going
    // through `unit` keeps unaligned pointers legal.
    for (size_t i = count / 4; i != 0; --i, d += 4, s += 4) {
        uint32_t unit;
        __builtin_memcpy(&unit, s, 4);
        __builtin_memcpy(d, &unit, 4);
    }
    for (size_t i = count % 4; i != 0; --i) *d++ = *s++;
    return destination;
}

void* copy_from_segment(void* destination, uint32_t fs_source, size_t count) {
    auto* d = static_cast<uint8_t*>(destination);
    // The offset is kept to 16 bits so that it wraps inside the segment: 0xFFFE plus 4 becomes
    // 0x0002.
    auto s = uint16_t(fs_source);
    for (size_t i = count / 4; i != 0; --i, d += 4, s = uint16_t(s + 4)) {
        const uint32_t unit = hw::fs_read32(s);
        __builtin_memcpy(d, &unit, 4);
    }
    for (size_t i = count % 4; i != 0; --i) *d++ = hw::fs_read8(s++);
    return destination;
}

uint32_t copy_to_segment(uint32_t fs_destination, const void* source, size_t count) {
    auto d = uint16_t(fs_destination);
    const auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = count / 4; i != 0; --i, d = uint16_t(d + 4), s += 4) {
        uint32_t unit;
        __builtin_memcpy(&unit, s, 4);
        hw::fs_write32(d, unit);
    }
    for (size_t i = count % 4; i != 0; --i) hw::fs_write8(d++, *s++);
    return fs_destination;
}

#else

// String moves: DS:SI to ES:DI, dwords then bytes. copy_from_segment points
// DS at FS's segment for the move, copy_to_segment ES; nothing but the move
// runs with the other segment.
#define TOVAK_MOVE_BYTES                                                    \
    "movl %%ecx, %%edx\n\t"                                                 \
    "shrl $2, %%ecx\n\t"                                                    \
    "rep movsl\n\t"                                                         \
    "movl %%edx, %%ecx\n\t"                                                 \
    "andl $3, %%ecx\n\t"                                                    \
    "rep movsb\n\t"

// The move advances EDI and ESI and uses up ECX, hence the in-out operands, and EDX keeps the
// count for the tail. Copying runs upwards, so a destination that overlaps the source from above
// may read bytes already overwritten.
void* copy_bytes(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile(TOVAK_MOVE_BYTES
                 : "+D"(d), "+S"(source), "+c"(count)
                 :
                 : "edx", "memory");
    return destination;
}

void* copy_from_segment(void* destination, uint32_t fs_source, size_t count) {
    void* d = destination;
    // All operands are pinned to registers, so nothing is fetched through DS while it holds FS's
    // value. The old DS stays on the stack until the move is done.
    asm volatile("pushw %%ds\n\t"
                 "pushw %%fs\n\t"
                 "popw %%ds\n\t"
                 TOVAK_MOVE_BYTES
                 "popw %%ds"
                 : "+D"(d), "+S"(fs_source), "+c"(count)
                 :
                 : "edx", "memory");
    return destination;
}

uint32_t copy_to_segment(uint32_t fs_destination, const void* source, size_t count) {
    uint32_t d = fs_destination;
    // Here ES is the one replaced, because string moves store through ES:DI; the source is still
    // read through DS.
    asm volatile("pushw %%es\n\t"
                 "pushw %%fs\n\t"
                 "popw %%es\n\t"
                 TOVAK_MOVE_BYTES
                 "popw %%es"
                 : "+D"(d), "+S"(source), "+c"(count)
                 :
                 : "edx", "memory");
    return fs_destination;
}

#undef TOVAK_MOVE_BYTES

#endif

} // extern "C"
