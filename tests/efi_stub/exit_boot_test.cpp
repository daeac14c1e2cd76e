#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_uefi.h"
#include "stub_fixture.h"

namespace {

using stub_test::both_widths;
using fake::memory_descriptor;

// n descriptors that never merge (alternating types, gaps between).
std::vector<memory_descriptor> separate_descriptors(size_t n) {
    std::vector<memory_descriptor> map;
    // Each descriptor covers 16 pages (0x10000 bytes) but starts 0x20000 after the one before, so
    // a gap as large as the range itself follows it. Even indexes are reserved and odd ones
    // conventional, which the 129-descriptor cases further down depend on.
    for (size_t i = 0; i < n; ++i)
        map.push_back({uint32_t(i % 2 ? fake::efi::conventional_memory : fake::efi::reserved_memory),
                       0x100000 + i * 0x20000, 16});
    return map;
}

// The pool requests fetch_memory_map makes for a map of n descriptors.
std::vector<uint64_t> map_requests(size_t n, uint64_t descriptor_size) {
    // The first request is a fixed 1320 bytes, and a second follows only when the map is larger.
    // 33 descriptors of 40 bytes fill 1320 exactly and need one request; 40 of 56 bytes take 2240,
    // so a second request asks for 2280.
    std::vector<uint64_t> r = {1320};
    if (n * descriptor_size > 1320) r.push_back(n * descriptor_size + 40);
    return r;
}

// Size of an extension for n descriptors: a 16-byte header plus 20 bytes for each entry past 128,
// so 129 gives 36 and 200 gives 1456. n must be at least 128, because the subtraction is unsigned
// and would wrap.
uint64_t extension_bytes(size_t n) { return 16 + 20 * (n - 128); }

// ---------------------------------------------------------------- exit_boot

class ExitBoot : public both_widths {
protected:
    std::unique_ptr<tovak::boot_params> params = std::make_unique<tovak::boot_params>();
    // Holds what the latest run_exit_boot handed back, null if exit_boot gave no extension.
    tovak::address_range_extension* extension = nullptr;

    // Sets the map to counts[k] descriptors at the k-th successful map fetch
    // (the last count stays).
    void maps_per_fetch(std::vector<size_t> counts) {
        // counts is captured by value because the hook runs long after this function's parameter
        // is gone.
        fw.before_get_memory_map = [this, counts] {
            size_t done = 0;
            // The newest log entry is left out of the count. Calls with a nonzero status do not
            // count either, so the too-small first call and the retry of one fetch see the same
            // map. The count comes from the log, so clear_calls must run before a new sequence
            // starts.
            for (size_t i = 0; i + 1 < fw.calls.size(); ++i)
                if (fw.calls[i].service == "GetMemoryMap" && fw.calls[i].status == 0) ++done;
            const size_t n = counts[std::min(done, counts.size() - 1)];
            // An unchanged count leaves the firmware's map as it is instead of rebuilding it.
            if (fw.memory_map.size() != n) fw.memory_map = separate_descriptors(n);
        };
    }

    // Runs exit_boot inside fw.run and returns its status. The status starts as 1, so a body that
    // never ran cannot pass for EFI_SUCCESS.
    uint64_t run_exit_boot() {
        uint64_t status = 1;
        tovak::boot_params* bp = params.get();
        const uint64_t handle = record.image_handle;
        const bool is64 = record.is_64bit;
        fw.run([&] {
            // Starting from null on each run keeps a pointer from an earlier case from showing up
            // in extension.
            tovak::address_range_extension* e = nullptr;
            status = tovak::exit_boot(bp, handle, is64, &e);
            extension = e;
        });
        return status;
    }

    // Sizes of the logged AllocatePool calls in call order; the size is that service's second
    // argument.
    std::vector<uint64_t> pool_requests() const {
        std::vector<uint64_t> sizes;
        for (const auto& r : fw.calls_to("AllocatePool")) sizes.push_back(r.arg[1]);
        return sizes;
    }
};

TEST_P(ExitBoot, MakesRoomForRangesBeyond128BeforeLeaving) {
    struct count_case {
        std::vector<size_t> counts; // descriptors at each successful fetch
        size_t fetches;
        std::vector<size_t> extension_counts; // the counts extensions are made for, in order
    };
    // An extension is made when the count exceeds both 128 and what the current extension holds,
    // and the map is then fetched again because the allocation may have changed it. With {200,
    // 201}, the extension for 200 is too small for the second map, so one for 201 is made and a
    // third fetch follows. With {200, 199}, the second map already fits and nothing more is
    // allocated.
    const count_case cases[] = {
        {{120}, 1, {}},
        {{128}, 1, {}},
        {{129}, 2, {129}},
        {{200}, 2, {200}},
        {{200, 201}, 3, {200, 201}},
        {{200, 199}, 2, {200}},
        {{200, 201, 202, 130}, 4, {200, 201, 202}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "first map " << c.counts[0] << " descriptors, "
                                        << c.counts.size() << " maps");
        // The cases share one firmware object, so its log, live blocks and exited flag are reset
        // before each one.
        fw.clear_calls();
        fw.live_pool.clear();
        fw.boot_services_exited = false;
        maps_per_fetch(c.counts);
        ASSERT_EQ(run_exit_boot(), tovak::uefi::EFI_SUCCESS);

        // Pool requests in order: each fetch, and an extension after each
        // fetch whose count needs a bigger one.
        std::vector<uint64_t> expected;
        size_t made = 0;
        for (size_t f = 0; f < c.fetches; ++f) {
            // Fetches past the end of counts repeat the last count, as the hook does: {129} is
            // fetched twice with 129 descriptors.
            const size_t n = c.counts[std::min(f, c.counts.size() - 1)];
            for (uint64_t r : map_requests(n, fw.descriptor_size)) expected.push_back(r);
            // made points at the next extension still expected, so each is listed once. For {129}
            // the second fetch sees 129 again, but made has reached the end and no second
            // extension is added.
            if (made < c.extension_counts.size() && c.extension_counts[made] == n)
                expected.push_back(extension_bytes(c.extension_counts[made++]));
        }
        EXPECT_EQ(pool_requests(), expected);
        EXPECT_EQ(fw.count("ExitBootServices"), 1u);
        EXPECT_TRUE(fw.boot_services_exited);

        // Left allocated: the final map and the last extension only.
        const uint64_t map = (uint64_t(params->firmware_info.memory_map_high) << 32) |
                             params->firmware_info.memory_map_low;
        EXPECT_EQ(fw.live_pool.count(map), 1u);
        if (c.extension_counts.empty()) {
            EXPECT_EQ(extension, nullptr);
            EXPECT_EQ(fw.live_pool.size(), 1u);
        } else {
            ASSERT_NE(extension, nullptr);
            const auto e = fw.live_pool.find(reinterpret_cast<uintptr_t>(extension));
            ASSERT_NE(e, fw.live_pool.end());
            // The block keeps the size of the last extension made even if the final map is
            // smaller: {200, 201, 202, 130} ends with 16 + 20 * 74 = 1496 bytes, not the 56 that
            // 130 would need.
            EXPECT_EQ(e->second, extension_bytes(c.extension_counts.back()));
            EXPECT_EQ(fw.live_pool.size(), 2u);
        }
    }
}

TEST_P(ExitBoot, FirmwareInfoDescribesTheMapWhoseKeyWasAccepted) {
    fw.memory_map = separate_descriptors(40);
    // A stride and version set here by hand let the checks below show that both reach
    // firmware_info from the firmware's answer.
    fw.descriptor_size = 56;
    fw.descriptor_version = 3;
    fw.change_map_before_exit = 1; // the first key is stale
    // Filling the structure with junk makes a field that exit_boot leaves unwritten fail its
    // check, where zeros might go unnoticed.
    std::memset(&params->firmware_info, 0xEE, sizeof params->firmware_info);
    ASSERT_EQ(run_exit_boot(), tovak::uefi::EFI_SUCCESS);

    const auto exits = fw.calls_to("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    // The retry must use the key from the new fetch; sending the first key again would be refused.
    EXPECT_NE(exits[0].arg[1], exits[1].arg[1]);
    EXPECT_EQ(exits[1].arg[1], fw.map_key);
    for (const auto& e : exits) EXPECT_EQ(e.arg[0], fw.image_handle);

    const tovak::firmware_info& info = params->firmware_info;
    // The signature is read as exactly four bytes, with no terminator expected. The test parameter
    // is true for the 64-bit run.
    EXPECT_EQ(std::string(info.loader_signature, 4), GetParam() ? "EL64" : "EL32");
    EXPECT_EQ((uint64_t(info.system_table_high) << 32) | info.system_table_low, fw.system_table);
    EXPECT_EQ(info.descriptor_size, 56u);
    EXPECT_EQ(info.descriptor_version, 3u);
    // The recorded size is that of the descriptors, 2240 bytes, not the 2280 requested for the
    // buffer.
    EXPECT_EQ(info.memory_map_size, 40u * 56u);
    // The map of the second fetch, the one block left (the first was freed).
    const uint64_t map = (uint64_t(info.memory_map_high) << 32) | info.memory_map_low;
    ASSERT_EQ(fw.live_pool.size(), 1u);
    EXPECT_EQ(fw.live_pool.begin()->first, map);
    EXPECT_EQ(fw.count("GetMemoryMap"), 4u); // two fetches of two calls each (40 x 56 > 1320)
    // Reads the start field, at offset 8, of the last descriptor at byte 39 * 56 = 2184, which
    // shows that the whole map was stored at the firmware's stride.
    EXPECT_EQ(fake::uefi_firmware::u64(map + 39 * 56 + 8), fw.memory_map[39].start);
}

TEST_P(ExitBoot, AMapThatGrowsAfterARefusedKeyGetsALargerExtension) {
    // The first fetch leads to an extension for 150 and the second fits it, but its key is
    // refused. The third fetch finds 160, so the 456-byte extension gives way to one of 16 + 20 *
    // 32 = 656 bytes, and a further fetch supplies the key that is accepted.
    maps_per_fetch({150, 150, 160});
    fw.change_map_before_exit = 1;
    ASSERT_EQ(run_exit_boot(), tovak::uefi::EFI_SUCCESS);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(fw.live_pool.at(reinterpret_cast<uintptr_t>(extension)), extension_bytes(160));
    EXPECT_EQ(params->firmware_info.memory_map_size, 160u * fw.descriptor_size);
}

TEST_P(ExitBoot, FailuresLeaveTheFirmwareInChargeAndFreeTheMap) {
    struct failure_case {
        const char* what;
        size_t descriptors;
        const char* service;
        unsigned nth;
        unsigned stale_keys;
        uint64_t status;
        bool extension_left; // an extension stays allocated
    };
    const uint64_t refused = fake::efi::invalid_parameter;
    // nth counts calls of the named service, not fetches. A map of 200 descriptors takes two
    // GetMemoryMap calls per fetch, so call 3 opens the fetch after the extension; 20 descriptors
    // fit the first buffer, so call 2 is already the second fetch. The expected status is the
    // firmware's own, passed through unchanged.
    const failure_case cases[] = {
        {"the first map fetch fails", 200, "GetMemoryMap", 1, 0, fake::efi::device_error, false},
        {"the first pool request fails", 20, "AllocatePool", 1, 0, fake::efi::out_of_resources, false},
        // 200 descriptors: pool calls 1 and 2 are the map, 3 the extension.
        {"the extension cannot be had", 200, "AllocatePool", 3, 0, fake::efi::out_of_resources, false},
        {"the fetch after the extension fails", 200, "GetMemoryMap", 3, 0, fake::efi::device_error, true},
        {"ExitBootServices refuses twice", 20, "", 0, 2, refused, false},
        {"ExitBootServices refuses twice, with an extension", 200, "", 0, 2, refused, true},
        {"the fetch after a refused key fails", 20, "GetMemoryMap", 2, 1, fake::efi::device_error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fw.live_pool.clear();
        fw.before_get_memory_map = nullptr;
        fw.memory_map = separate_descriptors(c.descriptors);
        fw.change_map_before_exit = c.stale_keys;
        if (*c.service) fw.fail(c.service, c.nth, c.status);
        EXPECT_EQ(run_exit_boot(), c.status);
        EXPECT_FALSE(fw.boot_services_exited);
        // The map buffer is gone after each failure, while an extension that was already made
        // stays allocated.
        EXPECT_EQ(fw.live_pool.size(), c.extension_left ? 1u : 0u);
        if (c.extension_left) {
            EXPECT_EQ(fw.live_pool.begin()->second, extension_bytes(c.descriptors));
        }
        // A refused key is retried once at most.
        EXPECT_LE(fw.count("ExitBootServices"), 2u);
    }
}

// A map whose descriptor size cannot be walked ends exit_boot before the
// firmware is left; a size of 4 GiB would otherwise go on to ExitBootServices
// with a descriptor size of 0 in firmware_info, for convert_memory_map to
// divide by.
TEST_P(ExitBoot, ADescriptorSizeNoMapCanHaveEndsItWithTheFirmwareInCharge) {
    std::vector<uint64_t> sizes = {0, 24};
    if (GetParam()) sizes.push_back(1ull << 32);
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "descriptor size " << size);
        fw.clear_calls();
        fw.memory_map = separate_descriptors(20);
        fw.reported_descriptor_size = size;
        EXPECT_EQ(run_exit_boot(), fake::efi::protocol_error);
        EXPECT_EQ(fw.count("ExitBootServices"), 0u);
        EXPECT_FALSE(fw.boot_services_exited);
        EXPECT_TRUE(fw.live_pool.empty());
        EXPECT_EQ(extension, nullptr);
    }
}

STUB_TEST_BOTH_WIDTHS(ExitBoot);

// ------------------------------------------------------- convert_memory_map

struct range {
    uint64_t base;
    uint64_t length;
    uint32_t type;
    bool operator==(const range&) const = default;
};

// Lets gtest print a range when a comparison fails, with base and length in hex and the type in
// decimal.
std::ostream& operator<<(std::ostream& os, const range& r) {
    return os << "{" << std::hex << r.base << ", " << r.length << ", " << std::dec << r.type << "}";
}

class ConvertMemoryMap : public ::testing::Test {
protected:
    std::unique_ptr<tovak::boot_params> params = std::make_unique<tovak::boot_params>();
    // Backing storage for the map. firmware_info holds its raw address, so it must not be resized
    // or reassigned between set_map and the conversion.
    std::vector<uint8_t> map;
    uint32_t descriptor_size = 48;

    void set_map(const std::vector<memory_descriptor>& descriptors) {
        // The extra byte keeps the buffer from being empty when there are no descriptors. Bytes
        // not written below, such as the virtual start, the attributes and any padding up to the
        // stride, stay 0xEE, so a conversion that used them would give wrong ranges.
        map.assign(descriptors.size() * descriptor_size + 1, 0xEE);
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const uint64_t d = reinterpret_cast<uintptr_t>(map.data()) + i * descriptor_size;
            fake::uefi_firmware::put_u32(d, descriptors[i].type);
            fake::uefi_firmware::put_u64(d + 8, descriptors[i].start);
            fake::uefi_firmware::put_u64(d + 24, descriptors[i].pages);
        }
        const auto address = reinterpret_cast<uintptr_t>(map.data());
        auto& info = params->firmware_info;
        info.memory_map_low = uint32_t(address);
        info.memory_map_high = uint32_t(address >> 32);
        info.descriptor_size = descriptor_size;
        info.memory_map_size = uint32_t(descriptors.size() * descriptor_size);
    }

    // Reads back as many entries as address_range_count claims, so a wrong count shows up as a
    // table of the wrong length.
    std::vector<range> table() const {
        std::vector<range> out;
        for (unsigned i = 0; i < params->address_range_count; ++i) {
            const auto& e = params->address_range_table[i];
            out.push_back({e.range_base, e.range_length, e.range_type});
        }
        return out;
    }
};

TEST_F(ConvertMemoryMap, MergesOnlyContiguousRangesOfOneTypeWithTheLastEntry) {
    constexpr uint64_t P = 4096;
    struct merge_case {
        const char* what;
        std::vector<memory_descriptor> map;
        std::vector<range> ranges;
    };
    // Merging compares converted types, not firmware types: 5 and 6 both become 2 and join when
    // they touch. In the first case the pages add up to 1 + 2 + 1 + 4 + 8 = 16. The table case
    // spaces its one-page descriptors 0x10000 apart so that none merge, and the last case has a
    // length of 0x100000 * 4096 = 4 GiB, which needs 64 bits just as its base does.
    const merge_case cases[] = {
        {"usable types 1, 2, 3, 4, 7 in ascending order become one range",
         {{1, 0x100000, 1}, {2, 0x101000, 2}, {3, 0x103000, 1}, {4, 0x104000, 4}, {7, 0x108000, 8}},
         {{0x100000, 16 * P, 1}}},
        {"a reserved descriptor between splits the run",
         {{1, 0x100000, 1}, {0, 0x101000, 1}, {7, 0x102000, 1}},
         {{0x100000, P, 1}, {0x101000, P, 2}, {0x102000, P, 1}}},
        {"descending order is not merged", {{7, 0x200000, 16}, {7, 0x1F0000, 16}},
         {{0x200000, 16 * P, 1}, {0x1F0000, 16 * P, 1}}},
        {"a gap splits the run", {{7, 0x100000, 1}, {7, 0x102000, 1}},
         {{0x100000, P, 1}, {0x102000, P, 1}}},
        {"types 15 and above give no range and do not end a run",
         {{7, 0x100000, 1}, {15, 0x101000, 1}, {0x80000000u, 0x101000, 4}, {7, 0x101000, 1}},
         {{0x100000, 2 * P, 1}}},
        {"only the last written entry is extended",
         {{7, 0x100000, 1}, {0, 0x200000, 1}, {7, 0x101000, 1}},
         {{0x100000, P, 1}, {0x200000, P, 2}, {0x101000, P, 1}}},
        {"each firmware type converts by the table",
         {{0, 0x00000, 1}, {1, 0x10000, 1}, {2, 0x20000, 1}, {3, 0x30000, 1}, {4, 0x40000, 1},
          {5, 0x50000, 1}, {6, 0x60000, 1}, {7, 0x70000, 1}, {8, 0x80000, 1}, {9, 0x90000, 1},
          {10, 0xA0000, 1}, {11, 0xB0000, 1}, {12, 0xC0000, 1}, {13, 0xD0000, 1}, {14, 0xE0000, 1}},
         {{0x00000, P, 2}, {0x10000, P, 1}, {0x20000, P, 1}, {0x30000, P, 1}, {0x40000, P, 1},
          {0x50000, P, 2}, {0x60000, P, 2}, {0x70000, P, 1}, {0x80000, P, 5}, {0x90000, P, 3},
          {0xA0000, P, 4}, {0xB0000, P, 2}, {0xC0000, P, 2}, {0xD0000, P, 2}, {0xE0000, P, 7}}},
        {"contiguous ranges of another one type merge too",
         {{9, 0x100000, 1}, {9, 0x101000, 1}, {5, 0x102000, 1}, {6, 0x103000, 1}},
         {{0x100000, 2 * P, 3}, {0x102000, 2 * P, 2}}},
        {"an empty map", {}, {}},
        {"a range above 4 GiB", {{7, 0x100000000ull, 0x100000}}, {{0x100000000ull, 0x100000 * P, 1}}},
    };
    // The conversion has to step by the descriptor size given in firmware_info; stepping by a
    // fixed structure size would misread the other strides.
    for (uint32_t stride : {40u, 48u, 80u})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", descriptors of " << stride << " bytes");
            descriptor_size = stride;
            params = std::make_unique<tovak::boot_params>();
            // Both fields start with stale values to show that the conversion overwrites them,
            // even for an empty map.
            params->e801_memory_kib = 0x12345;
            params->address_range_count = 0x55;
            set_map(c.map);
            // A null extension is fine here because no case yields more than 128 ranges.
            tovak::convert_memory_map(params.get(), nullptr);
            EXPECT_EQ(table(), c.ranges);
            EXPECT_EQ(params->e801_memory_kib, 32768u);
            EXPECT_EQ(params->boot_header.setup_data, 0u);
        }
}

TEST_F(ConvertMemoryMap, RangesBeyond128GoToTheExtensionAtTheEndOfTheChain) {
    struct overflow_case {
        const char* what;
        size_t descriptors;
        bool last_continues; // the 129th descriptor continues the 128th range
        size_t in_extension;
    };
    const overflow_case cases[] = {
        {"exactly 128 ranges", 128, false, 0},
        {"130 ranges", 130, false, 2},
        {"129 descriptors, the last continuing the 128th range", 129, true, 0},
        {"131 descriptors, the 129th continuing the 128th range", 131, true, 2},
        {"200 ranges", 200, false, 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        params = std::make_unique<tovak::boot_params>();
        auto descriptors = separate_descriptors(c.descriptors);
        if (c.last_continues) {
            // descriptor 128 follows descriptor 127 with the same type.
            descriptors[128].type = descriptors[127].type;
            // Descriptor 127 starts at 0x10E0000 and spans 0x10000 bytes, so descriptor 128 moves
            // from 0x1100000 to 0x10F0000. It now ends at 0x1100000, still short of descriptor 129
            // at 0x1120000, so the merge stops there.
            descriptors[128].start = descriptors[127].start + descriptors[127].pages * 4096;
        }
        set_map(descriptors);
        // A chain with a loader's node and an option ROM record already on it.
        tovak::setup_data_node loader_node{0, 0x7777, 0};
        tovak::pci_rom_record rom{};
        rom.node.setup_data_type = tovak::SETUP_DATA_PCI_ROM;
        loader_node.setup_data_next = reinterpret_cast<uintptr_t>(&rom);
        params->boot_header.setup_data = reinterpret_cast<uintptr_t>(&loader_node);
        // The extension as exit_boot made it, for the map's count.
        const size_t made_for = c.descriptors > 128 ? c.descriptors : 129;
        std::vector<uint8_t> block(16 + 20 * (made_for - 128), 0xCC);
        auto* extension = reinterpret_cast<tovak::address_range_extension*>(block.data());

        tovak::convert_memory_map(params.get(), extension);

        EXPECT_EQ(params->address_range_count, 128u);
        // Expected ranges: every descriptor its own range, except a continuing one.
        std::vector<range> expected;
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const auto& d = descriptors[i];
            const uint32_t type = d.type == fake::efi::conventional_memory ? 1 : 2;
            if (c.last_continues && i == 128) {
                expected.back().length += d.pages * 4096;
                continue;
            }
            expected.push_back({d.start, d.pages * 4096, type});
        }
        // Checks the expectation itself: 131 descriptors with one continuing give 130 ranges, 128
        // + 2.
        ASSERT_EQ(expected.size(), 128 + c.in_extension);
        EXPECT_EQ(table(), std::vector<range>(expected.begin(), expected.begin() + 128));
        if (c.in_extension == 0) {
            EXPECT_EQ(rom.node.setup_data_next, 0u);
            EXPECT_EQ(block[0], 0xCC); // neither filled nor linked
            continue;
        }
        // The extension goes after the last node, and the links already in the chain keep their
        // targets.
        EXPECT_EQ(rom.node.setup_data_next, reinterpret_cast<uintptr_t>(extension));
        EXPECT_EQ(loader_node.setup_data_next, reinterpret_cast<uintptr_t>(&rom));
        EXPECT_EQ(extension->node.setup_data_next, 0u);
        EXPECT_EQ(extension->node.setup_data_type, tovak::SETUP_DATA_ADDRESS_RANGES);
        // The length covers the entries without the 16-byte header, so 72 ranges give 1440.
        EXPECT_EQ(extension->node.setup_data_length, 20u * c.in_extension);
        for (size_t i = 0; i < c.in_extension; ++i) {
            tovak::address_range_entry e;
            // Entries are 20 bytes apart, so the second sits at offset 36, which is not a multiple
            // of 8; copying it out avoids reading 64-bit fields through a misaligned pointer.
            std::memcpy(&e, block.data() + 16 + 20 * i, 20);
            EXPECT_EQ(range({e.range_base, e.range_length, e.range_type}), expected[128 + i]) << i;
        }
    }
}

TEST_F(ConvertMemoryMap, AnEmptyChainGetsTheExtensionAtItsHead) {
    set_map(separate_descriptors(130));
    std::vector<uint8_t> block(16 + 20 * 2, 0xCC);
    auto* extension = reinterpret_cast<tovak::address_range_extension*>(block.data());
    tovak::convert_memory_map(params.get(), extension);
    // With no node to append to, the link is written to the boot header's own setup_data field.
    // The two ranges past 128 take 2 * 20 = 40 bytes.
    EXPECT_EQ(params->boot_header.setup_data, reinterpret_cast<uintptr_t>(extension));
    EXPECT_EQ(extension->node.setup_data_length, 40u);
    EXPECT_EQ(params->address_range_count, 128u);
}

} // namespace
