// UEFI values the EFI stub uses: statuses, memory and allocation types,
// protocol identifiers, and the layouts of the firmware tables, protocols
// and records it reads, with the member offsets taken from them for 64-bit
// and for 32-bit firmware.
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
inline constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;       // EFI_FILE_INFO Attribute bit

inline constexpr uint64_t page_size = 4096;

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

// ----------------------------------------------------------------- layouts
// The firmware tables, protocols and records the stub reads or calls into,
// as the firmware lays them out, over the word type W of its width:
// uint64_t on 64-bit firmware, uint32_t on 32-bit firmware. W stands for
// every pointer, handle and UINTN member; other members keep their size on
// both widths, and every member sits at its natural alignment (a UINT64 at
// 8 bytes on 32-bit firmware too). A layout ends with the last member the
// stub uses. The offsets below are taken from these and only from these.
namespace layout {

struct table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};

// EFI_SYSTEM_TABLE
template <typename W>
struct system_table {
    table_header header;
    W firmware_vendor;
    uint32_t firmware_revision;
    W console_in_handle;
    W con_in;
    W console_out_handle;
    W con_out;
    W standard_error_handle;
    W std_err;
    W runtime_services;
    W boot_services;
};

// EFI_BOOT_SERVICES, up to ExitBootServices
template <typename W>
struct boot_services {
    table_header header;
    W raise_tpl, restore_tpl;
    W allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
    W create_event, set_timer, wait_for_event, signal_event, close_event, check_event;
    W install_protocol_interface, reinstall_protocol_interface, uninstall_protocol_interface;
    W handle_protocol;
    W reserved;
    W register_protocol_notify, locate_handle, locate_device_path, install_configuration_table;
    W load_image, start_image, exit, unload_image, exit_boot_services;
};

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL
template <typename W>
struct text_output {
    W reset, output_string;
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL, its mode record and the mode information
// (no word-sized member in the last)
template <typename W>
struct graphics_output {
    W query_mode, set_mode, blt, mode;
};
template <typename W>
struct graphics_output_mode {
    uint32_t max_mode;
    uint32_t mode;
    W info;
    W size_of_info;
    alignas(8) uint64_t frame_buffer_base;
};
struct graphics_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    uint32_t red_mask, green_mask, blue_mask, reserved_mask;
    uint32_t pixels_per_scan_line;
};

// EFI_UGA_DRAW_PROTOCOL
template <typename W>
struct uga_draw {
    W get_mode;
};

// EFI_PCI_IO_PROTOCOL (the Mem, Io and Pci access pairs spelled out)
template <typename W>
struct pci_io {
    W poll_mem, poll_io;
    W mem_read, mem_write, io_read, io_write, pci_read, pci_write;
    W copy_mem, map, unmap, allocate_buffer, free_buffer, flush;
    W get_location, attributes, get_bar_attributes, set_bar_attributes;
    alignas(8) uint64_t rom_size;
    W rom_image;
};

// EFI_LOADED_IMAGE_PROTOCOL, up to ImageBase
template <typename W>
struct loaded_image {
    uint32_t revision;
    W parent_handle;
    W system_table;
    W device_handle;
    W file_path;
    W reserved;
    uint32_t load_options_size;
    W load_options;
    W image_base;
};

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
template <typename W>
struct simple_file_system {
    alignas(8) uint64_t revision;
    W open_volume;
};

// EFI_FILE_PROTOCOL, up to GetInfo
template <typename W>
struct file_protocol {
    alignas(8) uint64_t revision;
    W open, close, remove, read, write, get_position, set_position, get_info;
};

// EFI_TIME and EFI_FILE_INFO (the same on both widths; the name follows)
struct time_record {
    uint16_t year;
    uint8_t month, day, hour, minute, second, pad1;
    uint32_t nanosecond;
    int16_t time_zone;
    uint8_t daylight, pad2;
};
struct file_info {
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    time_record create_time;
    time_record last_access_time;
    time_record modification_time;
    uint64_t attribute;
};

// EFI_MEMORY_DESCRIPTOR (the same on both widths; the map's stride is the
// descriptor size the firmware reports, at least this size)
struct memory_descriptor {
    uint32_t type;
    alignas(8) uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};

} // namespace layout

// ---------------------------------------------------------- member offsets
// Where a member of a firmware table or protocol sits on 64-bit and on
// 32-bit firmware.
struct member_offset {
    uint32_t at64;
    uint32_t at32;
};

#define TOVAK_UEFI_MEMBER(record, member)                                 \
    member_offset {                                                       \
        uint32_t(offsetof(layout::record<uint64_t>, member)),             \
            uint32_t(offsetof(layout::record<uint32_t>, member))          \
    }

inline constexpr member_offset system_table_con_out = TOVAK_UEFI_MEMBER(system_table, con_out);
inline constexpr member_offset system_table_boot_services =
    TOVAK_UEFI_MEMBER(system_table, boot_services);

inline constexpr member_offset boot_allocate_pages = TOVAK_UEFI_MEMBER(boot_services, allocate_pages);
inline constexpr member_offset boot_free_pages = TOVAK_UEFI_MEMBER(boot_services, free_pages);
inline constexpr member_offset boot_get_memory_map = TOVAK_UEFI_MEMBER(boot_services, get_memory_map);
inline constexpr member_offset boot_allocate_pool = TOVAK_UEFI_MEMBER(boot_services, allocate_pool);
inline constexpr member_offset boot_free_pool = TOVAK_UEFI_MEMBER(boot_services, free_pool);
inline constexpr member_offset boot_handle_protocol =
    TOVAK_UEFI_MEMBER(boot_services, handle_protocol);
inline constexpr member_offset boot_locate_handle = TOVAK_UEFI_MEMBER(boot_services, locate_handle);
inline constexpr member_offset boot_exit_boot_services =
    TOVAK_UEFI_MEMBER(boot_services, exit_boot_services);

inline constexpr member_offset text_output_string = TOVAK_UEFI_MEMBER(text_output, output_string);

inline constexpr member_offset gop_query_mode = TOVAK_UEFI_MEMBER(graphics_output, query_mode);
inline constexpr member_offset gop_mode = TOVAK_UEFI_MEMBER(graphics_output, mode);
inline constexpr member_offset gop_mode_number = TOVAK_UEFI_MEMBER(graphics_output_mode, mode); // u32
inline constexpr member_offset gop_mode_frame_buffer =
    TOVAK_UEFI_MEMBER(graphics_output_mode, frame_buffer_base); // u64

inline constexpr member_offset uga_get_mode = TOVAK_UEFI_MEMBER(uga_draw, get_mode);

inline constexpr member_offset pci_io_config_read = TOVAK_UEFI_MEMBER(pci_io, pci_read);
inline constexpr member_offset pci_io_get_location = TOVAK_UEFI_MEMBER(pci_io, get_location);
inline constexpr member_offset pci_io_attributes = TOVAK_UEFI_MEMBER(pci_io, attributes);
inline constexpr member_offset pci_io_rom_size = TOVAK_UEFI_MEMBER(pci_io, rom_size); // u64
inline constexpr member_offset pci_io_rom_image = TOVAK_UEFI_MEMBER(pci_io, rom_image);

inline constexpr member_offset loaded_image_device_handle =
    TOVAK_UEFI_MEMBER(loaded_image, device_handle);
inline constexpr member_offset loaded_image_options_size =
    TOVAK_UEFI_MEMBER(loaded_image, load_options_size); // u32
inline constexpr member_offset loaded_image_options = TOVAK_UEFI_MEMBER(loaded_image, load_options);
inline constexpr member_offset loaded_image_base = TOVAK_UEFI_MEMBER(loaded_image, image_base);

inline constexpr member_offset file_system_open_volume =
    TOVAK_UEFI_MEMBER(simple_file_system, open_volume);

inline constexpr member_offset file_open = TOVAK_UEFI_MEMBER(file_protocol, open);
inline constexpr member_offset file_close = TOVAK_UEFI_MEMBER(file_protocol, close);
inline constexpr member_offset file_read = TOVAK_UEFI_MEMBER(file_protocol, read);
inline constexpr member_offset file_get_info = TOVAK_UEFI_MEMBER(file_protocol, get_info);

#undef TOVAK_UEFI_MEMBER

// Records without a word-sized member: one offset for both widths.
inline constexpr uint32_t mode_info_horizontal =
    offsetof(layout::graphics_mode_information, horizontal_resolution);
inline constexpr uint32_t mode_info_vertical =
    offsetof(layout::graphics_mode_information, vertical_resolution);
inline constexpr uint32_t mode_info_pixel_format =
    offsetof(layout::graphics_mode_information, pixel_format);
inline constexpr uint32_t mode_info_red_mask = offsetof(layout::graphics_mode_information, red_mask);
inline constexpr uint32_t mode_info_green_mask =
    offsetof(layout::graphics_mode_information, green_mask);
inline constexpr uint32_t mode_info_blue_mask = offsetof(layout::graphics_mode_information, blue_mask);
inline constexpr uint32_t mode_info_reserved_mask =
    offsetof(layout::graphics_mode_information, reserved_mask);
inline constexpr uint32_t mode_info_pixels_per_scan_line =
    offsetof(layout::graphics_mode_information, pixels_per_scan_line);

inline constexpr uint32_t file_info_file_size = offsetof(layout::file_info, file_size);   // u64
inline constexpr uint32_t file_info_attribute = offsetof(layout::file_info, attribute);   // u64

inline constexpr uint32_t descriptor_type_offset = offsetof(layout::memory_descriptor, type); // u32
inline constexpr uint32_t descriptor_physical_start_offset =
    offsetof(layout::memory_descriptor, physical_start); // u64
inline constexpr uint32_t descriptor_page_count_offset =
    offsetof(layout::memory_descriptor, number_of_pages); // u64
inline constexpr uint64_t memory_descriptor_size = sizeof(layout::memory_descriptor);

} // namespace tovak::uefi
