// The record through which the EFI stub reaches every firmware service: the
// image handle and system table the entry was given, the eight boot services
// the stub uses, the console, and the call routine for the firmware's width.
// Two instances sit back to back in the protected-mode image's initialised
// data (firmware_interface_32 first, firmware_interface_64 97 bytes later);
// entry_32bit reads the first four bytes of the 32-bit one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tovak {

struct __attribute__((packed)) firmware_interface {
    uint64_t image_handle;          // 0x00
    uint64_t system_table;          // 0x08
    uint64_t allocate_pool_fn;      // 0x10
    uint64_t allocate_pages_fn;     // 0x18
    uint64_t get_memory_map_fn;     // 0x20
    uint64_t free_pool_fn;          // 0x28
    uint64_t free_pages_fn;         // 0x30
    uint64_t locate_handle_fn;      // 0x38
    uint64_t handle_protocol_fn;    // 0x40
    uint64_t exit_boot_services_fn; // 0x48
    uint64_t console_out;           // 0x50
    uint64_t service_caller;        // 0x58
    uint8_t is_64bit;               // 0x60
};

static_assert(sizeof(firmware_interface) == 97);
static_assert(offsetof(firmware_interface, system_table) == 0x08);
static_assert(offsetof(firmware_interface, allocate_pool_fn) == 0x10);
static_assert(offsetof(firmware_interface, allocate_pages_fn) == 0x18);
static_assert(offsetof(firmware_interface, get_memory_map_fn) == 0x20);
static_assert(offsetof(firmware_interface, free_pool_fn) == 0x28);
static_assert(offsetof(firmware_interface, free_pages_fn) == 0x30);
static_assert(offsetof(firmware_interface, locate_handle_fn) == 0x38);
static_assert(offsetof(firmware_interface, handle_protocol_fn) == 0x40);
static_assert(offsetof(firmware_interface, exit_boot_services_fn) == 0x48);
static_assert(offsetof(firmware_interface, console_out) == 0x50);
static_assert(offsetof(firmware_interface, service_caller) == 0x58);
static_assert(offsetof(firmware_interface, is_64bit) == 0x60);

// The firmware's CR0, CR3 and CR4 as the 32-bit hand-over found them
// (saved_firmware_paging, in the image's data next to the records):
// firmware_call_32 calls 32-bit firmware that handed over with paging on in
// this paging state again.
struct __attribute__((packed)) firmware_paging {
    uint32_t cr0; // 0x00
    uint32_t cr3; // 0x04
    uint32_t cr4; // 0x08
};

static_assert(sizeof(firmware_paging) == 12);
static_assert(offsetof(firmware_paging, cr3) == 0x04);
static_assert(offsetof(firmware_paging, cr4) == 0x08);

// The call routine in service_caller: the function's address, then up to six
// arguments (five on 32-bit firmware) as 64-bit values in the stub's own
// convention; the result is the firmware's status as a 64-bit UEFI status.
// In the image this is firmware_call_64 or firmware_call_32 (assembly); on the
// host a test's dispatcher stands in.
using service_call_fn = uint64_t (*)(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6);

} // namespace tovak

// Defined by the image's entry code (assembly); the C++ stub reads them.
extern "C" {
extern tovak::firmware_interface firmware_interface_32;
extern tovak::firmware_interface firmware_interface_64;
extern tovak::firmware_interface* entry_interface;
}
