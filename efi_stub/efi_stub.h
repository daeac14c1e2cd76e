// The EFI stub's C++ routines. Addresses of firmware objects (tables,
// protocols, handles, pool and page blocks) are u64 values; the stub reaches
// them through hw::phys_ptr and the width reader of firmware_layout.h, and
// calls the firmware only through firmware_services.h.
//
// The firmware in use is global state: current_interface (its services,
// console, width and call routine) and current_system_table, both set by
// fill_firmware_interface at the start of create_boot_params and efi_main.
// Every routine below reaches the firmware through them; none is handed the
// system table.
#pragma once

#include <stdint.h>

#include "firmware_layout.h"
#include "firmware_services.h"
#include "tovak/boot_params.h"
#include "tovak/firmware_interface.h"
#include "uefi_defs.h"

namespace tovak {

// ------------------------------------------------ firmware interface, console
// The interface record in use and its system table (initialised data, as
// every variable of the stub: nothing of it lies in the zero area).
extern firmware_interface* current_interface;
extern uint64_t current_system_table;

// Makes `chosen` current; on a matching system-table signature copies the
// console and the eight service pointers into it (by its is_64bit).
// Returns whether the signature matched.
bool fill_firmware_interface(firmware_interface* chosen);
firmware_interface* get_current_interface();
// One OutputString call per character, "\r" before each "\n".
void firmware_print(const char* text);

// ---------------------------------------------------------- firmware memory
// Pages for a byte size, rounded up (0 gives 0).
inline uint64_t page_count(uint64_t size) { return (((size - 1) | 0xFFF) + 1) / 4096; }

// The map in a pool buffer that grows until it fits. A map whose descriptor
// size is below 40 bytes or 4 GiB or more fails (EFI_PROTOCOL_ERROR): it
// cannot be walked or handed on.
uint64_t fetch_memory_map(uint64_t* map, uint64_t* map_size, uint64_t* descriptor_size,
                          uint32_t* descriptor_version, uint64_t* map_key);
// First aligned fit in map order; with a floor, only at or above it.
uint64_t allocate_low(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t floor = 0);
uint64_t allocate_high(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t ceiling);
void free_page_range(uint64_t size, uint64_t address);

// -------------------------------------------------------- kernel hand-off
// The protected-mode image that runs the stub (image_extent.S): its run-time
// start, and the bytes of its file, from entry_32bit to the end of its
// initialised data, which is what a copy of it must carry.
extern "C" uint64_t running_image_start();
extern "C" uint64_t stored_image_size();

uint64_t efi_relocate_kernel(uint64_t* image_address, uint64_t image_size,
                             uint64_t allocation_size, uint64_t preferred_address,
                             uint64_t alignment);

// ------------------------------------ leaving boot services, memory map
// range_type for each firmware memory type below uefi::memory_type_count.
extern const uint8_t memory_type_table[uefi::memory_type_count];
// Final memory map, firmware_info, ExitBootServices (one retry). On
// EFI_SUCCESS *extension holds the record for ranges beyond 128 (or null).
uint64_t exit_boot(boot_params* params, uint64_t image_handle, bool is_64bit,
                   address_range_extension** extension);
void convert_memory_map(boot_params* params, address_range_extension* extension);

// ---------------------------------------------------------- graphics probe
void probe_graphics(screen_info* screen);
bool probe_gop(uint64_t handles, uint64_t count, screen_info* screen);
void probe_uga(screen_info* screen);
void set_pixel_layout(screen_info* screen, uint32_t pixels_per_scan_line, uint32_t red_mask,
                      uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                      uint32_t pixel_format);

// ---------------------------------------------------------- PCI option ROMs
void collect_pci_roms(boot_params* params);

// ------------------------------------------- boot parameters, image path
// Request size of every file read (all ones: one request per file).
extern uint64_t file_read_chunk;
// The load options as a NUL-terminated UTF-8 line in pages of its own:
// returns its address (0 when no memory could be had) and stores the byte
// count the pages were claimed for.
uint64_t load_options_to_utf8(uint64_t loaded_image, int32_t* byte_count);
void parse_firmware_options(const char* line);

// ------------------------------------------------------ option file loading
struct __attribute__((packed)) option_file_entry {
    uint64_t option_file_handle;
    uint64_t option_file_size;
};
static_assert(sizeof(option_file_entry) == 16);

uint64_t load_option_files(uint64_t loaded_image, const char* line, const char* word,
                           uint64_t ceiling, uint64_t* address, uint64_t* size);
uint64_t open_boot_volume(uint64_t loaded_image, uint64_t* root);
uint64_t open_file_and_size(uint64_t directory, const char16_t* name, uint64_t* file,
                            uint64_t* size);

} // namespace tovak

extern "C" {
tovak::boot_params* efi_main(tovak::firmware_interface* interface, tovak::boot_params* params);
tovak::boot_params* create_boot_params(tovak::firmware_interface* interface);
}
