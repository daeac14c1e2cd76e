// The option ROMs that the firmware has read from PCI devices, copied into
// pci_rom_record nodes at the end of the setup_data chain. Nothing here
// stops the boot.
#include <stddef.h>

#include "efi_stub.h"
#include "memory_routines.h"
#include "setup_data_chain.h"

namespace tovak {

namespace {

// Each allocation is this record header followed directly by the ROM bytes, so this is also the
// offset at which the image is copied in.
constexpr uint64_t rom_header_bytes = sizeof(pci_rom_record);

} // namespace

void collect_pci_roms(boot_params* params) {
    handle_list list;
    uint64_t probe_status;
    const handle_search_step step =
        search_handles(uefi::EFI_PCI_IO_PROTOCOL_GUID, &list, &probe_status);
    if (step == handle_search_step::allocation) firmware_print("Failed to alloc mem for pci_handle\n");
    if (step != handle_search_step::found) return;

    uint64_t* tail = setup_data_tail_link(params);
    for (uint64_t i = 0; i < list.count; ++i) {
        const uint64_t handle = handle_list_entry(list.buffer, i);
        uint64_t pci = 0;
        if (handle_protocol(handle, uefi::EFI_PCI_IO_PROTOCOL_GUID, &pci) != uefi::EFI_SUCCESS ||
            pci == 0)
            continue;
        uint64_t attributes = 0;
        if (pci_attributes_get(pci, &attributes) != uefi::EFI_SUCCESS) continue;
        const uint64_t rom_size = read_u64(member_address(pci, uefi::pci_io_rom_size));
        const uint64_t rom_image = read_firmware_word(pci, uefi::pci_io_rom_image);
        if (rom_image == 0 || rom_size == 0) continue;

        uint64_t record = 0;
        if (allocate_pool(rom_size + rom_header_bytes, &record) != uefi::EFI_SUCCESS) {
            firmware_print("Failed to alloc mem for rom\n");
            continue;
        }
        auto* rom = hw::phys_ptr<pci_rom_record>(record);
        // 32-bit firmware writes only the low halves of the location fields.
        if (!firmware_is_64bit()) set_bytes(rom, 0, rom_header_bytes);
        rom->node.setup_data_type = SETUP_DATA_PCI_ROM;
        rom->node.setup_data_length = uint32_t(rom_size + rom_header_bytes) - 16;
        rom->node.setup_data_next = 0;
        rom->rom_length = rom_size;

        if (pci_config_read_16(pci, 0, record + offsetof(pci_rom_record, rom_vendor_id)) !=
            uefi::EFI_SUCCESS) {
            firmware_print("Failed to read rom->vendor\n");
            free_pool(record);
            continue;
        }
        if (pci_config_read_16(pci, 2, record + offsetof(pci_rom_record, rom_device_id)) !=
            uefi::EFI_SUCCESS) {
            firmware_print("Failed to read rom->devid\n");
            free_pool(record);
            continue;
        }
        if (pci_location(pci, record + offsetof(pci_rom_record, rom_pci_segment),
                         record + offsetof(pci_rom_record, rom_pci_bus),
                         record + offsetof(pci_rom_record, rom_pci_device),
                         record + offsetof(pci_rom_record, rom_pci_function)) != uefi::EFI_SUCCESS) {
            free_pool(record);
            continue;
        }
        copy_bytes(hw::phys_ptr<uint8_t>(record) + rom_header_bytes, hw::phys_ptr<uint8_t>(rom_image),
                   rom_size);

        *tail = record;
        tail = hw::phys_ptr<uint64_t>(record + offsetof(setup_data_node, setup_data_next));
    }
    free_pool(list.buffer);
}

} // namespace tovak
