// efi_main: the firmware-side sequence of every firmware path, from the
// interface record to the descriptor table the decompressor runs on, and
// efi_relocate_kernel, which copies the protected-mode image to its new
// place.
#include "efi_stub.h"
#include "memory_routines.h"
#include "tovak/boot_constants.h"
#include "tovak/hw/cpu.h"

namespace tovak {

namespace {

using namespace uefi;

constexpr uint16_t handoff_gdt_size = 0x800; // 256 slots; also the loaded limit
constexpr uint64_t handoff_gdt_alignment = 8;

boot_params* efi_main_failed() {
    firmware_print("efi_main() failed!\n");
    return nullptr;
}

} // namespace

uint64_t efi_relocate_kernel(uint64_t* image_address, uint64_t image_size,
                             uint64_t allocation_size, uint64_t preferred_address,
                             uint64_t alignment) {
    if (image_size == 0 || image_address == nullptr || allocation_size == 0 ||
        image_size > allocation_size)
        return EFI_INVALID_PARAMETER;

    const uint64_t old_address = *image_address;
    uint64_t new_address = preferred_address;
    uint64_t status = allocate_pages_at(page_count(allocation_size), &new_address);
    if (status != EFI_SUCCESS) {
        // The decompressor runs at the image's start rounded up to its
        // alignment but never below 16 MiB, and uses init_area_size bytes
        // from there: a fit below 16 MiB would have it write over memory
        // that nobody claimed (on 32-bit OVMF a firmware ACPI NVS range).
        // The fit is taken at or above 16 MiB, where the two coincide.
        status = allocate_low(allocation_size, alignment, &new_address, lowest_output_address);
        if (status != EFI_SUCCESS) {
            firmware_print("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    copy_bytes(hw::phys_ptr<void>(new_address), hw::phys_ptr<const void>(old_address), image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}

} // namespace tovak

extern "C" tovak::boot_params* efi_main(tovak::firmware_interface* interface,
                                        tovak::boot_params* params) {
    using namespace tovak;
    using namespace tovak::uefi;

    if (!fill_firmware_interface(interface)) return nullptr;
    const uint64_t image_handle = interface->image_handle;
    const bool is_64bit = interface->is_64bit != 0;

    probe_graphics(&params->screen_info);
    collect_pci_roms(params);

    // The register image lives in pool memory, the table in pages of its own.
    uint64_t gdt_pointer_address = 0;
    if (allocate_pool(sizeof(hw::descriptor_table_register64), &gdt_pointer_address) !=
        EFI_SUCCESS) {
        firmware_print("Failed to alloc mem for gdt structure\n");
        return efi_main_failed();
    }
    auto* handoff_gdt_pointer = hw::phys_ptr<hw::descriptor_table_register64>(gdt_pointer_address);
    handoff_gdt_pointer->limit = handoff_gdt_size;
    uint64_t handoff_gdt = 0;
    if (allocate_low(handoff_gdt_pointer->limit, handoff_gdt_alignment, &handoff_gdt) !=
        EFI_SUCCESS) {
        firmware_print("Failed to alloc mem for gdt\n");
        return efi_main_failed();
    }
    handoff_gdt_pointer->base = handoff_gdt;

    // Where the image runs now, in full: the record's entry32_address holds
    // only its low 32 bits, and a loader may have put it above 4 GiB. What
    // the copy must carry is the image's file; the decompressor writes the
    // rest of the init area before it reads it.
    boot_header& header = params->boot_header;
    const uint64_t image_start = running_image_start();
    if (header.preferred_address != image_start) {
        uint64_t address = image_start;
        const uint64_t status =
            efi_relocate_kernel(&address, stored_image_size(), header.init_area_size,
                                header.preferred_address, header.load_alignment);
        // entry32_address is 32 bits wide and the entry code jumps through
        // it: a copy above 4 GiB could not be reached.
        if (status != EFI_SUCCESS || (address >> 32) != 0) {
            firmware_print("efi_relocate_kernel() failed!\n");
            return efi_main_failed();
        }
        header.preferred_address = image_start;
        header.entry32_address = uint32_t(address);
    } else {
        header.entry32_address = uint32_t(image_start);
    }

    address_range_extension* extension = nullptr;
    if (exit_boot(params, image_handle, is_64bit, &extension) != EFI_SUCCESS) {
        firmware_print("exit_boot() failed!\n");
        return efi_main_failed();
    }
    // The boot services are gone: nothing below calls the firmware.
    convert_memory_map(params, extension);

    auto* table = hw::phys_ptr<uint64_t>(handoff_gdt_pointer->base);
    set_bytes(table, 0, handoff_gdt_pointer->limit);
    // Flat 32-bit code, flat data and a 32-bit task segment at their selectors.
    table[code_selector / 8] = code32_descriptor;
    table[data_selector / 8] = data_descriptor;
    table[task_selector / 8] = task_descriptor;

    hw::interrupts_off();
    hw::load_gdt64(handoff_gdt_pointer);
    return params;
}
