// Call-routine probe: runs the EFI stub's firmware_call_64 and
// firmware_call_32 (the image's own assembly, linked in unchanged) on the
// processor, against firmware stand-ins that record the state they were
// called in (probe_entry.S). The 32-bit cases play 32-bit firmware twice:
// once running with paging off, once with paging on under its own PAE
// tables (a second mapping of memory that only those tables have shows that
// they are in force).
//
// Every check prints "probe: <case>.<check>: ok" or "... FAIL got=.. want=..";
// the last line is "probe: result=pass|fail" and QEMU ends through the
// debug-exit device with the sample kernel's pass/fail codes.
#include <stddef.h>
#include <stdint.h>

#include "tovak/hw/port_io.h"

#include "report_output.h"

namespace {

constexpr uint16_t debug_port = 0xE9;
constexpr uint16_t debug_exit_port = 0xF4;
constexpr uint8_t exit_pass = 0x10, exit_fail = 0x11;

constexpr uint64_t cr0_pg = 0x80000000, cr0_ts = 0x8;
constexpr uint64_t rflags_if = 0x200;
constexpr uint64_t efer_lme_lma = 0x500;

void put_char(char c) { hw::outb(debug_port, uint8_t(c)); }
constexpr char report_prefix[] = "probe: ";
using report = tovak_report::report_output<put_char, report_prefix>;

} // namespace

// ------------------------------------------------ records (probe_entry.S)
struct call64_case {
    uint64_t a[6];          // 0x00
    uint64_t ts;            // 0x30: CR0.TS before the call (8 or 0)
    uint64_t status;        // 0x38: what the firmware returns
    uint8_t xmm[6][16];     // 0x40: XMM0-5 before the call
};
static_assert(offsetof(call64_case, ts) == 0x30 && offsetof(call64_case, xmm) == 0x40);

struct call64_result {
    uint64_t status;        // 0x00
    uint64_t cr0;           // 0x08
    uint8_t xmm[6][16];     // 0x10
    uint64_t kept[6];       // 0x70: RBX, RBP, R12-R15
    uint64_t rsp_after;     // 0xA0
    uint64_t rsp_before;    // 0xA8
};
static_assert(offsetof(call64_result, kept) == 0x70 && offsetof(call64_result, rsp_before) == 0xA8);

struct call32_case {
    uint64_t a[5];          // 0x00
};

struct __attribute__((packed)) descriptor_register {
    uint16_t limit;
    uint64_t base;
};

struct call32_result {
    uint64_t status;                    // 0x00
    uint64_t kept[6];                   // 0x08: RBX, RBP, R12-R15
    uint64_t ds, es, ss;                // 0x38
    descriptor_register gdtr_before;    // 0x50
    uint8_t pad0[6];
    descriptor_register gdtr_after;     // 0x60
    uint8_t pad1[6];
    uint64_t rflags, cr0, cr3, cr4, efer, cs;   // 0x70
    uint64_t rsp_after, rsp_before;     // 0xA0
};
static_assert(offsetof(call32_result, ds) == 0x38 && offsetof(call32_result, gdtr_before) == 0x50);
static_assert(offsetof(call32_result, gdtr_after) == 0x60 && offsetof(call32_result, rflags) == 0x70);
static_assert(offsetof(call32_result, cs) == 0x98 && offsetof(call32_result, rsp_before) == 0xA8);

struct fw64_record {
    uint64_t rcx, rdx, r8, r9, fifth, sixth, rsp, cr0, count;
};
struct __attribute__((packed)) fw32_record {
    uint32_t cr0, cr3, cr4, efer;       // 0x00
    uint32_t cs, ds, es, ss;            // 0x10
    uint32_t args[5];                   // 0x20
    uint32_t esp;                       // 0x34
    uint16_t gdt_limit;                 // 0x38
    uint32_t gdt_base;                  // 0x3A
    uint16_t pad;
    uint32_t count;                     // 0x40
    uint32_t alias_read;                // 0x44
};
static_assert(offsetof(fw32_record, args) == 0x20 && offsetof(fw32_record, gdt_base) == 0x3A);
static_assert(offsetof(fw32_record, count) == 0x40 && offsetof(fw32_record, alias_read) == 0x44);

extern "C" {
[[noreturn]] void probe_main();
void run_call_64(const call64_case* c, call64_result* r);
void run_call_32(const call32_case* c, call32_result* r);

fw64_record fw64_seen;
uint64_t fw64_status;
fw32_record fw32_seen;
uint32_t fw32_status;
uint32_t fw32_alias_address;

// The EFI stub's state that the 32-bit hand-over fills (firmware_data.S).
extern uint8_t saved_firmware_gdt[10];
extern uint32_t saved_firmware_paging[3];
}

namespace {

bool all_ok = true;

void check(const char* name, const char* what, uint64_t got, uint64_t want) {
    report::put_str(report_prefix);
    report::put_str(name);
    put_char('.');
    report::put_str(what);
    if (got == want) {
        report::put_str(": ok\n");
        return;
    }
    all_ok = false;
    report::put_str(": FAIL got=");
    report::put_hex(got);
    report::put_str(" want=");
    report::put_hex(want);
    put_char('\n');
}

uint64_t read_cr0() { uint64_t v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
uint64_t read_cr3() { uint64_t v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
uint64_t read_cr4() { uint64_t v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }

constexpr uint64_t kept_patterns[6] = {0x0B0B0B0B1B1B1B1B, 0x0C0C0C0C1C1C1C1C, 0x1212121222222222,
                                       0x1313131323232323, 0x1414141424242424, 0x1515151525252525};
constexpr const char* kept_names[6] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};

uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// ------------------------------------------------------- firmware_call_64
struct case64 {
    const char* name;
    uint64_t a[6];
    uint64_t ts;
    uint64_t status;
};
constexpr case64 cases64[] = {
    {"call64_ts_set_error", {0x1111111111111101, 0x2222222222222202, 0x3333333333333303,
                             0x4444444444444404, 0x5555555555555505, 0x6666666666666606},
     cr0_ts, 0x8000000000000005},
    {"call64_ts_clear_success", {0xF1, 0xF2, 0xF3, 0xF4, 0xFFFFFFFF00000005, 0x8000000000000006},
     0, 0},
};

void run_case64(const case64& k) {
    call64_case c{};
    for (int i = 0; i < 6; ++i) c.a[i] = k.a[i];
    c.ts = k.ts;
    for (int r = 0; r < 6; ++r)
        for (int b = 0; b < 16; ++b) c.xmm[r][b] = uint8_t(0x10 * r + b + (k.ts ? 0x80 : 1));
    fw64_status = k.status;
    const uint64_t calls = fw64_seen.count;
    call64_result out{};
    run_call_64(&c, &out);

    check(k.name, "called_once", fw64_seen.count - calls, 1);
    check(k.name, "a1_rcx", fw64_seen.rcx, k.a[0]);
    check(k.name, "a2_rdx", fw64_seen.rdx, k.a[1]);
    check(k.name, "a3_r8", fw64_seen.r8, k.a[2]);
    check(k.name, "a4_r9", fw64_seen.r9, k.a[3]);
    check(k.name, "a5_at_0x20", fw64_seen.fifth, k.a[4]);
    check(k.name, "a6_at_0x28", fw64_seen.sixth, k.a[5]);
    check(k.name, "aligned_at_call", (fw64_seen.rsp + 8) % 16, 0);
    check(k.name, "ts_clear_in_firmware", fw64_seen.cr0 & cr0_ts, 0);
    check(k.name, "ts_after", out.cr0 & cr0_ts, k.ts);
    check(k.name, "status", out.status, k.status);
    for (int r = 0; r < 6; ++r) {
        char what[] = "xmmN_kept";
        what[3] = char('0' + r);
        const bool same = load64(out.xmm[r]) == load64(c.xmm[r]) && load64(out.xmm[r] + 8) == load64(c.xmm[r] + 8);
        check(k.name, what, same, 1);
    }
    for (int i = 0; i < 6; ++i) check(k.name, kept_names[i], out.kept[i], kept_patterns[i]);
    check(k.name, "rsp_kept", out.rsp_after, out.rsp_before);
}

// ------------------------------------------------------- firmware_call_32
// The firmware's descriptor table: data at 0x08 (where OVMF keeps DS),
// flat 32-bit code at 0x10, flat data at 0x18; a limit of its own.
alignas(16) uint64_t firmware_gdt[8] = {0, 0x00CF92000000FFFF, 0x00CF9A000000FFFF, 0x00CF92000000FFFF,
                                        0, 0, 0, 0};
constexpr uint16_t firmware_gdt_limit = sizeof(firmware_gdt) - 1;

// The firmware's PAE tables: 0-1 GiB identity and 1-2 GiB a second view of
// the same memory.
alignas(4096) uint64_t firmware_pdpt[4];
alignas(4096) uint64_t firmware_pd[2][512];
constexpr uint32_t alias_offset = 0x40000000;
volatile uint32_t alias_marker = 0x5AFE1D0F;

constexpr uint32_t paged_cr0 = 0x80010033;   // PG, WP, NE, ET, MP, PE
constexpr uint32_t paged_cr4 = 0x6A0;        // PAE, PGE, OSFXSR, OSXMMEXCPT
constexpr uint32_t flat_cr0 = 0x11;          // PE, ET

void set_up_firmware(bool paged) {
    saved_firmware_gdt[0] = uint8_t(firmware_gdt_limit);
    saved_firmware_gdt[1] = uint8_t(firmware_gdt_limit >> 8);
    const uint64_t base = reinterpret_cast<uintptr_t>(firmware_gdt);
    for (int i = 0; i < 8; ++i) saved_firmware_gdt[2 + i] = uint8_t(base >> (8 * i));
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 512; ++i) firmware_pd[t][i] = (uint64_t(i) << 21) | 0x83;
    firmware_pdpt[0] = reinterpret_cast<uintptr_t>(firmware_pd[0]) | 1;
    firmware_pdpt[1] = reinterpret_cast<uintptr_t>(firmware_pd[1]) | 1;
    saved_firmware_paging[0] = paged ? paged_cr0 : flat_cr0;
    saved_firmware_paging[1] = paged ? uint32_t(reinterpret_cast<uintptr_t>(firmware_pdpt)) : 0;
    saved_firmware_paging[2] = paged ? paged_cr4 : 0;
    fw32_alias_address = paged ? uint32_t(reinterpret_cast<uintptr_t>(&alias_marker)) + alias_offset : 0;
}

struct case32 {
    const char* name;
    bool paged;
    uint32_t status;
    uint64_t widened;
};
constexpr case32 cases32[] = {
    {"call32_flat_error", false, 0x80000005, 0x8000000000000005},
    {"call32_flat_warning", false, 0x00000001, 0x1},
    {"call32_flat_success", false, 0x00000000, 0x0},
    {"call32_flat_top_bits", false, 0x7FFFFFFF, 0x700000000FFFFFFF},
    {"call32_paged_error", true, 0x8000000E, 0x800000000000000E},
    {"call32_paged_success", true, 0x00000000, 0x0},
};

void run_case32(const case32& k, unsigned index) {
    set_up_firmware(k.paged);
    call32_case c{};
    for (int i = 0; i < 5; ++i) c.a[i] = 0xA0A0A0A000000000 | (0x10203040u + 0x101u * (index * 5 + i));
    fw32_status = k.status;
    fw32_seen.alias_read = 0;
    const uint32_t calls = fw32_seen.count;
    const uint64_t cr0 = read_cr0(), cr3 = read_cr3(), cr4 = read_cr4();
    call32_result out{};
    run_call_32(&c, &out);

    // What the firmware saw.
    check(k.name, "called_once", fw32_seen.count - calls, 1);
    check(k.name, "fw_cs", fw32_seen.cs, 0x10);
    check(k.name, "fw_ds", fw32_seen.ds, 0x18);
    check(k.name, "fw_es", fw32_seen.es, 0x18);
    check(k.name, "fw_ss", fw32_seen.ss, 0x18);
    for (int i = 0; i < 5; ++i) {
        char what[] = "fw_aN_low_half";
        what[4] = char('1' + i);
        check(k.name, what, fw32_seen.args[i], uint32_t(c.a[i]));
    }
    check(k.name, "fw_gdt_limit", fw32_seen.gdt_limit, firmware_gdt_limit);
    check(k.name, "fw_gdt_base", fw32_seen.gdt_base, uint32_t(reinterpret_cast<uintptr_t>(firmware_gdt)));
    check(k.name, "fw_efer_lme_lma", fw32_seen.efer & efer_lme_lma, 0);
    if (k.paged) {
        check(k.name, "fw_cr0", fw32_seen.cr0, paged_cr0);
        check(k.name, "fw_cr3", fw32_seen.cr3, uint32_t(reinterpret_cast<uintptr_t>(firmware_pdpt)));
        check(k.name, "fw_cr4", fw32_seen.cr4, paged_cr4);
        check(k.name, "fw_own_mapping", fw32_seen.alias_read, alias_marker);
    } else {
        check(k.name, "fw_paging_off", fw32_seen.cr0 & cr0_pg, 0);
    }

    // What the caller got back.
    check(k.name, "status_widened", out.status, k.widened);
    for (int i = 0; i < 6; ++i) check(k.name, kept_names[i], out.kept[i], kept_patterns[i]);
    check(k.name, "ds_kept", out.ds, 0x18);
    check(k.name, "es_kept", out.es, 0x20);
    check(k.name, "ss_kept", out.ss, 0x18);
    check(k.name, "gdt_limit_kept", out.gdtr_after.limit, out.gdtr_before.limit);
    check(k.name, "gdt_base_kept", out.gdtr_after.base, out.gdtr_before.base);
    check(k.name, "interrupts_off", out.rflags & rflags_if, 0);
    check(k.name, "cr0_kept", out.cr0, cr0);
    check(k.name, "cr3_kept", out.cr3, cr3);
    check(k.name, "cr4_kept", out.cr4, cr4);
    check(k.name, "long_mode", out.efer & efer_lme_lma, efer_lme_lma);
    check(k.name, "cs_64bit", out.cs, 0x10);
    check(k.name, "rsp_kept", out.rsp_after, out.rsp_before);
}

} // namespace

void probe_main() {
    for (const case64& k : cases64) run_case64(k);
    unsigned i = 0;
    for (const case32& k : cases32) run_case32(k, i++);
    report::field_text("result", all_ok ? "pass" : "fail");
    hw::outb(debug_exit_port, all_ok ? exit_pass : exit_fail);
    for (;;) asm volatile("hlt");
}
