// The current firmware interface, the firmware console and the handle
// search that every protocol lookup of the stub shares.
#include "efi_stub.h"

namespace tovak {

// Initialised, so that they lie in the image's file (the stub's objects
// keep nothing in the zero area).
firmware_interface* current_interface = nullptr;
uint64_t current_system_table = 0;

firmware_interface* get_current_interface() { return current_interface; }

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

uint64_t firmware_print_utf16(const char16_t* text) {
    const uint64_t console = get_current_interface()->console_out;
    return call_firmware(read_firmware_word(console, uefi::text_output_string), console,
                         address_of(text));
}

void firmware_print(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '\n') {
            const char16_t carriage_return[2] = {u'\r', 0};
            firmware_print_utf16(carriage_return);
        }
        // Widened as a signed byte: 0x80..0xFF give 0xFF80..0xFFFF.
        const char16_t unit[2] = {char16_t(int16_t(int8_t(*p))), 0};
        firmware_print_utf16(unit);
    }
}

void free_pool(uint64_t buffer) { call_firmware(get_current_interface()->free_pool_fn, buffer); }

uint64_t handle_protocol(uint64_t handle, const uefi::guid& protocol, uint64_t* interface) {
    uefi::guid id = protocol; // passed from the stack, which lies below 4 GiB on 32-bit firmware
    *interface = 0;
    return call_firmware(get_current_interface()->handle_protocol_fn, handle, address_of(&id),
                         address_of(interface));
}

handle_search_step search_handles(const uefi::guid& protocol, handle_list* list,
                                  uint64_t* probe_status) {
    firmware_interface* const fw = get_current_interface();
    uefi::guid id = protocol;
    uint64_t size = 0;
    list->buffer = 0;
    list->count = 0;
    *probe_status = call_firmware(fw->locate_handle_fn, uefi::ByProtocol, address_of(&id), 0,
                                  address_of(&size), 0);
    if (*probe_status != uefi::EFI_BUFFER_TOO_SMALL) return handle_search_step::size_probe;

    uint64_t buffer = 0;
    if (call_firmware(fw->allocate_pool_fn, uefi::EfiLoaderData, size, address_of(&buffer)) !=
        uefi::EFI_SUCCESS)
        return handle_search_step::allocation;
    if (call_firmware(fw->locate_handle_fn, uefi::ByProtocol, address_of(&id), 0,
                      address_of(&size), buffer) != uefi::EFI_SUCCESS) {
        free_pool(buffer);
        return handle_search_step::second_locate;
    }
    list->buffer = buffer;
    list->count = size / firmware_word_bytes();
    return handle_search_step::found;
}

} // namespace tovak
