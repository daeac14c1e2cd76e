/*
 * Simulates the processor, its ports and the BIOS calls with a machine object in ordinary memory,
 * so low-level code can run inside a test process. The hw functions and extern "C" entry points
 * take answers from the current machine's fields and handlers and note many of the writes and
 * calls in its logs for tests to inspect. A scope installs a new machine and a blank one when it
 * ends, so state does not pass from test to test. Halting and leaving real mode throw instead of
 * stopping the process. Nothing here locks, so one thread at a time may use the machine.
 */
#include "fake_hw.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "tovak/hw/phys_mem.h"
#include "tovak/hw/port_io.h"
#include "tovak/hw/segment_mem.h"

namespace fake {

namespace {
std::unique_ptr<machine> g_machine = std::make_unique<machine>();
machine* g_current = g_machine.get(); // the same, cheaper to reach per access

machine* install(std::unique_ptr<machine> m) {
    // The assignment destroys the old machine, so g_current has to be renewed right after it, and
    // references taken from current() earlier are dangling.
    g_machine = std::move(m);
    return g_current = g_machine.get();
}
}

machine& current() { return *g_current; }

scope::scope() : m(*install(std::make_unique<machine>())) {}
// Installs a blank machine, not the one that was current before the scope, so scopes must not be
// nested: the outer m would refer to a destroyed machine.
scope::~scope() { install(std::make_unique<machine>()); }

std::string to_string(const port_access& a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%u 0x%03X %s 0x%X", a.kind == port_access::read ? "in" : "out",
                  unsigned(a.width) * 8, a.port, a.kind == port_access::read ? "->" : "<-", a.value);
    return buf;
}

std::vector<port_access> port_bus::accesses_to(uint16_t port) const {
    std::vector<port_access> out;
    for (const auto& a : log)
        if (a.port == port) out.push_back(a);
    return out;
}

std::vector<uint8_t> port_bus::bytes_written_to(uint16_t port) const {
    std::vector<uint8_t> out;
    for (const auto& a : log)
        if (a.port == port && a.kind == port_access::write) out.push_back(uint8_t(a.value));
    return out;
}

uint32_t port_bus::do_read(uint16_t port, uint8_t width) {
    uint32_t v = default_read;
    if (port_flags_[port] & port_has_reader) v = readers_.find(port)->second(port);
    // The value is cut to the width before it is logged, so the log shows what the caller got: a
    // reader's 0x1FF read as a byte is 0xFF in both.
    if (width == 1) v &= 0xFF;
    if (width == 2) v &= 0xFFFF;
    if (!(port_flags_[port] & port_ignored)) log.push_back({port_access::read, port, v, width});
    return v;
}

void port_bus::do_write(uint16_t port, uint32_t value, uint8_t width) {
    // Logged before the handler runs, so accesses the handler makes itself follow in the log. An
    // ignored port still reaches its handler.
    if (!(port_flags_[port] & port_ignored)) log.push_back({port_access::write, port, value, width});
    if (port_flags_[port] & port_has_writer) writers_.find(port)->second(port, value);
}

// Models registers of a 16550 serial port. While bit 7 of lcr is set, base + 0 and base + 1 reach
// the divisor bytes: 0x0C written to base + 0 then lands in dll and is not transmitted. The
// handlers hold this object's address, so it must stay in place and alive while the bus can call
// them.
uart::uart(port_bus& bus, uint16_t base) : base_(base) {
    bus.on_write(base + 0, [this](uint16_t, uint32_t v) {
        if (lcr & 0x80) dll = uint8_t(v); else transmitted.push_back(uint8_t(v));
    });
    bus.on_read(base + 0, [this](uint16_t) -> uint32_t { return (lcr & 0x80) ? dll : 0; });
    bus.on_write(base + 1, [this](uint16_t, uint32_t v) {
        if (lcr & 0x80) dlm = uint8_t(v); else ier = uint8_t(v);
    });
    bus.on_read(base + 1, [this](uint16_t) -> uint32_t { return (lcr & 0x80) ? dlm : ier; });
    bus.on_write(base + 2, [this](uint16_t, uint32_t v) { fcr = uint8_t(v); });
    bus.on_write(base + 3, [this](uint16_t, uint32_t v) { lcr = uint8_t(v); });
    bus.on_read(base + 3, [this](uint16_t) -> uint32_t { return lcr; });
    bus.on_write(base + 4, [this](uint16_t, uint32_t v) { mcr = uint8_t(v); });
    bus.on_read(base + 4, [this](uint16_t) -> uint32_t { return mcr; });
    // 0x60 sets the two transmitter-empty bits of the line status; with transmitter_ready false, a
    // sender that polls them keeps waiting.
    bus.on_read(base + 5, [this](uint16_t) -> uint32_t { return transmitter_ready ? 0x60 : 0x00; });
}

} // namespace fake

// ------------------------------------------------------------- the seam
namespace hw {

uint8_t inb(uint16_t port) { return uint8_t(fake::current().ports.do_read(port, 1)); }
uint16_t inw(uint16_t port) { return uint16_t(fake::current().ports.do_read(port, 2)); }
uint32_t inl(uint16_t port) { return fake::current().ports.do_read(port, 4); }
void outb(uint16_t port, uint8_t value) { fake::current().ports.do_write(port, value, 1); }
void outw(uint16_t port, uint16_t value) { fake::current().ports.do_write(port, value, 2); }
void outl(uint16_t port, uint32_t value) { fake::current().ports.do_write(port, value, 4); }

void halt_forever() {
    fake::current().halt_count++;
    throw fake::halted{};
}

void cpu_relax() { fake::current().relax_count++; }

cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) {
    // A handler answers alone. Otherwise the exact leaf and subleaf is tried, then subleaf 0 of
    // the leaf, then zeros: with just leaf 7 subleaf 0 filled in, a query for subleaf 1 gets that
    // entry.
    if (fake::current().cpuid_handler) return fake::current().cpuid_handler(leaf, subleaf);
    auto& leaves = fake::current().cpuid_leaves;
    if (auto it = leaves.find({leaf, subleaf}); it != leaves.end()) return it->second;
    if (auto it = leaves.find({leaf, 0}); it != leaves.end()) return it->second;
    return {0, 0, 0, 0};
}

uint64_t read_msr(uint32_t msr) {
    auto& msrs = fake::current().msrs;
    auto it = msrs.find(msr);
    return it == msrs.end() ? 0 : it->second;
}

void write_msr(uint32_t msr, uint64_t value) {
    fake::current().msrs[msr] = value;
    fake::current().msr_writes.push_back({msr, value});
}

uint32_t read_eflags() { return fake::current().eflags | 0x2; }
void write_eflags(uint32_t value) {
    auto& m = fake::current();
    // Bits outside eflags_writable keep their old state, so a test can model a CPU on which a flag
    // cannot be flipped; bit 1 is always set on x86. With writable 0x200000 and flags 0x2, writing
    // 0x240000 gives 0x200002.
    m.eflags = (m.eflags & ~m.eflags_writable) | (value & m.eflags_writable) | 0x2;
}
uint32_t read_cr0() { return fake::current().cr0; }
void write_cr0(uint32_t value) { fake::current().cr0 = value; }
void x87_init_and_store(uint16_t* status, uint16_t* control) {
    auto& m = fake::current();
    m.x87_inits++;
    if (!m.x87_present) return;
    *status = m.x87_status_after_init;
    *control = m.x87_control_after_init;
}
void interrupts_off() { fake::current().eflags &= ~uint32_t(eflags_interrupt); }
void load_idt32(const descriptor_table_register32* image) { fake::current().idt_loads.push_back(*image); }
void load_gdt32(const descriptor_table_register32* image) { fake::current().gdt_loads.push_back(*image); }
void load_gdt64(const descriptor_table_register64* image) {
    auto& m = fake::current();
    const auto* table = static_cast<const uint8_t*>(phys_to_virt(image->base));
    m.gdt64_loads.push_back({*image, std::vector<uint8_t>(table, table + image->limit),
                             (m.eflags & eflags_interrupt) == 0});
}
uint32_t read_stack_pointer() { return fake::current().stack_pointer; }

void* phys_to_virt(uint64_t phys) {
    // Subtracting after the lower-bound test avoids the overflow that phys + size could have. An
    // address in no window is taken as a host pointer.
    for (const auto& w : fake::current().windows)
        if (phys >= w.phys && phys - w.phys < w.size) return w.host + (phys - w.phys);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(phys));
}

} // namespace hw

// ------------------------------------------------------- real-mode seam
namespace hw {
namespace {
// The A20 probe runs these millions of times; the memory is a fixed-size
// vector that every linear address fits, so they go without sanitizer
// checks.
template <typename T>
__attribute__((no_sanitize("address", "undefined"))) T seg_read(uint16_t seg, uint16_t off) {
    auto& m = fake::current();
    const uint8_t* mem = m.low_memory.data();
    // Offsets wrap at 64 KiB, and the linear address wraps at 1 MiB while A20 is closed: FFFF:0010
    // is 0x100000, which reaches byte 0 when closed and byte 0x100000 when open.
    const uint32_t base = uint32_t(seg) * 16, wrap = m.a20_open ? 0x1FFFFF : 0xFFFFF;
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) v |= T(mem[(base + uint16_t(off + i)) & wrap]) << (8 * i);
    return v;
}
template <typename T>
__attribute__((no_sanitize("address", "undefined"))) void seg_write(uint16_t seg, uint16_t off, T v) {
    auto& m = fake::current();
    uint8_t* mem = m.low_memory.data();
    const uint32_t base = uint32_t(seg) * 16, wrap = m.a20_open ? 0x1FFFFF : 0xFFFFF;
    for (unsigned i = 0; i < sizeof(T); ++i) mem[(base + uint16_t(off + i)) & wrap] = uint8_t(v >> (8 * i));
}
} // namespace

uint16_t get_fs() { return fake::current().fs; }
void set_fs(uint16_t s) { fake::current().fs = s; }
uint16_t get_gs() { return fake::current().gs; }
void set_gs(uint16_t s) { fake::current().gs = s; }
uint16_t get_ds() { return fake::current().ds; }
uint8_t fs_read8(uint16_t o) { return seg_read<uint8_t>(get_fs(), o); }
uint16_t fs_read16(uint16_t o) { return seg_read<uint16_t>(get_fs(), o); }
uint32_t fs_read32(uint16_t o) { return seg_read<uint32_t>(get_fs(), o); }
void fs_write8(uint16_t o, uint8_t v) { seg_write(get_fs(), o, v); }
void fs_write16(uint16_t o, uint16_t v) { seg_write(get_fs(), o, v); }
void fs_write32(uint16_t o, uint32_t v) { seg_write(get_fs(), o, v); }
uint8_t gs_read8(uint16_t o) { return seg_read<uint8_t>(get_gs(), o); }
uint16_t gs_read16(uint16_t o) { return seg_read<uint16_t>(get_gs(), o); }
uint32_t gs_read32(uint16_t o) { return seg_read<uint32_t>(get_gs(), o); }
void gs_write8(uint16_t o, uint8_t v) { seg_write(get_gs(), o, v); }
void gs_write16(uint16_t o, uint16_t v) { seg_write(get_gs(), o, v); }
void gs_write32(uint16_t o, uint32_t v) { seg_write(get_gs(), o, v); }
void* ds_pointer(uint32_t offset) {
    auto& m = fake::current();
    return m.low_memory.data() + uint32_t(m.ds) * 16 + uint16_t(offset);
}
} // namespace hw

extern "C" void bios_call(uint8_t interrupt, const bios_call_regs* in, bios_call_regs* out) {
    auto& m = fake::current();
    // Working on a copy lets in and out be the same object. The log gets the registers as passed,
    // the handler then changes the copy, and without a handler out equals in.
    bios_call_regs regs = *in;
    m.bios_calls.push_back({interrupt, regs});
    if (auto it = m.bios.find(interrupt); it != m.bios.end()) it->second(regs);
    if (out) *out = regs;
}

// On the machine this sets CR0.PE and jumps to the entry; it never returns.
extern "C" void protected_mode_switch(uint32_t entry, uint32_t boot_params_linear) {
    // The exception carries both arguments, so a test can catch it and check where the jump would
    // have gone.
    throw fake::left_real_mode{entry, boot_params_linear};
}

extern "C" void real_mode_far_call(uint32_t far_pointer) {
    auto& m = fake::current();
    m.far_calls.push_back(far_pointer);
    if (m.far_call_handler) m.far_call_handler(far_pointer);
}

// The EFI stub's view of the image it runs in (efi_stub/image_extent.S in
// the image).
extern "C" uint64_t running_image_start() { return fake::current().image_start; }
extern "C" uint64_t stored_image_size() { return fake::current().image_file_bytes; }
