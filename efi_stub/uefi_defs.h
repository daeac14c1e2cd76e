// UEFI values the EFI stub uses: statuses, memory and allocation types,
// protocol identifiers and the member offsets of the firmware tables and
// protocols it reads, each for 64-bit and for 32-bit firmware.
//
// Statuses are kept in their 64-bit form on both widths: the 32-bit call
// routine widens the firmware's 32-bit status (error bit 31 -> 63) before
// any caller sees it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tovak::uefi {

// ------------------------------------------------------------------ status
inline constexpr uint64_t error_bit = 0x8000000000000000ull;
inline constexpr uint64_t EFI_SUCCESS = 0;
inline constexpr uint64_t EFI_INVALID_PARAMETER = error_bit | 2;
inline constexpr uint64_t EFI_UNSUPPORTED = error_bit | 3;
inline constexpr uint64_t EFI_BAD_BUFFER_SIZE = error_bit | 4;
inline constexpr uint64_t EFI_BUFFER_TOO_SMALL = error_bit | 5;
inline constexpr uint64_t EFI_NOT_FOUND = error_bit | 14;
inline constexpr uint64_t EFI_PROTOCOL_ERROR = error_bit | 24;
inline constexpr uint64_t EFI_END_OF_FILE = error_bit | 31;

inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// ------------------------------------------------------------ memory types
inline constexpr uint32_t EfiReservedMemoryType = 0;
inline constexpr uint32_t EfiLoaderCode = 1;
inline constexpr uint32_t EfiLoaderData = 2;
inline constexpr uint32_t EfiBootServicesCode = 3;
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesCode = 5;
inline constexpr uint32_t EfiRuntimeServicesData = 6;
inline constexpr uint32_t EfiConventionalMemory = 7;
inline constexpr uint32_t EfiUnusableMemory = 8;
inline constexpr uint32_t EfiACPIReclaimMemory = 9;
inline constexpr uint32_t EfiACPIMemoryNVS = 10;
inline constexpr uint32_t EfiMemoryMappedIO = 11;
inline constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
inline constexpr uint32_t EfiPalCode = 13;
inline constexpr uint32_t EfiPersistentMemory = 14;
inline constexpr uint32_t memory_type_count = 15; // types 15 and up have no range

// ------------------------------------------------------- service arguments
inline constexpr uint64_t AllocateMaxAddress = 1;          // AllocatePages types
inline constexpr uint64_t AllocateAddress = 2;
inline constexpr uint64_t ByProtocol = 2;                  // LocateHandle search type
inline constexpr uint64_t EfiPciIoAttributeOperationGet = 0;
inline constexpr uint64_t EfiPciIoWidthUint16 = 1;
inline constexpr uint64_t EFI_FILE_MODE_READ = 1;

inline constexpr uint64_t page_size = 4096;

// EFI_MEMORY_DESCRIPTOR fields read (the same offsets on both widths; the
// stride is the descriptor size the firmware reports, at least 40).
inline constexpr uint32_t descriptor_type_offset = 0;           // u32
inline constexpr uint32_t descriptor_physical_start_offset = 8; // u64
inline constexpr uint32_t descriptor_page_count_offset = 24;    // u64
inline constexpr uint64_t memory_descriptor_size = 40;

// ------------------------------------------------------------------- GUIDs
struct __attribute__((packed)) guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(guid) == 16);

inline constexpr guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr guid EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
inline constexpr guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr guid EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982C298B, 0xF4FA, 0x41CB, {0xB8, 0x38, 0x77, 0xAA, 0x68, 0x8F, 0xB8, 0x39}};
inline constexpr guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// ---------------------------------------------------------- member offsets
// Where a member of a firmware table or protocol sits on 64-bit and on
// 32-bit firmware. Pointers, handles and UINTN members are 8 bytes wide on
// 64-bit firmware and 4 bytes on 32-bit firmware; other members keep their
// size on both.
struct member_offset {
    uint32_t at64;
    uint32_t at32;
};

// EFI_SYSTEM_TABLE
inline constexpr member_offset system_table_con_out = {0x40, 0x2C};
inline constexpr member_offset system_table_boot_services = {0x60, 0x3C};
// EFI_BOOT_SERVICES
inline constexpr member_offset boot_allocate_pages = {0x28, 0x20};
inline constexpr member_offset boot_free_pages = {0x30, 0x24};
inline constexpr member_offset boot_get_memory_map = {0x38, 0x28};
inline constexpr member_offset boot_allocate_pool = {0x40, 0x2C};
inline constexpr member_offset boot_free_pool = {0x48, 0x30};
inline constexpr member_offset boot_handle_protocol = {0x98, 0x58};
inline constexpr member_offset boot_locate_handle = {0xB0, 0x64};
inline constexpr member_offset boot_exit_boot_services = {0xE8, 0x80};
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
inline constexpr member_offset text_output_string = {0x08, 0x04};
// EFI_GRAPHICS_OUTPUT_PROTOCOL and its mode record
inline constexpr member_offset gop_query_mode = {0x00, 0x00};
inline constexpr member_offset gop_mode = {0x18, 0x0C};
inline constexpr member_offset gop_mode_number = {0x04, 0x04};        // u32
inline constexpr member_offset gop_mode_frame_buffer = {0x18, 0x10};  // u64
// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION (u32 members, the same on both)
inline constexpr uint32_t mode_info_horizontal = 0x04;
inline constexpr uint32_t mode_info_vertical = 0x08;
inline constexpr uint32_t mode_info_pixel_format = 0x0C;
inline constexpr uint32_t mode_info_red_mask = 0x10;
inline constexpr uint32_t mode_info_green_mask = 0x14;
inline constexpr uint32_t mode_info_blue_mask = 0x18;
inline constexpr uint32_t mode_info_reserved_mask = 0x1C;
inline constexpr uint32_t mode_info_pixels_per_scan_line = 0x20;
// EFI_UGA_DRAW_PROTOCOL
inline constexpr member_offset uga_get_mode = {0x00, 0x00};
// EFI_PCI_IO_PROTOCOL
inline constexpr member_offset pci_io_config_read = {0x30, 0x18};
inline constexpr member_offset pci_io_get_location = {0x70, 0x38};
inline constexpr member_offset pci_io_attributes = {0x78, 0x3C};
inline constexpr member_offset pci_io_rom_size = {0x90, 0x48};   // u64
inline constexpr member_offset pci_io_rom_image = {0x98, 0x50};  // pointer
// EFI_LOADED_IMAGE_PROTOCOL
inline constexpr member_offset loaded_image_device_handle = {0x18, 0x0C};
inline constexpr member_offset loaded_image_options_size = {0x30, 0x18}; // u32
inline constexpr member_offset loaded_image_options = {0x38, 0x1C};
inline constexpr member_offset loaded_image_base = {0x40, 0x20};
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
inline constexpr member_offset file_system_open_volume = {0x08, 0x08};
// EFI_FILE_PROTOCOL
inline constexpr member_offset file_open = {0x08, 0x08};
inline constexpr member_offset file_close = {0x10, 0x0C};
inline constexpr member_offset file_read = {0x20, 0x14};
inline constexpr member_offset file_get_info = {0x40, 0x24};
// EFI_FILE_INFO
inline constexpr uint32_t file_info_file_size = 0x08; // u64, both widths

} // namespace tovak::uefi
