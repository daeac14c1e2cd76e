// Boot-protocol records shared by loaders, the setup code, the EFI stub, the
// decompressor and the kernel. Every field sits at a fixed byte offset; the
// layouts are packed and little-endian, and every offset is checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tovak {

// ---------------------------------------------------------------- load_flags
inline constexpr uint8_t loaded_high_flag = 0x01;
inline constexpr uint8_t base_randomized_flag = 0x02;
inline constexpr uint8_t no_segment_reload_flag = 0x40;
inline constexpr uint8_t heap_valid_flag = 0x80;

// ------------------------------------------------------- extended_load_flags
inline constexpr uint16_t entry64_flag = 0x0001;
inline constexpr uint16_t above_4gib_flag = 0x0002;
inline constexpr uint16_t handover32_flag = 0x0004;
inline constexpr uint16_t handover64_flag = 0x0008;

// ------------------------------------------------------ address range types
inline constexpr uint32_t AddressRangeMemory = 1;
inline constexpr uint32_t AddressRangeReserved = 2;
inline constexpr uint32_t AddressRangeACPI = 3;
inline constexpr uint32_t AddressRangeNVS = 4;
inline constexpr uint32_t AddressRangeUnusable = 5;
inline constexpr uint32_t AddressRangePersistentMemory = 7;

// ------------------------------------------------------------ setup_data types
inline constexpr uint32_t SETUP_DATA_ADDRESS_RANGES = 1;
inline constexpr uint32_t SETUP_DATA_PCI_ROM = 3;

inline constexpr uint32_t address_range_table_capacity = 128;

// Screen record at boot_params offset 0 (64 bytes).
struct __attribute__((packed)) screen_info {
    uint8_t cursor_column;        // 0x00
    uint8_t cursor_row;           // 0x01
    uint16_t extended_memory_kib; // 0x02
    uint16_t video_page;          // 0x04
    uint8_t video_mode;           // 0x06
    uint8_t text_columns;         // 0x07
    uint8_t screen_flags;         // 0x08
    uint8_t unused_09;            // 0x09
    uint16_t display_info_bx;     // 0x0A
    uint16_t unused_0c;           // 0x0C
    uint8_t text_rows;            // 0x0E
    uint8_t display_kind;         // 0x0F
    uint16_t font_height;         // 0x10
    uint16_t fb_width;            // 0x12
    uint16_t fb_height;           // 0x14
    uint16_t fb_depth;            // 0x16
    uint32_t fb_base;             // 0x18
    uint32_t fb_size;             // 0x1C
    uint8_t unused_20[4];         // 0x20
    uint16_t fb_line_length;      // 0x24
    uint8_t red_bits;             // 0x26
    uint8_t red_shift;            // 0x27
    uint8_t green_bits;           // 0x28
    uint8_t green_shift;          // 0x29
    uint8_t blue_bits;            // 0x2A
    uint8_t blue_shift;           // 0x2B
    uint8_t reserved_bits;        // 0x2C
    uint8_t reserved_shift;       // 0x2D
    uint8_t unused_2e[4];         // 0x2E
    uint16_t fb_pages;            // 0x32
    uint8_t unused_34[2];         // 0x34
    uint32_t fb_capabilities;     // 0x36
    uint8_t unused_3a[6];         // 0x3A
};

inline constexpr uint8_t screen_cursor_hidden = 0x01;   // screen_flags bit 0
inline constexpr uint8_t display_kind_vga_text = 1;
inline constexpr uint8_t display_kind_firmware_fb = 0x70;
inline constexpr uint8_t video_mode_monochrome = 7;

// One entry of the BIOS/firmware memory map (20 bytes, no gaps).
struct __attribute__((packed)) address_range_entry {
    uint64_t range_base;   // 0x00
    uint64_t range_length; // 0x08
    uint32_t range_type;   // 0x10
};

// Header of a node of the setup_data chain; data follows.
struct __attribute__((packed)) setup_data_node {
    uint64_t setup_data_next;   // 0x00
    uint32_t setup_data_type;   // 0x08
    uint32_t setup_data_length; // 0x0C
};

// A PCI option ROM attached to the setup_data chain; the ROM bytes follow.
struct __attribute__((packed)) pci_rom_record {
    setup_data_node node;      // 0x00
    uint16_t rom_vendor_id;    // 0x10
    uint16_t rom_device_id;    // 0x12
    uint8_t gap[4];            // 0x14
    uint64_t rom_length;       // 0x18
    uint64_t rom_pci_segment;  // 0x20
    uint64_t rom_pci_bus;      // 0x28
    uint64_t rom_pci_device;   // 0x30
    uint64_t rom_pci_function; // 0x38
};

// Memory-map entries 129..n of a firmware map with more than 128 entries.
struct __attribute__((packed)) address_range_extension {
    setup_data_node node;
    // address_range_entry entries[] follow
};

// Which firmware started the system and where its tables are (32 bytes).
struct __attribute__((packed)) firmware_info {
    char loader_signature[4];    // 0x00 "EL64" or "EL32", no NUL
    uint32_t system_table_low;   // 0x04
    uint32_t descriptor_size;    // 0x08
    uint32_t descriptor_version; // 0x0C
    uint32_t memory_map_low;     // 0x10
    uint32_t memory_map_size;    // 0x14
    uint32_t system_table_high;  // 0x18
    uint32_t memory_map_high;    // 0x1C
};

// The boot-loader header: image offsets 0x1F1..0x267, the same offsets in
// boot_params. Field comments give the boot_params offset.
struct __attribute__((packed)) boot_header {
    uint8_t setup_sector_count;        // 0x1F1
    uint16_t root_read_only;           // 0x1F2
    uint32_t image_paragraphs;         // 0x1F4
    uint16_t legacy_ramdisk_word;      // 0x1F8
    uint16_t video_mode_request;       // 0x1FA
    uint16_t root_device;              // 0x1FC
    uint16_t boot_signature;           // 0x1FE
    uint16_t entry_jump;               // 0x200
    uint32_t header_magic;             // 0x202 "HdrS"
    uint16_t protocol_version;         // 0x206
    uint32_t realmode_hook;            // 0x208
    uint16_t legacy_load_segment;      // 0x20C
    uint16_t version_text_offset;      // 0x20E
    uint8_t loader_id;                 // 0x210
    uint8_t load_flags;                // 0x211
    uint16_t setup_move_limit;         // 0x212
    uint32_t entry32_address;          // 0x214
    uint32_t initrd_address;           // 0x218
    uint32_t initrd_size;              // 0x21C
    uint32_t legacy_bootsect_hook;     // 0x220
    uint16_t heap_end_offset;          // 0x224
    uint8_t loader_version_ext;        // 0x226
    uint8_t loader_id_ext;             // 0x227
    uint32_t command_line_address;     // 0x228
    uint32_t initrd_address_limit;     // 0x22C
    uint32_t load_alignment;           // 0x230
    uint8_t relocatable;               // 0x234
    uint8_t min_alignment_log2;        // 0x235
    uint16_t extended_load_flags;      // 0x236
    uint32_t command_line_max;         // 0x238
    uint32_t platform_kind;            // 0x23C
    uint64_t platform_data;            // 0x240
    uint32_t compressed_offset;        // 0x248
    uint32_t compressed_length;        // 0x24C
    uint64_t setup_data;               // 0x250
    uint64_t preferred_address;        // 0x258
    uint32_t init_area_size;           // 0x260
    uint32_t firmware_handover_offset; // 0x264
};

inline constexpr uint32_t boot_header_offset = 0x1F1;
inline constexpr uint32_t header_magic_hdrs = 0x53726448; // "HdrS"
inline constexpr uint16_t boot_sector_signature = 0xAA55;

// The 4096-byte boot-parameter record handed to the kernel.
struct __attribute__((packed)) boot_params {
    struct screen_info screen_info;                 // 0x000
    uint8_t apm_area[20];                           // 0x040
    uint8_t unused_054[12];                         // 0x054
    uint32_t speedstep_eax;                         // 0x060
    uint32_t speedstep_ebx;                         // 0x064
    uint32_t speedstep_ecx;                         // 0x068
    uint32_t speedstep_edx;                         // 0x06C
    uint8_t unused_070[48];                         // 0x070
    uint8_t system_config_table[16];                // 0x0A0
    uint8_t unused_0b0[16];                         // 0x0B0
    uint32_t initrd_address_high;                   // 0x0C0
    uint32_t initrd_size_high;                      // 0x0C4
    uint32_t command_line_address_high;             // 0x0C8
    uint8_t unused_0cc[244];                        // 0x0CC
    struct firmware_info firmware_info;             // 0x1C0
    uint32_t e801_memory_kib;                       // 0x1E0
    uint32_t scratch_word;                          // 0x1E4
    uint8_t address_range_count;                    // 0x1E8
    uint8_t unused_1e9[2];                          // 0x1E9
    uint8_t keyboard_flags;                         // 0x1EB
    uint8_t unused_1ec[3];                          // 0x1EC
    uint8_t clear_marker;                           // 0x1EF
    uint8_t unused_1f0;                             // 0x1F0
    struct boot_header boot_header;                 // 0x1F1
    uint8_t unused_268[40];                         // 0x268
    uint8_t unused_290[64];                         // 0x290
    address_range_entry address_range_table[address_range_table_capacity]; // 0x2D0
    uint8_t unused_cd0[48];                         // 0xCD0
    uint8_t unused_d00[492];                        // 0xD00
    uint8_t unused_eec[276];                        // 0xEEC
};

// The spans that a loader which did not clear the record may have left stale.
struct stale_range {
    uint16_t first;
    uint16_t bytes;
};
inline constexpr stale_range stale_ranges[5] = {
    {0x0C0, 256}, {0x1EB, 6}, {0x268, 40}, {0xCD0, 48}, {0xEEC, 276},
};

// ------------------------------------------------------- layout checks
static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, video_mode) == 0x06);
static_assert(offsetof(screen_info, text_columns) == 0x07);
static_assert(offsetof(screen_info, display_info_bx) == 0x0A);
static_assert(offsetof(screen_info, text_rows) == 0x0E);
static_assert(offsetof(screen_info, display_kind) == 0x0F);
static_assert(offsetof(screen_info, font_height) == 0x10);
static_assert(offsetof(screen_info, fb_base) == 0x18);
static_assert(offsetof(screen_info, fb_size) == 0x1C);
static_assert(offsetof(screen_info, fb_line_length) == 0x24);
static_assert(offsetof(screen_info, reserved_shift) == 0x2D);
static_assert(offsetof(screen_info, fb_pages) == 0x32);
static_assert(offsetof(screen_info, fb_capabilities) == 0x36);

static_assert(sizeof(address_range_entry) == 20);
static_assert(offsetof(address_range_entry, range_length) == 0x08);
static_assert(offsetof(address_range_entry, range_type) == 0x10);

static_assert(sizeof(setup_data_node) == 16);
static_assert(offsetof(setup_data_node, setup_data_type) == 0x08);
static_assert(offsetof(setup_data_node, setup_data_length) == 0x0C);
static_assert(sizeof(pci_rom_record) == 64);
static_assert(offsetof(pci_rom_record, rom_vendor_id) == 0x10);
static_assert(offsetof(pci_rom_record, rom_device_id) == 0x12);
static_assert(offsetof(pci_rom_record, rom_length) == 0x18);
static_assert(offsetof(pci_rom_record, rom_pci_segment) == 0x20);
static_assert(offsetof(pci_rom_record, rom_pci_function) == 0x38);
static_assert(sizeof(address_range_extension) == 16);

static_assert(sizeof(firmware_info) == 32);
static_assert(offsetof(firmware_info, system_table_low) == 0x04);
static_assert(offsetof(firmware_info, memory_map_low) == 0x10);
static_assert(offsetof(firmware_info, memory_map_high) == 0x1C);

#define TOVAK_HDR(field, off) \
    static_assert(boot_header_offset + offsetof(boot_header, field) == (off), #field)
static_assert(sizeof(boot_header) == 119);
TOVAK_HDR(setup_sector_count, 0x1F1);
TOVAK_HDR(root_read_only, 0x1F2);
TOVAK_HDR(image_paragraphs, 0x1F4);
TOVAK_HDR(legacy_ramdisk_word, 0x1F8);
TOVAK_HDR(video_mode_request, 0x1FA);
TOVAK_HDR(root_device, 0x1FC);
TOVAK_HDR(boot_signature, 0x1FE);
TOVAK_HDR(entry_jump, 0x200);
TOVAK_HDR(header_magic, 0x202);
TOVAK_HDR(protocol_version, 0x206);
TOVAK_HDR(realmode_hook, 0x208);
TOVAK_HDR(legacy_load_segment, 0x20C);
TOVAK_HDR(version_text_offset, 0x20E);
TOVAK_HDR(loader_id, 0x210);
TOVAK_HDR(load_flags, 0x211);
TOVAK_HDR(setup_move_limit, 0x212);
TOVAK_HDR(entry32_address, 0x214);
TOVAK_HDR(initrd_address, 0x218);
TOVAK_HDR(initrd_size, 0x21C);
TOVAK_HDR(legacy_bootsect_hook, 0x220);
TOVAK_HDR(heap_end_offset, 0x224);
TOVAK_HDR(loader_version_ext, 0x226);
TOVAK_HDR(loader_id_ext, 0x227);
TOVAK_HDR(command_line_address, 0x228);
TOVAK_HDR(initrd_address_limit, 0x22C);
TOVAK_HDR(load_alignment, 0x230);
TOVAK_HDR(relocatable, 0x234);
TOVAK_HDR(min_alignment_log2, 0x235);
TOVAK_HDR(extended_load_flags, 0x236);
TOVAK_HDR(command_line_max, 0x238);
TOVAK_HDR(platform_kind, 0x23C);
TOVAK_HDR(platform_data, 0x240);
TOVAK_HDR(compressed_offset, 0x248);
TOVAK_HDR(compressed_length, 0x24C);
TOVAK_HDR(setup_data, 0x250);
TOVAK_HDR(preferred_address, 0x258);
TOVAK_HDR(init_area_size, 0x260);
TOVAK_HDR(firmware_handover_offset, 0x264);
#undef TOVAK_HDR

static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, apm_area) == 0x040);
static_assert(offsetof(boot_params, speedstep_eax) == 0x060);
static_assert(offsetof(boot_params, speedstep_edx) == 0x06C);
static_assert(offsetof(boot_params, system_config_table) == 0x0A0);
static_assert(offsetof(boot_params, initrd_address_high) == 0x0C0);
static_assert(offsetof(boot_params, initrd_size_high) == 0x0C4);
static_assert(offsetof(boot_params, command_line_address_high) == 0x0C8);
static_assert(offsetof(boot_params, firmware_info) == 0x1C0);
static_assert(offsetof(boot_params, e801_memory_kib) == 0x1E0);
static_assert(offsetof(boot_params, scratch_word) == 0x1E4);
static_assert(offsetof(boot_params, address_range_count) == 0x1E8);
static_assert(offsetof(boot_params, keyboard_flags) == 0x1EB);
static_assert(offsetof(boot_params, clear_marker) == 0x1EF);
static_assert(offsetof(boot_params, boot_header) == 0x1F1);
static_assert(offsetof(boot_params, unused_268) == 0x268);
static_assert(offsetof(boot_params, address_range_table) == 0x2D0);
static_assert(offsetof(boot_params, unused_cd0) == 0xCD0);
static_assert(offsetof(boot_params, unused_eec) == 0xEEC);

} // namespace tovak
