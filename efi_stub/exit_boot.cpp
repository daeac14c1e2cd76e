// Leaving the firmware's boot services with its final memory map, and the
// conversion of that map into the boot protocol's address ranges.
#include "efi_stub.h"
#include "setup_data_chain.h"

namespace tovak {

// Ends the firmware's boot services and turns its last memory map into the ranges the kernel
// reads. exit_boot fetches the map, records its location in params->firmware_info and exits with
// the map's key; convert_memory_map must run after it, because it finds the map only through that
// record. Descriptors can outnumber the fixed table, so exit_boot allocates an extension while the
// pool allocator still works, and convert_memory_map fills it. The table here links the two memory
// models: it is indexed by the firmware's type number, so the order of its entries must not
// change.
const uint8_t memory_type_table[uefi::memory_type_count] = {
    AddressRangeReserved,         // EfiReservedMemoryType
    AddressRangeMemory,           // EfiLoaderCode
    AddressRangeMemory,           // EfiLoaderData
    AddressRangeMemory,           // EfiBootServicesCode
    AddressRangeMemory,           // EfiBootServicesData
    AddressRangeReserved,         // EfiRuntimeServicesCode
    AddressRangeReserved,         // EfiRuntimeServicesData
    AddressRangeMemory,           // EfiConventionalMemory
    AddressRangeUnusable,         // EfiUnusableMemory
    AddressRangeACPI,             // EfiACPIReclaimMemory
    AddressRangeNVS,              // EfiACPIMemoryNVS
    AddressRangeReserved,         // EfiMemoryMappedIO
    AddressRangeReserved,         // EfiMemoryMappedIOPortSpace
    AddressRangeReserved,         // EfiPalCode
    AddressRangePersistentMemory, // EfiPersistentMemory
};

namespace {

// Splits 64-bit values into the 32-bit halves of the boot protocol. The signature is four
// characters without a terminating zero, and the map size is stored in 32 bits only.
void write_firmware_info(firmware_info* info, bool is_64bit, uint64_t map, uint64_t map_size,
                         uint64_t descriptor_size, uint32_t version) {
    const char* signature = is_64bit ? "EL64" : "EL32";
    for (int i = 0; i < 4; ++i) info->loader_signature[i] = signature[i];
    info->system_table_low = uint32_t(current_system_table);
    info->system_table_high = uint32_t(current_system_table >> 32);
    info->descriptor_size = uint32_t(descriptor_size);
    info->descriptor_version = version;
    info->memory_map_low = uint32_t(map);
    info->memory_map_high = uint32_t(map >> 32);
    info->memory_map_size = uint32_t(map_size);
}

} // namespace

uint64_t exit_boot(boot_params* params, uint64_t image_handle, bool is_64bit,
                   address_range_extension** extension_out) {
    uint32_t previous_count = 0;
    uint64_t extension = 0;
    bool retried = false;
    *extension_out = nullptr;

    for (;;) {
        uint64_t map = 0, map_size = 0, descriptor_size = 0, key = 0;
        uint32_t version = 0;
        uint64_t status = fetch_memory_map(&map, &map_size, &descriptor_size, &version, &key);
        if (status != uefi::EFI_SUCCESS) return status;
        // fetch_memory_map refuses descriptor sizes below 40 and from 4 GiB
        // on, so neither this division nor convert_memory_map's divides by 0.
        const uint32_t count = uint32_t(map_size / descriptor_size);

        if (count > previous_count && count > address_range_table_capacity) {
            // Room for the ranges beyond the table, made before the firmware
            // goes; the map is fetched again after the allocation.
            const uint32_t extension_size =
                uint32_t(sizeof(address_range_extension)) +
                uint32_t(sizeof(address_range_entry)) * (count - address_range_table_capacity);
            if (extension != 0) {
                free_pool(extension);
                extension = 0;
            }
            status = allocate_pool(extension_size, &extension);
            free_pool(map);
            if (status != uefi::EFI_SUCCESS) return status;
            previous_count = count;
            continue;
        }

        write_firmware_info(&params->firmware_info, is_64bit, map, map_size, descriptor_size,
                            version);
        status = exit_boot_services(image_handle, key);
        if (status == uefi::EFI_SUCCESS) {
            *extension_out = hw::phys_ptr<address_range_extension>(extension);
            return uefi::EFI_SUCCESS;
        }
        free_pool(map);
        if (retried) return status;
        retried = true;
        previous_count = count;
    }
}

void convert_memory_map(boot_params* params, address_range_extension* extension) {
    params->e801_memory_kib = 32768;
    const firmware_info& info = params->firmware_info;
    const uint64_t map = (uint64_t(info.memory_map_high) << 32) | info.memory_map_low;
    const uint32_t descriptor_size = info.descriptor_size;
    const uint32_t count = info.memory_map_size / descriptor_size;
    if (count == 0) {
        params->address_range_count = 0;
        return;
    }

    address_range_entry* out = params->address_range_table;
    address_range_entry* last = nullptr;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t d = map + uint64_t(descriptor_size) * i;
        const uint32_t type = descriptor_type(d);
        if (type >= uefi::memory_type_count) continue; // no range; the run goes on
        const uint32_t range_type = memory_type_table[type];
        const uint64_t base = descriptor_start(d);
        const uint64_t length = descriptor_pages(d) * uefi::page_size;
        if (last != nullptr && last->range_type == range_type &&
            last->range_base + last->range_length == base) {
            last->range_length += length;
            continue;
        }
        if (written == address_range_table_capacity)
            out = reinterpret_cast<address_range_entry*>(extension + 1);
        out->range_base = base;
        out->range_length = length;
        out->range_type = range_type;
        last = out;
        ++out;
        ++written;
    }

    if (written <= address_range_table_capacity) {
        params->address_range_count = uint8_t(written);
        return;
    }
    extension->node.setup_data_next = 0;
    extension->node.setup_data_type = SETUP_DATA_ADDRESS_RANGES;
    extension->node.setup_data_length =
        uint32_t(sizeof(address_range_entry)) * (written - address_range_table_capacity);
    *setup_data_tail_link(params) = address_of(extension);
    params->address_range_count = uint8_t(address_range_table_capacity);
}

} // namespace tovak
