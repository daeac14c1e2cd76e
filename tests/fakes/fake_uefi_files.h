// The image's own protocols on a fake::uefi_firmware: the loaded-image
// record of the running image (load options, image base and size, device
// handle), and on that device a simple file system whose files are data
// (name -> bytes), reached through file-protocol instances in the layout of
// the firmware's width.
//
//   fake::uefi_firmware fw(true);
//   fake::uefi_files disk(fw);
//   disk.files[u"EFI\\boot\\x.img"] = bytes;
//   disk.set_load_options(u"initrd=/EFI/boot/x.img");
//
// Directories: the root (OpenVolume), every name in `directories`, and "."
// in any directory, which opens that directory again. Their information has
// the directory attribute and the FileSize of the map; a file's information
// has the archive attribute, as FAT gives every file written to it, unless
// `attributes` names other bits.
//
// Functions are registered under "OpenVolume", "Open", "Close", "Read" and
// "GetInfo", so fw.fail("Open", 2, status) refuses the second Open, and
// fw.calls / fw.count see every call. Every opened file (the root directory
// included) is tracked until closed; closing an unknown or closed file is a
// fault of the firmware (fw.faults).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_uefi.h"

namespace fake {

namespace efi {
// EFI_FILE_INFO Attribute bits.
inline constexpr uint64_t attribute_read_only = 0x01;
inline constexpr uint64_t attribute_hidden = 0x02;
inline constexpr uint64_t attribute_system = 0x04;
inline constexpr uint64_t attribute_directory = 0x10;
inline constexpr uint64_t attribute_archive = 0x20;
} // namespace efi

class uefi_files {
public:
    explicit uefi_files(uefi_firmware& fw);

    uefi_firmware& fw;
    uint64_t loaded_image = 0; // EFI_LOADED_IMAGE_PROTOCOL on fw.image_handle
    uint64_t device_handle = 0;
    uint64_t file_system = 0; // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on device_handle

    // Load options as `units` in firmware memory, followed by `tail` (units
    // that lie beyond LoadOptionsSize and must never be read); the size is
    // `size_bytes`, or two bytes per unit when it is negative.
    void set_load_options(const std::u16string& units, int64_t size_bytes = -1,
                          const std::u16string& tail = u"");
    // LoadOptions itself (0 = none) and LoadOptionsSize.
    void set_load_options_raw(uint64_t address, uint32_t size_bytes);
    void set_image(uint64_t base, uint64_t size);

    // ----------------------------------------------------------- the volume
    // Files by the name that Open is given, relative to the root.
    std::map<std::u16string, std::vector<uint8_t>> files;
    // Directories by the name Open is given -> the FileSize their
    // information reports: a firmware's FAT driver gives 0 for the root and
    // a nonzero size for a folder in it. The root's own entry is u"\\".
    std::map<std::u16string, uint64_t> directories = {{u"\\", 0}};
    // The Attribute bits that the information of a file or directory reports
    // instead of the default (archive, or directory).
    std::map<std::u16string, uint64_t> attributes;

    // Every Open's name, in order.
    std::vector<std::u16string> opened_names;
    // The byte count each Read asked for, in order.
    std::vector<uint64_t> read_requests;
    // Read returns at most this many bytes per call.
    uint64_t read_limit = ~0ull;
    // After this many bytes of a file have been read, Read answers success
    // with no bytes (a file shorter than its recorded size).
    std::map<std::u16string, uint64_t> read_stops_at;
    // Read reports this many bytes more than it gave (and asked for).
    uint64_t read_overreports = 0;
    // The size probe (GetInfo without a buffer) answers success.
    bool probe_answers_success = false;
    // The first n GetInfo calls with a buffer answer too small, each asking
    // for 8 bytes more than before.
    unsigned info_grows = 0;

    // Files opened and not yet closed: file-protocol address -> name
    // (u"\\" for a root directory).
    std::map<uint64_t, std::u16string> open_files;
    size_t opens = 0;  // Open and OpenVolume calls that succeeded
    size_t closes = 0;

private:
    struct file_state {
        std::u16string name;
        bool directory;
        uint64_t position;
    };
    uint64_t new_file(const std::u16string& name, bool directory);
    uint64_t open_volume(call& c);
    uint64_t open(call& c);
    uint64_t close(call& c);
    uint64_t read(call& c);
    uint64_t get_info(call& c);
    file_state* state_of(uint64_t file, const char* service);
    bool inside_pages(uint64_t address, uint64_t bytes) const;

    uint64_t fn_open_ = 0, fn_close_ = 0, fn_read_ = 0, fn_get_info_ = 0;
    std::map<uint64_t, file_state> states_;
    std::vector<uint64_t> unused_file_functions_; // per function slot
};

} // namespace fake
