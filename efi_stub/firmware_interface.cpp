// The current firmware interface and the firmware console.
#include "efi_stub.h"

namespace tovak {

// Initialised, so that they lie in the image's file (the stub's objects
// keep nothing in the zero area).
firmware_interface* current_interface = nullptr;
uint64_t current_system_table = 0;

firmware_interface* get_current_interface() { return current_interface; }

// The caller must have set system_table, is_64bit and service_caller beforehand, as they are used
// but not filled in here. The globals are set first because read_firmware_word takes the width
// from the current interface; they stay set even when false is returned.
bool fill_firmware_interface(firmware_interface* chosen) {
    current_interface = chosen;
    current_system_table = chosen->system_table;
    const uint64_t table = chosen->system_table;
    if (read_u64(table) != uefi::EFI_SYSTEM_TABLE_SIGNATURE) return false;

    const uint64_t boot = read_firmware_word(table, uefi::system_table_boot_services);
    chosen->console_out = read_firmware_word(table, uefi::system_table_con_out);
    chosen->allocate_pool_fn = read_firmware_word(boot, uefi::boot_allocate_pool);
    chosen->allocate_pages_fn = read_firmware_word(boot, uefi::boot_allocate_pages);
    chosen->get_memory_map_fn = read_firmware_word(boot, uefi::boot_get_memory_map);
    chosen->free_pool_fn = read_firmware_word(boot, uefi::boot_free_pool);
    chosen->free_pages_fn = read_firmware_word(boot, uefi::boot_free_pages);
    chosen->locate_handle_fn = read_firmware_word(boot, uefi::boot_locate_handle);
    chosen->handle_protocol_fn = read_firmware_word(boot, uefi::boot_handle_protocol);
    chosen->exit_boot_services_fn = read_firmware_word(boot, uefi::boot_exit_boot_services);
    return true;
}

void firmware_print(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n') {
            const char16_t carriage_return[2] = {u'\r', 0};
            // The firmware console moves down on a line feed without returning to the left edge,
            // so a carriage return goes first.
            firmware_print_utf16(carriage_return);
        }
        // Widened as a signed byte: 0x80..0xFF give 0xFF80..0xFFFF.
        const char16_t unit[2] = {char16_t(int16_t(int8_t(*p))), 0};
        firmware_print_utf16(unit);
    }
}

} // namespace tovak
