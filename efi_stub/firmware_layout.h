// Reading firmware tables, protocols and records of either width. The
// offsets come from the layouts of uefi_defs.h; the calls into the firmware
// are those of firmware_services.h.
//
// The width is that of the current firmware_interface (is_64bit), looked up
// at every read and every call. A pointer, handle or UINTN member is 8 bytes
// on 64-bit firmware and 4 bytes (zero-extended) on 32-bit firmware; members
// of fixed size are read with read_u32/read_u64 at member_address.
#pragma once

#include <stdint.h>

#include "tovak/firmware_interface.h"
#include "tovak/hw/phys_mem.h"
#include "uefi_defs.h"

namespace tovak {

firmware_interface* get_current_interface();

inline bool firmware_is_64bit() { return get_current_interface()->is_64bit != 0; }

inline uint64_t member_address(uint64_t base, uefi::member_offset member) {
    return base + (firmware_is_64bit() ? member.at64 : member.at32);
}

inline uint32_t read_u32(uint64_t address) { return *hw::phys_ptr<const uint32_t>(address); }
inline uint64_t read_u64(uint64_t address) { return *hw::phys_ptr<const uint64_t>(address); }

// A pointer, handle or UINTN member at the width's offset and size.
inline uint64_t read_firmware_word(uint64_t base, uefi::member_offset member) {
    const uint64_t at = member_address(base, member);
    return firmware_is_64bit() ? read_u64(at) : read_u32(at);
}

// Entry `index` of a handle list the firmware returned.
inline uint64_t handle_list_entry(uint64_t list, uint64_t index) {
    return read_firmware_word(list, {uint32_t(index * 8), uint32_t(index * 4)});
}

inline uint64_t firmware_word_bytes() { return firmware_is_64bit() ? 8 : 4; }

// The fields of an EFI_MEMORY_DESCRIPTOR at `descriptor` (the same on both
// widths).
inline uint32_t descriptor_type(uint64_t descriptor) {
    return read_u32(descriptor + uefi::descriptor_type_offset);
}
inline uint64_t descriptor_start(uint64_t descriptor) {
    return read_u64(descriptor + uefi::descriptor_physical_start_offset);
}
inline uint64_t descriptor_pages(uint64_t descriptor) {
    return read_u64(descriptor + uefi::descriptor_page_count_offset);
}

// The address of a stub object as a firmware call argument.
template <typename T>
inline uint64_t address_of(T* object) {
    return reinterpret_cast<uintptr_t>(object);
}

} // namespace tovak
