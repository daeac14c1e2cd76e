// Host stand-ins for the hardware seam (include/tovak/hw/*.h): a port bus
// that records every access and answers reads from per-port handlers, a
// physical-memory map with redirectable windows, CPUID/MSR tables, and a
// halt that unwinds back into the test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tovak/hw/bios_call.h"
#include "tovak/hw/cpu.h"

namespace fake {

// Thrown by hw::halt_forever() so a test can observe the halt.
struct halted {};

// Thrown by the host stand-in of the setup code's switch to protected mode
// (protected_mode_switch), the end of every successful real-mode run: the
// entry address and the linear address of boot_params it was given.
struct left_real_mode {
    uint32_t entry;
    uint32_t boot_params_linear;
};

struct port_access {
    enum kind_t : uint8_t { read, write } kind;
    uint16_t port;
    uint32_t value;
    uint8_t width; // 1, 2 or 4
    bool operator==(const port_access&) const = default;
};
std::string to_string(const port_access& a);

class port_bus {
public:
    using read_handler = std::function<uint32_t(uint16_t port)>;
    using write_handler = std::function<void(uint16_t port, uint32_t value)>;

    // Reads of a port without a handler return `default_read` (0xFF: an
    // empty ISA bus).
    void on_read(uint16_t port, read_handler h) {
        readers_[port] = std::move(h);
        port_flags_[port] |= port_has_reader;
    }
    void on_write(uint16_t port, write_handler h) {
        writers_[port] = std::move(h);
        port_flags_[port] |= port_has_writer;
    }
    uint32_t default_read = 0xFF;

    // Accesses to these ports are not recorded (the I/O delay port, say).
    void ignore(uint16_t port) {
        ignored_.push_back(port);
        port_flags_[port] |= port_ignored;
    }

    std::vector<port_access> log;
    // Accesses to one port only, in order.
    std::vector<port_access> accesses_to(uint16_t port) const;
    // The bytes written to one port, in order.
    std::vector<uint8_t> bytes_written_to(uint16_t port) const;

    uint32_t do_read(uint16_t port, uint8_t width);
    void do_write(uint16_t port, uint32_t value, uint8_t width);

private:
    std::map<uint16_t, read_handler> readers_;
    std::map<uint16_t, write_handler> writers_;
    std::vector<uint16_t> ignored_;
    // Per port, for a quick test on every access (also in unoptimised
    // builds): in ignored_, has a read handler, has a write handler.
    static constexpr uint8_t port_ignored = 1, port_has_reader = 2, port_has_writer = 4;
    uint8_t port_flags_[65536] = {};
};

// A 16550-like UART on `base`: transmitter always ready (unless told
// otherwise), divisor latch and LCR modelled, transmitted bytes collected.
class uart {
public:
    uart(port_bus& bus, uint16_t base);
    std::vector<uint8_t> transmitted;
    bool transmitter_ready = true;
    uint8_t lcr = 0;
    uint8_t dll = 0, dlm = 0, ier = 0, fcr = 0, mcr = 0;
    std::string text() const { return std::string(transmitted.begin(), transmitted.end()); }

private:
    uint16_t base_;
};

// Per-test state; reset() restores the defaults. Every test that uses the
// fakes should create a `scope` first.
struct machine {
    port_bus ports;
    struct window {
        uint64_t phys;
        uint64_t size;
        uint8_t* host;
    };
    std::vector<window> windows;
    std::map<std::pair<uint32_t, uint32_t>, hw::cpuid_result> cpuid_leaves;
    // When set, answers every CPUID in place of `cpuid_leaves` (for leaves
    // that depend on MSR state, say).
    std::function<hw::cpuid_result(uint32_t leaf, uint32_t subleaf)> cpuid_handler;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    unsigned relax_count = 0;
    unsigned halt_count = 0;

    // ------------------------------------------------ real mode (setup code)
    // One megabyte plus the wrap-around area above it, as segment:offset
    // reaches it; FS and GS accessors read and write here.
    std::vector<uint8_t> low_memory = std::vector<uint8_t>(0x110000, 0);
    uint16_t fs = 0, gs = 0, ds = 0x1000;
    // When false, linear addresses wrap at 1 MiB (A20 closed).
    bool a20_open = true;
    uint32_t linear(uint16_t seg, uint16_t off) const {
        uint32_t a = uint32_t(seg) * 16 + off;
        return a20_open ? a : (a & 0xFFFFF);
    }

    // A fake BIOS: a handler per interrupt sees the record as bios_call
    // loads it and changes it as the BIOS would. Every call is recorded with
    // the registers it was given. An interrupt without a handler changes
    // nothing.
    using bios_handler = std::function<void(bios_call_regs& regs)>;
    std::map<uint8_t, bios_handler> bios;
    struct bios_call_record {
        uint8_t interrupt;
        bios_call_regs in;
    };
    std::vector<bios_call_record> bios_calls;

    // Processor state that the setup code's processor check and mode switch
    // see: the flags register (bit 1 always reads 1; only the bits in
    // `eflags_writable` can be changed), CR0, the x87 unit, the interrupt
    // flag, and the descriptor-table register images loaded.
    uint32_t eflags = 0x00000202;
    uint32_t eflags_writable = 0x00247FD5; // a processor with AC and ID
    uint32_t cr0 = 0x00000010;
    bool x87_present = true;
    uint16_t x87_status_after_init = 0x0000;
    uint16_t x87_control_after_init = 0x037F;
    unsigned x87_inits = 0;
    std::vector<hw::descriptor_table_register32> idt_loads;
    std::vector<hw::descriptor_table_register32> gdt_loads;
    // Long-mode descriptor-table loads: the register image, the table's
    // bytes (limit bytes from its base) at the moment of the load, and
    // whether interrupts were off then.
    struct gdt64_load {
        hw::descriptor_table_register64 image;
        std::vector<uint8_t> table;
        bool interrupts_were_off;
    };
    std::vector<gdt64_load> gdt64_loads;
    // What hw::read_stack_pointer() returns.
    uint32_t stack_pointer = 0xFFF0;
    // real_mode_far_call: every target, in order; the handler (if any) runs
    // as the called code.
    std::vector<uint32_t> far_calls;
    std::function<void(uint32_t far_pointer)> far_call_handler;

    // ------------------------------------------- the image (EFI stub)
    // The protected-mode image that runs the EFI stub: its run-time start
    // (running_image_start) and the bytes of its file (stored_image_size).
    uint64_t image_start = 0;
    uint64_t image_file_bytes = 0;

    // Redirect physical [phys, phys+size) to host memory.
    void map(uint64_t phys, void* host, uint64_t size) {
        windows.push_back({phys, size, static_cast<uint8_t*>(host)});
    }
};

machine& current();

// Installs a fresh machine for the lifetime of the object.
class scope {
public:
    scope();
    ~scope();
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
    machine& m;
};

} // namespace fake
