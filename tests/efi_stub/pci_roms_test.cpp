/*
 * Runs tovak::collect_pci_roms against fake PCI devices on firmware of both widths and checks the
 * setup_data chain it leaves in boot_params. A test plants devices, calls collect, walks the links
 * with chain and compares records with their devices through expect_record. The tests with tables
 * share one fake firmware between their cases, so a case first clears the call log and the pool
 * and takes fresh boot_params. Trouble with one device may cost only that device's record, while
 * trouble in the handle search ends the collection with an empty chain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_uefi.h"
#include "fake_uefi_devices.h"
#include "stub_fixture.h"

namespace {

using stub_test::both_widths;

// The i * 7 term alone repeats after 256 bytes; adding i >> 8 makes the next 256 differ, so a copy
// shifted by a whole 256 is noticed. Byte 2 is seed + 14 and byte 0x102 is seed + 15. A size of 0
// gives an empty vector, which the tests use for a device without a ROM.
std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> rom(n);
    for (size_t i = 0; i < n; ++i) rom[i] = uint8_t(seed + i * 7 + (i >> 8));
    // The signature a PCI expansion ROM starts with; a ROM of one byte has no room for it and
    // keeps the pattern.
    if (n >= 2) rom[0] = 0x55, rom[1] = 0xAA;
    return rom;
}

class PciRoms : public both_widths {
protected:
    // Replaced for each case of a table, so that a chain built by one case is not extended by the
    // next.
    std::unique_ptr<tovak::boot_params> params = std::make_unique<tovak::boot_params>();

    void collect() {
        tovak::boot_params* bp = params.get();
        fw.run([&] { tovak::collect_pci_roms(bp); });
    }

    // The nodes of the chain, from the head.
    std::vector<uint64_t> chain() const {
        // The links are addresses held as integers, and 0 ends the chain, so an untouched header
        // gives an empty list.
        std::vector<uint64_t> nodes;
        for (uint64_t n = params->boot_header.setup_data; n != 0;
             n = reinterpret_cast<const tovak::setup_data_node*>(n)->setup_data_next)
            nodes.push_back(n);
        return nodes;
    }

    // Compares one record with the device and ROM it was made from. Layout: a 16-byte node header,
    // the ROM's details up to byte 64, then the image.
    void expect_record(uint64_t address, const fake::pci_device& d, const std::vector<uint8_t>& rom) {
        const auto* r = reinterpret_cast<const tovak::pci_rom_record*>(address);
        EXPECT_EQ(r->node.setup_data_type, tovak::SETUP_DATA_PCI_ROM);
        // The length leaves out the 16 bytes of the node header but counts the other 48 before the
        // image: a ROM of 0x800 bytes gives 0x830.
        EXPECT_EQ(r->node.setup_data_length, uint32_t(rom.size() + 64 - 16));
        EXPECT_EQ(r->rom_vendor_id, d.vendor_id);
        EXPECT_EQ(r->rom_device_id, d.device_id);
        EXPECT_EQ(r->rom_length, rom.size());
        EXPECT_EQ(r->rom_pci_segment, d.location.segment);
        EXPECT_EQ(r->rom_pci_bus, d.location.bus);
        EXPECT_EQ(r->rom_pci_device, d.location.device);
        EXPECT_EQ(r->rom_pci_function, d.location.function);
        if (!GetParam()) { // 32-bit firmware: the header was cleared first
            const uint8_t gap[4] = {0, 0, 0, 0};
            EXPECT_EQ(std::memcmp(r->gap, gap, 4), 0);
        }
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(address) + 64, rom.data(), rom.size()), 0);
        // One pool block of RomSize + 64 bytes, handed on.
        ASSERT_EQ(fw.live_pool.count(address), 1u);
        EXPECT_EQ(fw.live_pool.at(address), rom.size() + 64);
    }
};

// With no handle to find, the search ends before a list is allocated, and a machine without such
// devices is not reported as an error.
TEST_P(PciRoms, NoPciDeviceLeavesTheChainAndTheConsoleAlone) {
    params->boot_header.setup_data = 0;
    collect();
    EXPECT_EQ(params->boot_header.setup_data, 0u);
    EXPECT_TRUE(fw.console_writes.empty());
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
}

TEST_P(PciRoms, EachRomBecomesARecordInHandleOrderAfterTheNodesAlreadyThere) {
    struct chain_case {
        const char* what;
        std::vector<size_t> rom_sizes; // per device; 0: no ROM
        bool loader_node;
    };
    const chain_case cases[] = {
        {"three devices, only the second with a ROM", {0, 0x800, 0}, false},
        {"two ROMs after a loader's node", {0x200, 0x1000}, true},
        {"two ROMs on an empty chain", {0x200, 0x1000}, false},
        {"a ROM of 0x10000 bytes", {0x10000}, false},
        {"a ROM of one byte", {1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        // Records stay allocated after a collection, so those of the previous case would otherwise
        // be counted in this one.
        fw.live_pool.clear();
        params = std::make_unique<tovak::boot_params>();
        tovak::setup_data_node loader{0, 0x1234, 0};
        // Stands for a node that was on the chain before the stub ran; it must stay at the head
        // with the records linked behind it.
        if (c.loader_node) params->boot_header.setup_data = reinterpret_cast<uintptr_t>(&loader);

        fake::devices set{fw};
        std::vector<fake::pci_device*> devices;
        std::vector<std::vector<uint8_t>> roms;
        for (size_t i = 0; i < c.rom_sizes.size(); ++i) {
            roms.push_back(rom_bytes(c.rom_sizes[i], uint8_t(0x30 + i)));
            // Location and ids change with i, so a record filled from the wrong device is caught.
            // The second device, for example, sits at {1, 0x13, 0x1E, 1}.
            const fake::pci_location where = {i, 0x12 + i, 0x1F - i, i % 8};
            // The pointer is kept while more devices are added, so add_pci has to return
            // references that stay valid.
            devices.push_back(&set.add_pci(uint16_t(0x8086 + i), uint16_t(0x100E + 3 * i), where, roms[i]));
        }
        collect();

        std::vector<uint64_t> nodes = chain();
        if (c.loader_node) {
            ASSERT_FALSE(nodes.empty());
            EXPECT_EQ(nodes.front(), reinterpret_cast<uintptr_t>(&loader));
            nodes.erase(nodes.begin());
        }
        size_t next = 0;
        // Walks devices and records side by side: a device without a ROM uses up no node, and the
        // final count shows that no node is left over.
        for (size_t i = 0; i < devices.size(); ++i) {
            if (c.rom_sizes[i] == 0) continue;
            ASSERT_LT(next, nodes.size()) << "device " << i << " has no record";
            expect_record(nodes[next++], *devices[i], roms[i]);
        }
        EXPECT_EQ(next, nodes.size());
        // The records and nothing else stay allocated; the handle list is freed.
        EXPECT_EQ(fw.live_pool.size(), nodes.size());
        // A size that no longer fits in 16 bits. The pool request is 0x10000 + 64 = 0x10040 and
        // the node's length 0x10000 + 48 = 0x10030; the record is the last allocation because the
        // handle list comes before it.
        if (!c.rom_sizes.empty() && c.rom_sizes.back() == 0x10000) {
            EXPECT_EQ(fw.calls_to("AllocatePool").back().arg[1], 0x10040u);
            EXPECT_EQ(reinterpret_cast<const tovak::pci_rom_record*>(nodes[0])->node.setup_data_length,
                      0x10030u);
        }
        EXPECT_TRUE(fw.console_writes.empty());
    }
}

TEST_P(PciRoms, AFailingDeviceIsSkippedWithItsMessageAndTheNextOneIsExamined) {
    enum fault_kind { none, no_image, no_size, attributes, vendor, device, location, record_pool,
                      null_interface };
    struct skip_case {
        const char* what;
        fault_kind fault;
        const char* message;
    };
    const skip_case cases[] = {
        {"RomImage set, RomSize 0", no_size, ""},
        {"RomSize set, RomImage 0", no_image, ""},
        {"the attribute query fails", attributes, ""},
        {"the vendor read fails", vendor, "Failed to read rom->vendor\r\n"},
        {"the device read fails", device, "Failed to read rom->devid\r\n"},
        {"GetLocation fails", location, ""},
        {"the record cannot be allocated", record_pool, "Failed to alloc mem for rom\r\n"},
        {"the handle gives a null interface", null_interface, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fw.live_pool.clear();
        fw.console_writes.clear();
        params = std::make_unique<tovak::boot_params>();
        fake::devices set{fw};
        // Both devices carry the same ROM, so the ids and the location are what tell whose record
        // ended up on the chain.
        const auto rom = rom_bytes(0x400, 0x11);
        // Added first and so examined first; a record for the good device then proves that the
        // loop went on after the fault.
        auto& bad = set.add_pci(0x1AF4, 0x1000, {0, 0, 3, 0}, rom);
        auto& good = set.add_pci(0x10EC, 0x8139, {0, 0, 4, 0}, rom);
        switch (c.fault) {
        // The size comes before the image address in this call, so here the size is 0 and in the
        // next case the address is.
        case no_size: bad.set_rom_members(fw, 0, bad.rom); break;
        case no_image: bad.set_rom_members(fw, bad.rom_bytes, 0); break;
        case attributes: bad.attributes_status = fake::efi::unsupported; break;
        case vendor: bad.read_vendor_status = fake::efi::device_error; break;
        case device: bad.read_device_status = fake::efi::device_error; break;
        case location: bad.get_location_status = fake::efi::device_error; break;
        case record_pool: fw.fail("AllocatePool", 2, fake::efi::out_of_resources); break; // 1: the list
        case null_interface: fw.install(bad.handle, fake::efi::pci_io_protocol, 0); break;
        default: break;
        }
        collect();

        EXPECT_EQ(fw.console_text(), c.message);
        const auto nodes = chain();
        ASSERT_EQ(nodes.size(), 1u);
        expect_record(nodes[0], good, rom);
        EXPECT_EQ(fw.live_pool.size(), 1u); // a failed record is given back
        // These faults must drop the device before a record is requested. The count is not checked
        // for the others, where the device can get as far as that request.
        if (c.fault == attributes || c.fault == no_size || c.fault == no_image ||
            c.fault == null_interface) {
            EXPECT_EQ(fw.count("AllocatePool"), 2u); // the list and the good record
        }
        if (c.fault == null_interface) {
            // A null interface must be noticed before anything is called through it.
            EXPECT_EQ(bad.attributes_calls, 0u);
        }
    }
}

// The handles are found in two steps, a probe for the size and then a search that fills the
// allocated list. A probe that answers success has given no size to allocate, so it ends the
// collection as well.
TEST_P(PciRoms, HandleSearchFailuresEndTheCollection) {
    struct search_case {
        const char* what;
        const char* service;
        unsigned nth;
        uint64_t status;
        const char* message;
    };
    const search_case cases[] = {
        {"the size probe answers success", "LocateHandle", 1, fake::efi::success, ""},
        {"the list cannot be allocated", "AllocatePool", 1, fake::efi::out_of_resources,
         "Failed to alloc mem for pci_handle\r\n"},
        {"the second search fails", "LocateHandle", 2, fake::efi::device_error, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fw.live_pool.clear();
        fw.console_writes.clear();
        params = std::make_unique<tovak::boot_params>();
        fake::devices set{fw};
        // A device with a proper ROM is present, so an empty chain can only come from the planted
        // fault.
        set.add_pci(0x8086, 0x100E, {}, rom_bytes(0x100, 1));
        fw.fail(c.service, c.nth, c.status);
        collect();
        EXPECT_EQ(params->boot_header.setup_data, 0u);
        EXPECT_EQ(fw.console_text(), c.message);
        // For the failing second search this shows that the list, already allocated by then, is
        // freed.
        EXPECT_TRUE(fw.live_pool.empty());
        EXPECT_EQ(fw.count("HandleProtocol"), 0u);
    }
}

TEST_P(PciRoms, LocationFieldsHoldTheFirmwareValuesZeroExtended) {
    fake::devices set{fw};
    const auto rom = rom_bytes(0x80, 0x40);
    // Values that fill the firmware's word: all of 32 bits on 32-bit firmware.
    const fake::pci_location where = GetParam()
        ? fake::pci_location{0x0000000100000002ull, 0xFFFFFFFF000000FFull, 0x1F, 7}
        : fake::pci_location{0xFFFFFFFFu, 0x80000001u, 0x1F, 7};
    auto& d = set.add_pci(0xFFFF, 0xFFFE, where, rom);
    collect();
    const auto nodes = chain();
    ASSERT_EQ(nodes.size(), 1u);
    expect_record(nodes[0], d, rom);
    // The ROM image is copied from where RomImage points, at the width's offset.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(nodes[0])[64], 0x55);
}

STUB_TEST_BOTH_WIDTHS(PciRoms);

} // namespace
