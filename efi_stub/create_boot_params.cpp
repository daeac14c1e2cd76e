// boot_params on the UEFI image path: the record built from the image's own
// loaded-image record (header copy, command line from the load options,
// the "efi=" option, the "initrd=" files).
#include "efi_stub.h"
#include "memory_routines.h"
#include "string_routines.h"

namespace tovak {

uint64_t file_read_chunk = 0x100000;

namespace {

using namespace uefi;

constexpr uint64_t record_block_size = 0x4000; // the record and 12 KiB that stay zero
constexpr uint64_t header_copy_start = 0x200;  // from entry_jump on
constexpr uint64_t header_copy_length = 0x200;
constexpr uint8_t loader_id_firmware = 0x21;
constexpr uint64_t no_ceiling = ~0ull;

// A load-option unit at index i; the options need not be 2-byte aligned.
inline uint16_t option_unit(const uint8_t* options, uint64_t i) {
    return uint16_t(options[2 * i] | (options[2 * i + 1] << 8));
}

inline bool ends_options(uint16_t unit) { return unit == 0x0000 || unit == 0x000A; }

// UTF-8 bytes counted for one unit (a surrogate counts as three).
inline uint64_t utf8_count(uint16_t unit) {
    if (unit < 0x80) return 1;
    if (unit < 0x800) return 2;
    return 3;
}

} // namespace

uint64_t load_options_to_utf8(uint64_t loaded_image, int32_t* byte_count) {
    const uint64_t options_address = read_firmware_word(loaded_image, loaded_image_options);
    const uint64_t units = read_u32(member_address(loaded_image, loaded_image_options_size)) / 2;
    const auto* options = hw::phys_ptr<const uint8_t>(options_address);

    if (options_address == 0 || units == 0 || ends_options(option_unit(options, 0))) {
        uint64_t line = 0;
        if (allocate_low(1, 0, &line) != EFI_SUCCESS) return 0;
        *hw::phys_ptr<char>(line) = 0;
        *byte_count = 1;
        return line;
    }

    uint64_t counted = 0, bytes = 1; // the NUL
    while (counted < units && !ends_options(option_unit(options, counted)))
        bytes += utf8_count(option_unit(options, counted++));

    uint64_t line = 0;
    if (allocate_low(bytes, 0, &line) != EFI_SUCCESS) return 0;
    auto* out = hw::phys_ptr<uint8_t>(line);
    for (uint64_t i = 0; i < counted; ++i) {
        const uint32_t c = option_unit(options, i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < counted) {
            const uint32_t low = option_unit(options, i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                const uint32_t cp = 0x10000 + ((c & 0x3FF) << 10) + (low & 0x3FF);
                *out++ = uint8_t(0xF0 | (cp >> 18));
                *out++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
                *out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
                *out++ = uint8_t(0x80 | (cp & 0x3F));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) { // unpaired: U+FFFD
            *out++ = 0xEF;
            *out++ = 0xBF;
            *out++ = 0xBD;
        } else if (c < 0x80) {
            *out++ = uint8_t(c);
        } else if (c < 0x800) {
            *out++ = uint8_t(0xC0 | (c >> 6));
            *out++ = uint8_t(0x80 | (c & 0x3F));
        } else {
            *out++ = uint8_t(0xE0 | (c >> 12));
            *out++ = uint8_t(0x80 | ((c >> 6) & 0x3F));
            *out++ = uint8_t(0x80 | (c & 0x3F));
        }
    }
    *out = 0;
    *byte_count = int32_t(bytes);
    return line;
}

// The value of "efi=" is a comma-separated list that runs to the end of the
// line; each word after a comma is tested, "nochunk" by its first seven
// characters.
void parse_firmware_options(const char* line) {
    const char* p = find_substring(line, "efi=");
    if (p == nullptr) return;
    p += 4;
    for (;;) {
        if (*p == 0) return;
        if (string_compare_n(p, "nochunk", 7) == 0) {
            file_read_chunk = ~0ull;
            p += 7;
        }
        while (*p != 0 && *p != ',') ++p;
        if (*p == 0) return;
        ++p;
    }
}

} // namespace tovak

extern "C" tovak::boot_params* create_boot_params(tovak::firmware_interface* interface) {
    using namespace tovak;
    using namespace tovak::uefi;

    if (!fill_firmware_interface(interface)) return nullptr;

    uint64_t image = 0;
    if (handle_protocol(interface->image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image) !=
        EFI_SUCCESS) {
        firmware_print("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return nullptr;
    }

    uint64_t block = 0;
    if (allocate_low(record_block_size, 1, &block) != EFI_SUCCESS) {
        firmware_print("Failed to alloc lowmem for boot params\n");
        return nullptr;
    }
    set_bytes(hw::phys_ptr<void>(block), 0, record_block_size);
    auto* params = hw::phys_ptr<boot_params>(block);

    const uint64_t image_base = read_firmware_word(image, loaded_image_base);
    copy_bytes(reinterpret_cast<uint8_t*>(params) + header_copy_start,
               hw::phys_ptr<const uint8_t>(image_base + header_copy_start), header_copy_length);
    boot_header& header = params->boot_header;
    header.root_read_only = 1;
    header.video_mode_request = 0xFFFF;
    header.boot_signature = boot_sector_signature;
    header.loader_id = loader_id_firmware;

    int32_t line_bytes = 0;
    const uint64_t line_address = load_options_to_utf8(image, &line_bytes);
    if (line_address == 0) {
        free_page_range(record_block_size, block);
        return nullptr;
    }
    const char* line = hw::phys_ptr<const char>(line_address);
    header.command_line_address = uint32_t(line_address);
    params->command_line_address_high = uint32_t(line_address >> 32);

    parse_firmware_options(line);

    uint64_t ramdisk_address = 0, ramdisk_size = 0;
    uint64_t status = load_option_files(image, line, "initrd=", header.initrd_address_limit,
                                        &ramdisk_address, &ramdisk_size);
    if (status != EFI_SUCCESS && (header.extended_load_flags & above_4gib_flag) != 0) {
        firmware_print("Trying to load files to higher address\n");
        status = load_option_files(image, line, "initrd=", no_ceiling, &ramdisk_address,
                                   &ramdisk_size);
    }
    if (status != EFI_SUCCESS) {
        free_page_range(uint32_t(line_bytes), line_address);
        free_page_range(record_block_size, block);
        return nullptr;
    }
    header.initrd_address = uint32_t(ramdisk_address);
    header.initrd_size = uint32_t(ramdisk_size);
    params->initrd_address_high = uint32_t(ramdisk_address >> 32);
    params->initrd_size_high = uint32_t(ramdisk_size >> 32);

    return params;
}
