#include "fake_uefi_devices.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace fake {

namespace {

// W is the firmware's word, uint64_t or uint32_t. Pointer and UINTN members use it, so one
// template yields the offsets of both widths.
template <typename W>
struct graphics_output_layout {
    W query_mode, set_mode, blt, mode;
};
template <typename W>
struct graphics_mode_layout {
    // The two leading 32-bit members sit at offsets 0 and 4 in both widths; only what follows them
    // shifts.
    uint32_t max_mode;
    uint32_t mode;
    W info;
    W size_of_info;
    // A physical address, 64 bits wide even on 32-bit firmware, so it must not become W.
    uint64_t frame_buffer_base;
    W frame_buffer_size;
};
// Not a template, because with nine 32-bit members and no pointer it is the same 36 bytes in both
// widths.
struct mode_information_layout {
    uint32_t version, horizontal, vertical, pixel_format;
    uint32_t red, green, blue, reserved;
    uint32_t pixels_per_scan_line;
};
static_assert(offsetof(graphics_output_layout<uint64_t>, mode) == 0x18);
static_assert(offsetof(graphics_output_layout<uint32_t>, mode) == 0x0C);
// The members before the base add up to 4+4+8+8 = 0x18 and 4+4+4+4 = 0x10, both multiples of 8, so
// no padding appears in either width.
static_assert(offsetof(graphics_mode_layout<uint64_t>, frame_buffer_base) == 0x18);
static_assert(offsetof(graphics_mode_layout<uint32_t>, frame_buffer_base) == 0x10);
static_assert(offsetof(mode_information_layout, pixels_per_scan_line) == 0x20);

template <typename W>
struct uga_draw_layout {
    W get_mode, set_mode, blt;
};

template <typename W>
struct pci_io_layout {
    W poll_mem, poll_io;
    W mem_read, mem_write, io_read, io_write, pci_read, pci_write;
    W copy_mem, map, unmap, allocate_buffer, free_buffer, flush;
    W get_location, attributes, get_bar_attributes, set_bar_attributes;
    uint64_t rom_size;
    W rom_image;
};
static_assert(offsetof(pci_io_layout<uint64_t>, pci_read) == 0x30);
static_assert(offsetof(pci_io_layout<uint64_t>, get_location) == 0x70);
static_assert(offsetof(pci_io_layout<uint64_t>, rom_size) == 0x90);
static_assert(offsetof(pci_io_layout<uint64_t>, rom_image) == 0x98);
static_assert(offsetof(pci_io_layout<uint32_t>, pci_read) == 0x18);
static_assert(offsetof(pci_io_layout<uint32_t>, attributes) == 0x3C);
static_assert(offsetof(pci_io_layout<uint32_t>, rom_size) == 0x48);
static_assert(offsetof(pci_io_layout<uint32_t>, rom_image) == 0x50);

// Function members the stub does not use answer with a fault.
void fill_unused_functions(uefi_firmware& fw, uint64_t base, size_t slots, const char* protocol) {
    // Call this after the used members are stored: a slot still zero from alloc counts as unused.
    // `slots` must stop before any data member, or a zero there would be replaced by a function
    // address.
    for (size_t i = 0; i < slots; ++i) {
        const uint64_t at = base + i * fw.word_bytes();
        if (fw.word(at) != 0) continue;
        const std::string what = std::string(protocol) + " member " + std::to_string(i);
        fw.put_word(at, fw.add_function(what, [what](call& c) {
            c.fw.fault("call to " + what + ", which the stub does not use");
            return efi::unsupported;
        }));
    }
}

} // namespace

devices::~devices() {
    for (const auto& d : gops_) fw_.remove_handle(d.handle);
    for (const auto& d : ugas_) fw_.remove_handle(d.handle);
    for (const auto& d : pcis_) fw_.remove_handle(d.handle);
}

gop_device& devices::add_gop(const gop_mode_info& info, uint64_t frame_buffer, bool console_device,
                             uint32_t mode_number) {
    // The handler below captures this element's address, so gops_ must not move its elements when
    // more devices are added.
    gop_device& d = gops_.emplace_back();
    d.handle = fw_.new_handle();
    d.mode_number = mode_number;
    d.interface = fw_.alloc(FAKE_LAYOUT_BYTES(fw_, graphics_output_layout, mode));
    d.mode_record = fw_.alloc(FAKE_LAYOUT_BYTES(fw_, graphics_mode_layout, frame_buffer_size));
    d.mode_info = fw_.alloc(sizeof(mode_information_layout));

    auto* mi = reinterpret_cast<mode_information_layout*>(d.mode_info);
    *mi = {0, info.width, info.height, info.pixel_format, info.red, info.green, info.blue,
           info.reserved, info.pixels_per_scan_line};
    // Makes the current mode the highest valid one: mode_number 3 gives a max_mode of 4. The
    // 64-bit offsets serve both widths for this member and the next.
    uefi_firmware::put_u32(d.mode_record + offsetof(graphics_mode_layout<uint64_t>, max_mode),
                           mode_number + 1);
    uefi_firmware::put_u32(d.mode_record + offsetof(graphics_mode_layout<uint64_t>, mode), mode_number);
    fw_.put_word(d.mode_record, FAKE_MEMBER(graphics_mode_layout, info), d.mode_info);
    fw_.put_word(d.mode_record, FAKE_MEMBER(graphics_mode_layout, size_of_info),
                 sizeof(mode_information_layout));
    // Stored with put_u64 and an offset chosen by hand, because put_word would write only four
    // bytes on 32-bit firmware and lose the upper half of the address.
    fw_.put_u64(d.mode_record + (fw_.is_64bit ? offsetof(graphics_mode_layout<uint64_t>, frame_buffer_base)
                                              : offsetof(graphics_mode_layout<uint32_t>, frame_buffer_base)),
                frame_buffer);
    // Counts whole scan lines at four bytes a pixel, whatever the pixel format: 768 lines of 1024
    // pixels give 3145728 bytes. The cast widens before the multiplication, so a large mode does
    // not wrap at 32 bits.
    fw_.put_word(d.mode_record, FAKE_MEMBER(graphics_mode_layout, frame_buffer_size),
                 uint64_t(info.height) * info.pixels_per_scan_line * 4);

    gop_device* dp = &d;
    const uint64_t query = fw_.add_function("QueryMode", [dp](call& c) {
        ++dp->query_mode_calls;
        // A fault is recorded but does not end the call; the handler goes on and answers as usual.
        if (c.arg[0] != dp->interface) c.fw.fault("QueryMode on another interface");
        if (c.arg[1] != dp->mode_number) c.fw.fault("QueryMode for a mode other than the current one");
        if (dp->query_mode_status != efi::success) return dp->query_mode_status;
        if (c.arg[2] == 0 || c.arg[3] == 0) return efi::invalid_parameter;
        c.fw.put_word(c.arg[2], sizeof(mode_information_layout));
        // Hands out the same block that the mode record's info member points to, not a copy.
        c.fw.put_word(c.arg[3], dp->mode_info);
        return efi::success;
    });
    fw_.put_word(d.interface, FAKE_MEMBER(graphics_output_layout, query_mode), query);
    fw_.put_word(d.interface, FAKE_MEMBER(graphics_output_layout, mode), d.mode_record);
    // Three slots, leaving out the fourth member, which is the mode pointer and no function.
    fill_unused_functions(fw_, d.interface, 3, "graphics output");
    fw_.install(d.handle, efi::graphics_output_protocol, d.interface);
    // Installed with a null interface: the presence of the protocol on the handle is all it
    // conveys.
    if (console_device) fw_.install(d.handle, efi::console_out_device, 0);
    return d;
}

uga_device& devices::add_uga(uint32_t width, uint32_t height, bool pci_device) {
    uga_device& d = ugas_.emplace_back();
    d.handle = fw_.new_handle();
    d.width = width;
    d.height = height;
    d.interface = fw_.alloc(FAKE_LAYOUT_BYTES(fw_, uga_draw_layout, blt));
    uga_device* dp = &d;
    const uint64_t get_mode = fw_.add_function("GetMode", [dp](call& c) {
        ++dp->get_mode_calls;
        if (c.arg[0] != dp->interface) c.fw.fault("GetMode on another interface");
        if (dp->get_mode_status != efi::success) return dp->get_mode_status;
        // Arguments 1 to 4 are the output pointers. All are checked before the first store, so a
        // rejected call writes nothing.
        for (int i = 1; i <= 4; ++i)
            if (c.arg[i] == 0) return efi::invalid_parameter;
        uefi_firmware::put_u32(c.arg[1], dp->width);
        uefi_firmware::put_u32(c.arg[2], dp->height);
        uefi_firmware::put_u32(c.arg[3], dp->depth);
        uefi_firmware::put_u32(c.arg[4], dp->refresh);
        return efi::success;
    });
    fw_.put_word(d.interface, FAKE_MEMBER(uga_draw_layout, get_mode), get_mode);
    fill_unused_functions(fw_, d.interface, 3, "UGA draw");
    fw_.install(d.handle, efi::uga_draw_protocol, d.interface);
    // This block stays all zero, without handlers, unlike the one add_pci builds; it is there to
    // be found on the handle.
    if (pci_device)
        fw_.install(d.handle, efi::pci_io_protocol,
                    fw_.alloc(FAKE_LAYOUT_BYTES(fw_, pci_io_layout, rom_image)));
    return d;
}

void pci_device::set_rom_members(uefi_firmware& fw, uint64_t size, uint64_t image) const {
    fw.put_u64(interface + FAKE_OFFSET(fw, pci_io_layout, rom_size), size);
    fw.put_word(interface, FAKE_MEMBER(pci_io_layout, rom_image), image);
}

pci_device& devices::add_pci(uint16_t vendor_id, uint16_t device_id, pci_location location,
                             const std::vector<uint8_t>& rom) {
    pci_device& d = pcis_.emplace_back();
    d.handle = fw_.new_handle();
    d.vendor_id = vendor_id;
    d.device_id = device_id;
    d.location = location;
    d.interface = fw_.alloc(FAKE_LAYOUT_BYTES(fw_, pci_io_layout, rom_image));
    // The image is copied into firmware memory, so the caller's vector may go away afterwards.
    if (!rom.empty()) {
        d.rom = fw_.alloc(rom.size());
        d.rom_bytes = rom.size();
        std::memcpy(reinterpret_cast<void*>(d.rom), rom.data(), rom.size());
    }
    pci_device* dp = &d;
    const uint64_t read = fw_.add_function("Pci.Read", [dp](call& c) {
        if (c.arg[0] != dp->interface) c.fw.fault("Pci.Read on another interface");
        // Width code 1 selects 16-bit accesses and argument 3 is the count. Offsets 0 and 2 of
        // configuration space hold the vendor and device IDs, each with its own status so that
        // either read can fail alone.
        if (c.arg[1] != 1 || c.arg[3] != 1) c.fw.fault("Pci.Read other than one 16-bit word");
        if (c.arg[2] == 0) {
            if (dp->read_vendor_status != efi::success) return dp->read_vendor_status;
            uefi_firmware::put_u16(c.arg[4], dp->vendor_id);
        } else if (c.arg[2] == 2) {
            if (dp->read_device_status != efi::success) return dp->read_device_status;
            uefi_firmware::put_u16(c.arg[4], dp->device_id);
        } else {
            c.fw.fault("Pci.Read at an unexpected configuration offset");
            return efi::unsupported;
        }
        return efi::success;
    });
    const uint64_t get_location = fw_.add_function("GetLocation", [dp](call& c) {
        if (c.arg[0] != dp->interface) c.fw.fault("GetLocation on another interface");
        if (dp->get_location_status != efi::success) return dp->get_location_status;
        // The four results are UINTN, so each store is 8 bytes on 64-bit firmware and 4 on 32-bit
        // firmware.
        c.fw.put_word(c.arg[1], dp->location.segment);
        c.fw.put_word(c.arg[2], dp->location.bus);
        c.fw.put_word(c.arg[3], dp->location.device);
        c.fw.put_word(c.arg[4], dp->location.function);
        return efi::success;
    });
    const uint64_t attributes = fw_.add_function("Attributes", [dp](call& c) {
        ++dp->attributes_calls;
        if (c.arg[0] != dp->interface) c.fw.fault("Attributes on another interface");
        if (c.arg[1] != 0) c.fw.fault("Attributes with an operation other than Get");
        // (This, Operation, UINT64 Attributes, UINT64* Result): the 64-bit
        // value takes two slots on 32-bit firmware.
        const uint64_t given = c.fw.is_64bit ? c.arg[2] : (c.arg[2] | (c.arg[3] << 32));
        // The split value pushes the result pointer from slot 3 to slot 4 on 32-bit firmware.
        const uint64_t result = c.fw.is_64bit ? c.arg[3] : c.arg[4];
        if (given != 0) c.fw.fault("Attributes Get with attributes other than 0");
        if (dp->attributes_status != efi::success) return dp->attributes_status;
        if (result == 0) return efi::invalid_parameter;
        // The result is a UINT64 in both widths, hence put_u64 rather than put_word.
        uefi_firmware::put_u64(result, 0x0000000000004000ull);
        return efi::success;
    });
    fw_.put_word(d.interface, FAKE_MEMBER(pci_io_layout, pci_read), read);
    fw_.put_word(d.interface, FAKE_MEMBER(pci_io_layout, get_location), get_location);
    fw_.put_word(d.interface, FAKE_MEMBER(pci_io_layout, attributes), attributes);
    // 0x90 / 8 = 18 function slots, and 0x48 / 4 gives the same count for 32-bit firmware. Three
    // are set above, so 15 receive the fault handler.
    fill_unused_functions(fw_, d.interface,
                          offsetof(pci_io_layout<uint64_t>, rom_size) / sizeof(uint64_t), "PCI I/O");
    d.set_rom_members(fw_, d.rom_bytes, d.rom);
    fw_.install(d.handle, efi::pci_io_protocol, d.interface);
    return d;
}

} // namespace fake
