/*
 * Builds loaded-image, file-system and file records in fake firmware memory and answers the calls
 * that code under test makes through their function members. The constructor links them: the
 * loaded image names a device handle, and the file system installed on that handle opens the root
 * directory. From there new_file makes a fresh record per open, and the handlers find its state by
 * the record's address, passed as their first argument. A misuse is reported through fw.fault,
 * while statuses such as not_found or buffer_too_small are ordinary answers. Tests steer the
 * results through the public maps and knobs, which the handlers read at call time.
 */
#include "fake_uefi_files.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace fake {

namespace {

// EFI_LOADED_IMAGE_PROTOCOL. Each block ends at its last member (no tail
// padding, FAKE_LAYOUT_BYTES), so a read past it lands in the arena's redzone.
template <typename W>
struct loaded_image_layout {
    // W is the firmware's word, so host alignment yields the offsets of either width. With 32-bit
    // words image_base ends at 0x24 and the 64-bit image_size moves up to 0x28; unload then ends
    // at 0x3C, although sizeof would round up to 0x40.
    uint32_t revision;
    W parent_handle, system_table, device_handle, file_path, reserved;
    uint32_t load_options_size;
    W load_options;
    W image_base;
    uint64_t image_size;
    uint32_t image_code_type, image_data_type;
    W unload;
};
static_assert(offsetof(loaded_image_layout<uint64_t>, device_handle) == 0x18);
static_assert(offsetof(loaded_image_layout<uint64_t>, load_options_size) == 0x30);
static_assert(offsetof(loaded_image_layout<uint64_t>, image_size) == 0x48);
static_assert(offsetof(loaded_image_layout<uint64_t>, unload) == 0x58);
static_assert(offsetof(loaded_image_layout<uint32_t>, device_handle) == 0x0C);
static_assert(offsetof(loaded_image_layout<uint32_t>, load_options) == 0x1C);
static_assert(offsetof(loaded_image_layout<uint32_t>, image_size) == 0x28);
static_assert(offsetof(loaded_image_layout<uint32_t>, unload) == 0x38);

template <typename W>
struct simple_file_system_layout {
    uint64_t revision;
    W open_volume;
};
static_assert(offsetof(simple_file_system_layout<uint32_t>, open_volume) == 0x08);

template <typename W>
struct file_protocol_layout {
    uint64_t revision;
    W open, close, remove, read, write, get_position, set_position, get_info, set_info, flush;
};
static_assert(offsetof(file_protocol_layout<uint64_t>, read) == 0x20);
static_assert(offsetof(file_protocol_layout<uint64_t>, get_info) == 0x40);
static_assert(offsetof(file_protocol_layout<uint32_t>, close) == 0x0C);
static_assert(offsetof(file_protocol_layout<uint32_t>, get_info) == 0x24);
// Must equal the number of W members in file_protocol_layout, because new_file walks them as an
// array of words starting at open.
constexpr unsigned file_function_slots = 10;

// EFI_FILE_INFO, the same on both widths (no pointer or UINTN in it), and
// its EFI_TIME records.
struct efi_time {
    uint16_t year;
    uint8_t month, day, hour, minute, second, pad1;
    uint32_t nanosecond;
    int16_t time_zone;
    uint8_t daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);
// The name follows directly at offset 0x50, so get_info can write it at sizeof(file_info) without
// any padding to account for.
struct file_info {
    uint64_t size; // of the whole record, the name included
    uint64_t file_size;
    uint64_t physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    uint64_t attribute;
    // CHAR16 FileName[], zero-terminated
};
static_assert(offsetof(file_info, attribute) == 0x48);
static_assert(sizeof(file_info) == 0x50);

constexpr uint64_t mode_read = 1;

// The times FAT keeps: the day of the last access only, in local time
// ("unspecified" time zone).
constexpr int16_t unspecified_time_zone = 0x7FF;
// The two zeros after the seconds are pad1 and nanosecond; the last two are daylight and pad2.
constexpr efi_time written_at = {2024, 5, 17, 13, 45, 12, 0, 0, unspecified_time_zone, 0, 0};
constexpr efi_time accessed_at = {2024, 6, 3, 0, 0, 0, 0, 0, unspecified_time_zone, 0, 0};

} // namespace

// The range must fit in a single allocation, so one that runs across two adjacent allocations is
// refused. For two pages at 0x10000, address 0x11000 with 0x1000 bytes passes and with 0x1001 does
// not. Testing address >= start first keeps the unsigned subtraction from wrapping.
bool uefi_files::inside_pages(uint64_t address, uint64_t bytes) const {
    for (const auto& [start, pages] : fw.page_allocations)
        if (address >= start && address - start + bytes <= pages * 4096) return true;
    return false;
}

namespace {
// A function member the stub does not use: calling it is a fault.
uint64_t unused_function(uefi_firmware& fw, const std::string& what) {
    // The lambda holds its own copy of the name, since callers pass temporaries that are gone by
    // the time the function is called.
    return fw.add_function(what, [what](call& c) {
        c.fw.fault("call to " + what + ", which the stub does not use");
        return efi::unsupported;
    });
}

} // namespace

// The registered lambdas capture this, so the object must stay at its address and outlive any call
// made through the firmware.
uefi_files::uefi_files(uefi_firmware& firmware) : fw(firmware) {
    loaded_image = fw.alloc(FAKE_LAYOUT_BYTES(fw, loaded_image_layout, unload));
    fw.put_u32(loaded_image + FAKE_OFFSET(fw, loaded_image_layout, revision), 0x1000);
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, parent_handle), fw.new_handle());
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, system_table), fw.system_table);
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, file_path), fw.alloc(8));
    fw.put_u32(loaded_image + FAKE_OFFSET(fw, loaded_image_layout, image_code_type), 1);
    fw.put_u32(loaded_image + FAKE_OFFSET(fw, loaded_image_layout, image_data_type), 2);
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, unload),
                unused_function(fw, "LoadedImage.Unload"));
    // Made once here and shared by all files. Slots count from open as 0, so a fault naming "File
    // member 4" means write.
    for (unsigned slot = 0; slot < file_function_slots; ++slot)
        unused_file_functions_.push_back(
            unused_function(fw, "File member " + std::to_string(slot)));

    // One function serves all files and tells them apart by its first argument. These addresses
    // must be set before new_file runs, as it copies them into the record.
    fn_open_ = fw.add_function("Open", [this](call& c) { return open(c); });
    fn_close_ = fw.add_function("Close", [this](call& c) { return close(c); });
    fn_read_ = fw.add_function("Read", [this](call& c) { return read(c); });
    fn_get_info_ = fw.add_function("GetInfo", [this](call& c) { return get_info(c); });

    file_system = fw.alloc(FAKE_LAYOUT_BYTES(fw, simple_file_system_layout, open_volume));
    fw.put_u64(file_system + FAKE_OFFSET(fw, simple_file_system_layout, revision), 0x00010000);
    fw.put_word(file_system, FAKE_MEMBER(simple_file_system_layout, open_volume),
                fw.add_function("OpenVolume", [this](call& c) { return open_volume(c); }));
    device_handle = fw.new_handle();
    fw.install(device_handle, efi::simple_file_system_protocol, file_system);
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, device_handle), device_handle);

    fw.install(fw.image_handle, efi::loaded_image_protocol, loaded_image);
}

// A negative size_bytes counts units only: 5 units with a tail of 3 give a LoadOptionsSize of 10,
// while all 8 units are in memory.
void uefi_files::set_load_options(const std::u16string& units, int64_t size_bytes,
                                  const std::u16string& tail) {
    const std::u16string all = units + tail;
    const uint64_t block = fw.alloc(2 * all.size() + 2, 2);
    for (size_t i = 0; i < all.size(); ++i) fw.put_u16(block + 2 * i, all[i]);
    set_load_options_raw(block, size_bytes < 0 ? uint32_t(2 * units.size()) : uint32_t(size_bytes));
}

void uefi_files::set_load_options_raw(uint64_t address, uint32_t size_bytes) {
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, load_options), address);
    fw.put_u32(loaded_image + FAKE_OFFSET(fw, loaded_image_layout, load_options_size), size_bytes);
}

// The base is a firmware word, but the size is 64 bits wide on both widths, hence put_u64.
void uefi_files::set_image(uint64_t base, uint64_t size) {
    fw.put_word(loaded_image, FAKE_MEMBER(loaded_image_layout, image_base), base);
    fw.put_u64(loaded_image + FAKE_OFFSET(fw, loaded_image_layout, image_size), size);
}

// Opening the same name twice gives two records with separate read positions.
uint64_t uefi_files::new_file(const std::u16string& name, bool directory) {
    const uint64_t file = fw.alloc(FAKE_LAYOUT_BYTES(fw, file_protocol_layout, flush));
    fw.put_u64(file + FAKE_OFFSET(fw, file_protocol_layout, revision), 0x00010000);
    fw.put_word(file, FAKE_MEMBER(file_protocol_layout, open), fn_open_);
    fw.put_word(file, FAKE_MEMBER(file_protocol_layout, close), fn_close_);
    fw.put_word(file, FAKE_MEMBER(file_protocol_layout, read), fn_read_);
    fw.put_word(file, FAKE_MEMBER(file_protocol_layout, get_info), fn_get_info_);
    const uint64_t first_function = file + FAKE_OFFSET(fw, file_protocol_layout, open);
    for (unsigned slot = 0; slot < file_function_slots; ++slot) {
        const uint64_t member = first_function + slot * fw.word_bytes();
        // Fills just the members not set above, which relies on alloc returning zeroed memory. On
        // 32-bit firmware slot 7 lies at 8 + 7 * 4 = 0x24, which is get_info and already set.
        if (fw.word(member) == 0) fw.put_word(member, unused_file_functions_[slot]);
    }
    states_[file] = {name, directory, 0};
    open_files[file] = name;
    ++opens;
    return file;
}

// A closed file keeps its entry in states_ and loses only the one in open_files, so both maps are
// consulted. The pointer stays valid when new_file inserts further entries, because std::map does
// not move its elements.
uefi_files::file_state* uefi_files::state_of(uint64_t file, const char* service) {
    auto it = states_.find(file);
    if (it == states_.end() || open_files.count(file) == 0) {
        fw.fault(std::string(service) + " on a file that is not open");
        return nullptr;
    }
    return &it->second;
}

uint64_t uefi_files::open_volume(call& c) {
    if (c.arg[0] != file_system) fw.fault("OpenVolume on another protocol instance");
    fw.put_word(c.arg[1], new_file(u"\\", true));
    return efi::success;
}

uint64_t uefi_files::open(call& c) {
    file_state* dir = state_of(c.arg[0], "Open");
    if (dir == nullptr) return efi::invalid_parameter;
    // These three checks report the misuse without returning, so the lookup still runs and the
    // caller gets its usual answer.
    if (!dir->directory) fw.fault("Open on a file that is not a directory");
    if (c.arg[3] != mode_read) fw.fault("Open with a mode other than read");
    if (c.arg[4] != 0) fw.fault("Open with attributes");
    std::u16string name;
    const auto* units = reinterpret_cast<const char16_t*>(uintptr_t(c.arg[2]));
    for (size_t i = 0; units[i] != 0; ++i) {
        // Bounds the scan: a name of exactly 4096 units followed by a zero is still accepted.
        if (i == 4096) {
            fw.fault("Open: a name without its zero unit");
            return efi::invalid_parameter;
        }
        name.push_back(units[i]);
    }
    // Recorded before the lookup, so names that end in not_found are listed too.
    opened_names.push_back(name);
    // "." is the directory itself; other names are looked up from the root.
    if (name == u".") {
        const std::u16string self = dir->name;
        fw.put_word(c.arg[1], new_file(self, true));
        return efi::success;
    }
    // Names must match a map key exactly, including case and separators. A name present in both
    // maps opens as a directory.
    const bool directory = directories.count(name) != 0;
    if (!directory && files.count(name) == 0) return efi::not_found;
    fw.put_word(c.arg[1], new_file(name, directory));
    return efi::success;
}

uint64_t uefi_files::close(call& c) {
    if (state_of(c.arg[0], "Close") == nullptr) return efi::invalid_parameter;
    open_files.erase(c.arg[0]);
    ++closes;
    return efi::success;
}

uint64_t uefi_files::read(call& c) {
    file_state* f = state_of(c.arg[0], "Read");
    if (f == nullptr) return efi::invalid_parameter;
    if (f->directory) {
        fw.fault("Read of a directory");
        return efi::unsupported;
    }
    // Looked up again on each call, so a test can change the contents while the file is open.
    const std::vector<uint8_t>& bytes = files[f->name];
    const uint64_t asked = fw.word(c.arg[1]);
    read_requests.push_back(asked);
    uint64_t end = bytes.size();
    if (auto it = read_stops_at.find(f->name); it != read_stops_at.end())
        end = std::min<uint64_t>(end, it->second);
    // The inner min keeps the subtraction from wrapping if the end now lies before the position.
    // With 1000 bytes, position 900 and 512 asked, n is 100; at the end it is 0, which still
    // answers success.
    const uint64_t n = std::min({asked, read_limit, end - std::min(end, f->position)});
    // A read that yields no bytes skips this check, so its buffer address does not matter.
    if (n != 0 && !inside_pages(c.arg[2], n)) {
        fw.fault("Read into memory that is not a page allocation of the caller");
        return efi::invalid_parameter;
    }
    if (n != 0)
        std::memcpy(reinterpret_cast<void*>(uintptr_t(c.arg[2])), bytes.data() + f->position, n);
    f->position += n;
    // Only the reported count is inflated; the position advanced by the bytes really copied.
    fw.put_word(c.arg[1], n + read_overreports);
    return efi::success;
}

uint64_t uefi_files::get_info(call& c) {
    file_state* f = state_of(c.arg[0], "GetInfo");
    if (f == nullptr) return efi::invalid_parameter;
    if (uefi_firmware::guid_at(c.arg[1]) != efi::file_info_id) return efi::unsupported;
    const uint64_t given = fw.word(c.arg[2]);
    if (c.arg[3] == 0) {
        if (given != 0) fw.fault("GetInfo size probe with a nonzero size");
        // Leaves the caller's size as it was, so the caller learns no size from this success.
        if (probe_answers_success) return efi::success;
    }
    // The name counts with its zero unit: five units need 0x50 + 2 * 6 = 92 bytes.
    uint64_t needed = sizeof(file_info) + 2 * (f->name.size() + 1);
    // Answers too small even when the buffer would do, so a caller offering 92 bytes is told 100.
    // Size probes do not use up the count.
    if (c.arg[3] != 0 && info_grows != 0) {
        --info_grows;
        fw.put_word(c.arg[2], given + 8);
        return efi::buffer_too_small;
    }
    // A probe always ends here, unless it answered success above. The max matters only for a probe
    // that passed a nonzero size, which is never told less than it gave.
    if (c.arg[3] == 0 || given < needed) {
        fw.put_word(c.arg[2], std::max(needed, given));
        return efi::buffer_too_small;
    }
    const uint64_t buffer = c.arg[3];
    // The buffer must be the start of a live pool block, and that block must hold the full size
    // the caller claimed, not merely the bytes needed.
    if (auto it = fw.live_pool.find(buffer); it == fw.live_pool.end() || it->second < given)
        fw.fault("GetInfo into a buffer smaller than the size it is given");
    file_info info{};
    info.size = needed;
    // Taken from the full contents, regardless of read_stops_at; that difference is what makes a
    // file end before its recorded size.
    info.file_size = f->directory ? directories[f->name] : files[f->name].size();
    // Rounds up to a multiple of 512: 1000 becomes 1024, and 0 stays 0.
    info.physical_size = (info.file_size + 511) / 512 * 512;
    info.create_time = written_at;
    info.last_access_time = accessed_at;
    info.modification_time = written_at;
    const auto given_bits = attributes.find(f->name);
    // An entry replaces the default bits rather than adding to them, so one for a directory must
    // include attribute_directory to keep it. Open and Read go by the stored directory flag, not
    // by these bits.
    info.attribute = given_bits != attributes.end() ? given_bits->second
                     : f->directory                 ? efi::attribute_directory
                                                    : efi::attribute_archive;
    std::memcpy(reinterpret_cast<void*>(buffer), &info, sizeof info);
    // Runs one step past the name to write its zero unit.
    for (size_t i = 0; i <= f->name.size(); ++i)
        uefi_firmware::put_u16(buffer + sizeof info + 2 * i, i < f->name.size() ? f->name[i] : 0);
    fw.put_word(c.arg[2], needed);
    return efi::success;
}

} // namespace fake
