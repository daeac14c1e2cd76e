// Layout of the boot image file: the first sector that is at once a boot
// sector, an MS-DOS stub and a PE32+ header; the setup sectors with the
// .reloc block at their end; the protected-mode image with the gzip-wrapped
// kernel inside it and the image checksum as its last word.
//
// The assembly (tovak_image build) and the checker (tovak_image check) both
// work from the record layouts and rules in this file, so that what the one
// writes is what the other reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reading.h"
#include "layout_text.h"
#include "pm_image_layout.h"
#include "tovak/boot_params.h"

namespace tovak::image {

using bytes::byte_span;

// ------------------------------------------------------------ PE/COFF records

struct __attribute__((packed)) coff_file_header {
    uint16_t machine;                 // 0x00
    uint16_t number_of_sections;      // 0x02
    uint32_t time_date_stamp;         // 0x04
    uint32_t pointer_to_symbol_table; // 0x08
    uint32_t number_of_symbols;       // 0x0C
    uint16_t size_of_optional_header; // 0x10
    uint16_t characteristics;         // 0x12
};

struct __attribute__((packed)) data_directory {
    uint32_t virtual_address;
    uint32_t size;
};

inline constexpr uint32_t data_directory_count = 6;

struct __attribute__((packed)) pe32plus_optional_header {
    uint16_t magic;                          // 0x00
    uint8_t major_linker_version;            // 0x02
    uint8_t minor_linker_version;            // 0x03
    uint32_t size_of_code;                   // 0x04
    uint32_t size_of_initialized_data;       // 0x08
    uint32_t size_of_uninitialized_data;     // 0x0C
    uint32_t address_of_entry_point;         // 0x10
    uint32_t base_of_code;                   // 0x14
    uint64_t image_base;                     // 0x18
    uint32_t section_alignment;              // 0x20
    uint32_t file_alignment;                 // 0x24
    uint16_t major_operating_system_version; // 0x28
    uint16_t minor_operating_system_version; // 0x2A
    uint16_t major_image_version;            // 0x2C
    uint16_t minor_image_version;            // 0x2E
    uint16_t major_subsystem_version;        // 0x30
    uint16_t minor_subsystem_version;        // 0x32
    uint32_t win32_version_value;            // 0x34
    uint32_t size_of_image;                  // 0x38
    uint32_t size_of_headers;                // 0x3C
    uint32_t check_sum;                      // 0x40
    uint16_t subsystem;                      // 0x44
    uint16_t dll_characteristics;            // 0x46
    uint64_t size_of_stack_reserve;          // 0x48
    uint64_t size_of_stack_commit;           // 0x50
    uint64_t size_of_heap_reserve;           // 0x58
    uint64_t size_of_heap_commit;            // 0x60
    uint32_t loader_flags;                   // 0x68
    uint32_t number_of_rva_and_sizes;        // 0x6C
    data_directory directories[data_directory_count]; // 0x70
};

struct __attribute__((packed)) section_header {
    char name[8];                     // 0x00
    uint32_t virtual_size;            // 0x08
    uint32_t virtual_address;         // 0x0C
    uint32_t size_of_raw_data;        // 0x10
    uint32_t pointer_to_raw_data;     // 0x14
    uint32_t pointer_to_relocations;  // 0x18
    uint32_t pointer_to_linenumbers;  // 0x1C
    uint16_t number_of_relocations;   // 0x20
    uint16_t number_of_linenumbers;   // 0x22
    uint32_t characteristics;         // 0x24
};

inline constexpr uint32_t section_count = 4;
enum section_index : uint32_t { setup_section = 0, reloc_section = 1, text_section = 2, bss_section = 3 };

// Everything from e_lfanew's target to the end of the section table.
struct __attribute__((packed)) pe_headers {
    char signature[4]; // "PE\0\0"
    coff_file_header coff;
    pe32plus_optional_header optional;
    section_header sections[section_count];
};

// The one base-relocation block of .reloc, followed by zero bytes up to
// the end of the section.
struct __attribute__((packed)) base_relocation_block {
    uint32_t page_address;
    uint32_t block_size;
    uint16_t entry;
};

static_assert(sizeof(coff_file_header) == 20);
static_assert(offsetof(coff_file_header, number_of_symbols) == 0x0C);
static_assert(offsetof(coff_file_header, characteristics) == 0x12);
static_assert(sizeof(data_directory) == 8);
static_assert(sizeof(pe32plus_optional_header) == 0xA0);
static_assert(offsetof(pe32plus_optional_header, size_of_code) == 0x04);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 0x10);
static_assert(offsetof(pe32plus_optional_header, image_base) == 0x18);
static_assert(offsetof(pe32plus_optional_header, section_alignment) == 0x20);
static_assert(offsetof(pe32plus_optional_header, win32_version_value) == 0x34);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 0x38);
static_assert(offsetof(pe32plus_optional_header, subsystem) == 0x44);
static_assert(offsetof(pe32plus_optional_header, size_of_stack_reserve) == 0x48);
static_assert(offsetof(pe32plus_optional_header, loader_flags) == 0x68);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0x6C);
static_assert(offsetof(pe32plus_optional_header, directories) == 0x70);
static_assert(sizeof(section_header) == 40);
static_assert(offsetof(section_header, virtual_size) == 0x08);
static_assert(offsetof(section_header, pointer_to_raw_data) == 0x14);
static_assert(offsetof(section_header, number_of_relocations) == 0x20);
static_assert(offsetof(section_header, characteristics) == 0x24);
static_assert(sizeof(base_relocation_block) == 10);

// --------------------------------------------------------- first sector

inline constexpr uint32_t sector_size = 512;
inline constexpr uint32_t e_lfanew_offset = 0x03C;
inline constexpr uint32_t refusal_message_offset = 0x040;
inline constexpr char refusal_message[] =
    "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
inline constexpr uint32_t refusal_message_size = sizeof refusal_message; // with its NUL
inline constexpr uint32_t pe_header_offset = 0x082;
inline constexpr uint32_t pe_gap_offset = pe_header_offset + sizeof(pe_headers); // 0x1DA
inline constexpr uint32_t clear_marker_offset = 0x1EF;
inline constexpr uint32_t boot_header_end = boot_header_offset + sizeof(boot_header); // 0x268

static_assert(refusal_message_size == 66);
static_assert(refusal_message_offset + refusal_message_size == pe_header_offset);
static_assert(pe_gap_offset == 0x1DA);
static_assert(clear_marker_offset + 2 == boot_header_offset);
static_assert(boot_header_end == 0x268);
static_assert(pe_header_offset + offsetof(pe_headers, coff) == 0x086);
static_assert(pe_header_offset + offsetof(pe_headers, optional) == 0x09A);
static_assert(pe_header_offset + offsetof(pe_headers, sections) == 0x13A);

// ---------------------------------------------------------- fixed values

namespace pe {
inline constexpr uint16_t machine_x86_64 = 0x8664;
inline constexpr uint32_t number_of_symbols = 1;
inline constexpr uint16_t file_characteristics = 0x0206; // executable, no line numbers, no debug
inline constexpr uint16_t pe32plus_magic = 0x020B;
inline constexpr uint8_t major_linker_version = 0x02;
inline constexpr uint8_t minor_linker_version = 0x14;
inline constexpr uint32_t file_alignment = 0x20;
inline constexpr uint32_t size_of_headers = sector_size;
inline constexpr uint16_t subsystem_efi_application = 10;
inline constexpr uint32_t code_section_flags = 0x60500020;  // code, align 16, execute, read
inline constexpr uint32_t reloc_section_flags = 0x42100040; // data, align 1, discardable, read
inline constexpr uint32_t bss_section_flags = 0xC8000080;   // bss, not paged, read, write
inline constexpr char section_names[section_count][8] = {".setup", ".reloc", ".text", ".bss"};
} // namespace pe

inline constexpr uint32_t reloc_section_size = 0x20;
inline constexpr uint32_t reloc_block_size = sizeof(base_relocation_block);
inline constexpr uint32_t uefi_entry_offset = 0x210; // in the protected-mode image
inline constexpr uint32_t image_checksum_size = 4;
inline constexpr uint32_t setup_signature_value = 0x5A5AAA55;

// A boot_header field whose value every image carries.
struct header_constant {
    const char* name;
    uint32_t offset; // file offset
    uint8_t width;
    uint64_t value;
};
// The fields with a fixed value (the derived ones, the build settings
// root_read_only, video_mode_request and root_device, and heap_end_offset,
// which follows the setup link, are not in it; min_alignment_log2 is bound
// to load_alignment by its own rule).
std::span<const header_constant> boot_header_constants();

// -------------------------------------------------------------- CRC-32

// CRC-32 as gzip and zlib compute it (reflected 0xEDB88320, initial and
// final complement). Pass a previous result to continue a running value.
uint32_t crc32(byte_span data, uint32_t previous = 0);

// ------------------------------------------------------------ inputs

struct setup_layout {
    uint64_t version_text = 0;     // file offset
    uint64_t setup_signature = 0;  // file offset
    uint64_t setup_memory_end = 0; // segment offset
};
bool parse_setup_layout(std::string_view text, setup_layout& out, std::string& error);

// The protected-mode image's record, pm_layout, and its text form are in
// pm_image_layout.h.

// ----------------------------------------------------------- assembly

struct build_result {
    std::vector<uint8_t> image;       // empty when errors is not
    std::vector<std::string> errors;  // why the inputs were refused
    std::vector<std::string> notes;   // things worth knowing that are not errors
};
build_result assemble_image(byte_span setup_bin, const setup_layout& setup, byte_span pm_bin,
                            const pm_layout& pm);

// Writes the complement of the CRC-32 of every byte before the last four
// into the last four (the image must be at least 4 bytes long).
void store_image_checksum(std::vector<uint8_t>& image);

// -------------------------------------------------------------- gzip

struct gzip_member_info {
    bool ok = false;
    std::string error;        // when !ok
    uint64_t length = 0;      // header + DEFLATE data + trailer
    uint8_t flags = 0;        // FLG
    uint32_t stored_crc = 0;  // trailer CRC32
    uint32_t stored_size = 0; // trailer ISIZE
    uint32_t data_crc = 0;    // CRC-32 of the inflated data
    uint64_t data_size = 0;   // inflated bytes
    bool over_limit = false;  // stopped: the data grows past the limit
};
inline constexpr uint8_t gzip_fhcrc = 0x02, gzip_fextra = 0x04, gzip_fname = 0x08,
                         gzip_fcomment = 0x10;
// Parses the member at the start of `data` and inflates it to find where
// it ends; never reads past `data`. Inflating stops with over_limit set,
// and an error, as soon as the data would exceed `output_limit` bytes;
// when `output` is given, the inflated data is kept there.
gzip_member_info measure_gzip_member(byte_span data, uint64_t output_limit = UINT64_MAX,
                                     std::vector<uint8_t>* output = nullptr);

// ------------------------------------------------------------- check

struct check_failure {
    std::string rule;
    std::string message; // "rule: what was found and what was expected"
};
struct check_report {
    bool readable = false; // false: not an image at all (error says why)
    std::string error;
    std::vector<check_failure> failures;
    std::string summary; // when readable and no failure
};
check_report check_image(byte_span file);
// The names under which check_image reports, one per rule, in the order in
// which it runs them.
std::span<const char* const> check_rule_names();

} // namespace tovak::image
