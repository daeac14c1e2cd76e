// The firmware services the EFI stub uses, one routine each, with typed
// arguments. They are the only code that calls the firmware: each takes the
// current interface, picks the service field or reads the protocol member
// for the firmware's width, and calls the interface's service_caller with
// that address first and the UEFI arguments after it, in UEFI order. A
// 64-bit argument that 32-bit firmware takes in two slots is split there.
//
// Every result is a UEFI status in its 64-bit form. Every pool and page
// claim is of memory type EfiLoaderData. Variables whose addresses are
// passed (the out arguments) must lie below 4 GiB on 32-bit firmware, as
// the stub's stack and data do.
#pragma once

#include <stdint.h>

#include "uefi_defs.h"

namespace tovak {

// ------------------------------------------------------------ boot services
// AllocatePool(EfiLoaderData, size, buffer); *buffer is 0 before the call.
uint64_t allocate_pool(uint64_t size, uint64_t* buffer);
uint64_t free_pool(uint64_t buffer);
// AllocatePages(AllocateAddress, EfiLoaderData, pages, address): the pages
// at *address, which the caller has chosen.
uint64_t allocate_pages_at(uint64_t pages, uint64_t* address);
uint64_t free_pages(uint64_t address, uint64_t pages);
// GetMemoryMap. The sizes and the key are written in the firmware's word
// width: callers keep them below 4 GiB or zero them first.
uint64_t get_memory_map(uint64_t* map_size, uint64_t map, uint64_t* map_key,
                        uint64_t* descriptor_size, uint32_t* descriptor_version);
// HandleProtocol(handle, protocol, &interface); the interface is 0 on failure.
uint64_t handle_protocol(uint64_t handle, const uefi::guid& protocol, uint64_t* interface);
uint64_t exit_boot_services(uint64_t image_handle, uint64_t map_key);

// LocateHandle(ByProtocol) twice around a pool list, as every protocol
// search of the stub does it. Which step ended the search:
enum class handle_search_step {
    found,          // the list (pool) holds `count` handles; the caller frees it
    size_probe,     // the first LocateHandle did not ask for a buffer (*probe_status)
    allocation,     // AllocatePool of the list failed
    second_locate,  // the second LocateHandle failed; the list is freed
};
struct handle_list {
    uint64_t buffer;
    uint64_t count;
};
handle_search_step search_handles(const uefi::guid& protocol, handle_list* list,
                                  uint64_t* probe_status);

// ------------------------------------------------------------------ console
// OutputString of the console; returns its status.
uint64_t firmware_print_utf16(const char16_t* text);

// ------------------------------------------------------------ file protocol
// OpenVolume of a simple file system: its root directory.
uint64_t firmware_open_volume(uint64_t file_system, uint64_t* root);
// Open(directory, &file, name, EFI_FILE_MODE_READ, no attributes). The mode
// and the attributes are 64 bits wide: seven slots on 32-bit firmware, more
// than its call routine passes, so there the call is not made
// (EFI_UNSUPPORTED).
uint64_t firmware_file_open(uint64_t directory, const char16_t* name, uint64_t* file);
uint64_t firmware_file_close(uint64_t file);
// Read(file, count, destination): *count bytes asked for, bytes read back.
uint64_t firmware_file_read(uint64_t file, uint64_t* count, uint64_t destination);
// GetInfo(file, EFI_FILE_INFO_ID, size, buffer); a buffer of 0 probes the size.
uint64_t firmware_file_info(uint64_t file, uint64_t* size, uint64_t buffer);

// ------------------------------------------------------ graphics protocols
// QueryMode of a graphics output protocol: *info is the firmware's record.
uint64_t query_graphics_mode(uint64_t gop, uint32_t mode_number, uint64_t* info_size,
                             uint64_t* info);
// GetMode of a UGA draw protocol.
uint64_t query_uga_mode(uint64_t uga, uint32_t* width, uint32_t* height, uint32_t* depth,
                        uint32_t* refresh);

// ------------------------------------------------------------------ PCI I/O
// Attributes(EfiPciIoAttributeOperationGet) into *attributes.
uint64_t pci_attributes_get(uint64_t pci, uint64_t* attributes);
// Pci.Read of one 16-bit value of configuration space to `destination`.
uint64_t pci_config_read_16(uint64_t pci, uint32_t offset, uint64_t destination);
// GetLocation: the four UINTN values to the four addresses.
uint64_t pci_location(uint64_t pci, uint64_t segment, uint64_t bus, uint64_t device,
                      uint64_t function);

} // namespace tovak
