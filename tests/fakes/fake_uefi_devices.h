// Graphics output, UGA draw and PCI I/O devices for the fake firmware
// (fake_uefi.h), laid out per width and installed on handles of their own.
// A device object lives as long as the `devices` set that made it (the set
// takes its handles out of the firmware when it goes); tests change a
// device's fields (statuses, values) between calls as they need.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "fake_uefi.h"

namespace fake {

struct gop_mode_info {
    uint32_t width = 1024, height = 768;
    uint32_t pixel_format = 1;
    uint32_t red = 0, green = 0, blue = 0, reserved = 0;
    uint32_t pixels_per_scan_line = 1024;
};

struct gop_device {
    uint64_t handle = 0;
    uint64_t interface = 0; // EFI_GRAPHICS_OUTPUT_PROTOCOL
    uint64_t mode_record = 0;
    uint64_t mode_info = 0;
    uint32_t mode_number = 0;
    uint64_t query_mode_status = efi::success;
    unsigned query_mode_calls = 0;
};

struct uga_device {
    uint64_t handle = 0;
    uint64_t interface = 0;
    uint32_t width = 0, height = 0, depth = 32, refresh = 60;
    uint64_t get_mode_status = efi::success;
    unsigned get_mode_calls = 0;
};

struct pci_location {
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
};

struct pci_device {
    uint64_t handle = 0;
    uint64_t interface = 0; // EFI_PCI_IO_PROTOCOL
    uint16_t vendor_id = 0, device_id = 0;
    pci_location location;
    uint64_t rom = 0; // the ROM bytes in firmware memory
    uint64_t rom_bytes = 0;
    uint64_t attributes_status = efi::success;
    uint64_t read_vendor_status = efi::success;
    uint64_t read_device_status = efi::success;
    uint64_t get_location_status = efi::success;
    unsigned attributes_calls = 0;
    // Overrides the RomSize and RomImage members of the interface.
    void set_rom_members(uefi_firmware& fw, uint64_t size, uint64_t image) const;
};

class devices {
public:
    explicit devices(uefi_firmware& fw) : fw_(fw) {}
    // Takes the devices' handles out of the firmware's database.
    ~devices();
    devices(const devices&) = delete;
    devices& operator=(const devices&) = delete;

    // A graphics output device in `info`'s current mode with its frame
    // buffer at `frame_buffer`; `console_device` adds the console-out marker.
    gop_device& add_gop(const gop_mode_info& info, uint64_t frame_buffer, bool console_device,
                        uint32_t mode_number = 0);
    // A UGA draw device; `pci_device` adds a PCI I/O protocol (without ROM) to its handle.
    uga_device& add_uga(uint32_t width, uint32_t height, bool pci_device);
    // A PCI device; an empty `rom` leaves RomImage and RomSize 0.
    pci_device& add_pci(uint16_t vendor_id, uint16_t device_id, pci_location location,
                        const std::vector<uint8_t>& rom);

private:
    uefi_firmware& fw_;
    std::deque<gop_device> gops_;
    std::deque<uga_device> ugas_;
    std::deque<pci_device> pcis_;
};

} // namespace fake
