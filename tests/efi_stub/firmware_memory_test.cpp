#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "efi_stub.h"
#include "fake_uefi.h"
#include "stub_fixture.h"

namespace {

using stub_test::both_widths;
using fake::memory_descriptor;
using pages_request = std::pair<uint64_t, uint64_t>;

constexpr uint32_t conv = fake::efi::conventional_memory;
// With every bit set, this ceiling cuts no range, so allocate_high considers the whole map.
constexpr uint64_t no_ceiling = ~0ull;

// Builds n touching ranges of 16 pages (0x10000 bytes) from 1 MiB up. Even entries are boot
// services data and odd ones conventional memory, so neighbouring entries differ in both type and
// start, and a misread entry is noticed.
std::vector<memory_descriptor> descriptors(size_t n) {
    std::vector<memory_descriptor> map;
    for (size_t i = 0; i < n; ++i)
        map.push_back({uint32_t(i % 2 ? conv : fake::efi::boot_services_data),
                       0x100000 + i * 0x10000, 16});
    return map;
}

// --------------------------------------------------------- fetch_memory_map

class FetchMemoryMap : public both_widths {};

TEST_P(FetchMemoryMap, AsksFor1320BytesThenForWhatTheFirmwareNeedsPlus40) {
    struct growth_case {
        size_t descriptors;
        uint64_t descriptor_size;
        size_t growth_per_fetch; // descriptors that appear before each GetMemoryMap
        unsigned growing_fetches;
    };
    const growth_case cases[] = {
        {3, 48, 0, 0},   {27, 48, 0, 0},  {28, 48, 0, 0},  {33, 40, 0, 0},
        {34, 40, 0, 0},  {100, 56, 0, 0}, {26, 48, 2, 1},  {40, 48, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.descriptors << " descriptors of " << c.descriptor_size
                                        << ", growing by " << c.growth_per_fetch);
        fw.calls.clear();
        fw.memory_map = descriptors(c.descriptors);
        fw.descriptor_size = c.descriptor_size;
        unsigned fetches = 0;
        fw.before_get_memory_map = [&] {
            if (fetches++ < c.growing_fetches)
                for (size_t i = 0; i < c.growth_per_fetch; ++i)
                    fw.memory_map.push_back({fake::efi::loader_data, 0x7000000 + i * 0x1000, 1});
        };
        // The sizes the firmware needs at each fetch, by the rule of the model.
        std::vector<uint64_t> expected_requests = {1320};
        for (unsigned f = 0;; ++f) {
            const size_t n = c.descriptors + c.growth_per_fetch * std::min(f + 1, c.growing_fetches);
            const uint64_t needed = n * c.descriptor_size;
            if (needed <= expected_requests.back()) break;
            expected_requests.push_back(needed + 40);
        }

        uint64_t map = 0, map_size = 0, descriptor_size = 0, key = 0;
        uint32_t version = 0;
        uint64_t status = 1;
        fw.run([&] {
            // The stub's variables live on its stack (below 4 GiB on 32-bit
            // firmware). Their upper halves are set too: 32-bit firmware
            // writes only the low four bytes, so what the stub does not
            // clear stays in the value.
            const uint64_t seed = 0xC3C3C3C300000077ull;
            uint64_t m = 0, size = seed, dsize = seed, k = seed;
            uint32_t v = 0x77;
            status = tovak::fetch_memory_map(&m, &size, &dsize, &v, &k);
            map = m, map_size = size, descriptor_size = dsize, key = k, version = v;
        });
        ASSERT_EQ(status, tovak::uefi::EFI_SUCCESS);
        std::vector<uint64_t> requests;
        for (const auto& r : fw.calls_to("AllocatePool")) {
            EXPECT_EQ(r.arg[0], fake::efi::loader_data);
            requests.push_back(r.arg[1]);
        }
        EXPECT_EQ(requests, expected_requests);
        EXPECT_EQ(fw.count("GetMemoryMap"), expected_requests.size());
        EXPECT_EQ(fw.count("FreePool"), expected_requests.size() - 1);
        EXPECT_EQ(map_size, fw.map_bytes());
        EXPECT_EQ(descriptor_size, c.descriptor_size);
        EXPECT_EQ(key, fw.map_key);
        EXPECT_EQ(version, fw.descriptor_version);
        // The map is the caller's: the one pool block left, holding the descriptors.
        ASSERT_EQ(fw.live_pool.size(), 1u);
        EXPECT_EQ(fw.live_pool.begin()->first, map);
        for (size_t i = 0; i < fw.memory_map.size(); ++i) {
            EXPECT_EQ(fake::uefi_firmware::u32(map + i * descriptor_size), fw.memory_map[i].type);
            EXPECT_EQ(fake::uefi_firmware::u64(map + i * descriptor_size + 8), fw.memory_map[i].start);
        }
        fw.run([&] { tovak::free_pool(map); });
    }
}

TEST_P(FetchMemoryMap, FailuresReturnTheFirmwareStatusAndLeaveNothingAllocated) {
    struct failure_case {
        const char* service;
        unsigned nth;
        uint64_t status;
        size_t fetches;
    };
    const failure_case cases[] = {
        {"AllocatePool", 1, fake::efi::out_of_resources, 0},
        {"AllocatePool", 2, fake::efi::out_of_resources, 1}, // after a too-small first try
        {"GetMemoryMap", 1, fake::efi::device_error, 1},
        {"GetMemoryMap", 2, fake::efi::invalid_parameter, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.service << " call " << c.nth);
        fw.clear_calls();
        fw.memory_map = descriptors(60); // too big for the first request
        fw.fail(c.service, c.nth, c.status);
        uint64_t key = 0, status = 0;
        uint32_t version = 0;
        fw.run([&] {
            uint64_t m = 0x77, size = 0, dsize = 0, k = 0x1234;
            uint32_t v = 0x5678;
            status = tovak::fetch_memory_map(&m, &size, &dsize, &v, &k);
            key = k, version = v;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fw.count("GetMemoryMap"), c.fetches);
        EXPECT_TRUE(fw.live_pool.empty());
        EXPECT_EQ(key, 0x1234u);      // written only on success
        EXPECT_EQ(version, 0x5678u);
    }
}

// Descriptors of 0 bytes divide by zero, ones shorter than a descriptor
// read past it, and one of 4 GiB or more (64-bit firmware) reaches the
// kernel's 32-bit field cut: a success with such a size fails the fetch.
TEST_P(FetchMemoryMap, ASuccessWithADescriptorSizeNoMapCanHaveIsAFailure) {
    struct size_case {
        uint64_t reported;
        bool refused;
    };
    std::vector<size_case> cases = {{0, true},  {1, true},   {24, true},
                                    {32, true}, {39, true},  {40, false}};
    if (GetParam()) {
        cases.push_back({1ull << 32, true});
        cases.push_back({(1ull << 32) + 48, true});
        cases.push_back({0xFFFFFFFFull, false}); // absurd, but it fits
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "descriptor size " << c.reported);
        fw.clear_calls();
        fw.memory_map = descriptors(3); // laid out in 48-byte descriptors
        fw.reported_descriptor_size = c.reported;
        uint64_t map = 0, dsize = 0, key = 0, status = 0;
        uint32_t version = 0;
        fw.run([&] {
            uint64_t m = 0, size = 0, ds = 0, k = 0x1234;
            uint32_t v = 0x5678;
            status = tovak::fetch_memory_map(&m, &size, &ds, &v, &k);
            map = m, dsize = ds, key = k, version = v;
        });
        EXPECT_EQ(fw.count("GetMemoryMap"), 1u) << "the firmware is not asked again";
        if (c.refused) {
            EXPECT_EQ(status, fake::efi::protocol_error);
            EXPECT_TRUE(fw.live_pool.empty()) << "the map buffer is freed";
            EXPECT_EQ(key, 0x1234u); // written only on success
            EXPECT_EQ(version, 0x5678u);
        } else {
            EXPECT_EQ(status, tovak::uefi::EFI_SUCCESS);
            EXPECT_EQ(dsize, c.reported);
            EXPECT_EQ(key, fw.map_key);
            fw.run([&] { tovak::free_pool(map); });
        }
    }
}

STUB_TEST_BOTH_WIDTHS(FetchMemoryMap);

// ------------------------------------------------------------ allocators

struct allocation_case {
    // One row serves both allocators. Rows are filled by position, so a new field belongs at the
    // end with a default, as floor has, or every table has to change.
    const char* what;
    std::vector<memory_descriptor> map;
    uint64_t size;
    uint64_t alignment;
    uint64_t ceiling; // allocate_high only
    // Addresses at which the fake turns down AllocatePages although the map shows them as free.
    std::vector<uint64_t> refused;
    uint64_t status;
    uint64_t address; // on success
    // The exact sequence of (address, page count) requests, including refused ones. An empty list
    // means no address was worth asking for.
    std::vector<pages_request> requests;
    uint64_t floor = 0; // allocate_low only
};

class PageAllocators : public both_widths {
protected:
    void check(const allocation_case& c, bool high) {
        SCOPED_TRACE(testing::Message() << c.what << ", descriptors of " << fw.descriptor_size);
        fw.clear_calls();
        fw.memory_map = c.map;
        fw.page_allocations.clear();
        fw.refuse_pages_at = {c.refused.begin(), c.refused.end()};
        uint64_t address = 0xDEAD;
        uint64_t status = 1;
        fw.run([&] {
            uint64_t a = address;
            status = high ? tovak::allocate_high(c.size, c.alignment,
                                                 &a, c.ceiling)
                          : tovak::allocate_low(c.size, c.alignment, &a,
                                                c.floor);
            address = a;
        });
        EXPECT_EQ(status, c.status);
        if (c.status == tovak::uefi::EFI_SUCCESS) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(fw.page_allocations.count(c.address), 1u);
        }
        EXPECT_EQ(fw.page_requests, c.requests);
        // One map for all scans, and it is given back.
        EXPECT_EQ(fw.count("GetMemoryMap"), c.size == 0 && high ? 0u : 1u);
        EXPECT_TRUE(fw.live_pool.empty());
    }
};

// The relocation's fallback asks for a fit at or above 16 MiB, the lowest
// address the decompressor runs at: memory below the floor is never handed
// out, a range that reaches over it offers its part above it.
TEST_P(PageAllocators, AllocateLowWithAFloorHandsOutNothingBelowIt) {
    const uint64_t ok = tovak::uefi::EFI_SUCCESS, nf = tovak::uefi::EFI_NOT_FOUND;
    const uint64_t floor = 0x1000000;
    // In the first row the start 0x1710000 is rounded up to the 2 MiB boundary 0x1800000. In the
    // third, the range ends at 0x1010000, which leaves 0x10000 bytes above the floor for a size of
    // 0x20000, so no request is made although the whole range would be large enough.
    const allocation_case cases[] = {
        {"a range below the floor is passed over for a later one above it",
         {{conv, 0x200000, 0x400}, {conv, 0x1710000, 0x1000}}, 0x30000, 0x200000, 0, {}, ok,
         0x1800000, {{0x1800000, 0x30}}, floor},
        {"a range over the floor offers the floor itself",
         {{conv, 0x800000, 0x1000}}, 0x30000, 0x200000, 0, {}, ok, 0x1000000,
         {{0x1000000, 0x30}}, floor},
        {"too little of it above the floor",
         {{conv, 0xF00000, 0x110}}, 0x20000, 0x1000, 0, {}, nf, 0, {}, floor},
        {"only memory below the floor", {{conv, 0x100000, 0x100}}, 0x1000, 0, 0, {}, nf, 0, {},
         floor},
        {"without a floor the same map gives the lower fit",
         {{conv, 0x200000, 0x400}, {conv, 0x1710000, 0x1000}}, 0x30000, 0x200000, 0, {}, ok,
         0x200000, {{0x200000, 0x30}}},
    };
    for (uint64_t stride : {40u, 48u}) {
        fw.descriptor_size = stride;
        for (const auto& c : cases) check(c, false);
    }
}

TEST_P(PageAllocators, AllocateLowTakesTheFirstAlignedFitInMapOrder) {
    const uint64_t ok = tovak::uefi::EFI_SUCCESS, nf = tovak::uefi::EFI_NOT_FOUND;
    const allocation_case cases[] = {
        {"a range at 0 offers 4096, never 0", {{conv, 0, 16}}, 4096, 4096, 0, {}, ok, 0x1000,
         {{0x1000, 1}}},
        {"from 4096 the range at 0 must still hold the size", {{conv, 0, 16}}, 16 * 4096, 4096, 0,
         {}, nf, 0, {}},
        {"alignment 0 acts as 4096", {{conv, 0, 16}}, 100, 0, 0, {}, ok, 0x1000, {{0x1000, 1}}},
        {"alignment 1 acts as 4096", {{conv, 0, 16}}, 100, 1, 0, {}, ok, 0x1000, {{0x1000, 1}}},
        {"alignment 8 acts as 4096", {{conv, 0, 16}}, 100, 8, 0, {}, ok, 0x1000, {{0x1000, 1}}},
        {"alignment 4095 acts as 4096", {{conv, 0, 16}}, 100, 4095, 0, {}, ok, 0x1000,
         {{0x1000, 1}}},
        {"alignment 0x200000 is kept", {{conv, 0x101000, 0x400}}, 0x3000, 0x200000, 0, {}, ok,
         0x200000, {{0x200000, 3}}},
        {"the first listed fit wins over a lower one listed later",
         {{conv, 0x800000, 256}, {conv, 0x100000, 256}}, 0x2000, 0, 0, {}, ok, 0x800000,
         {{0x800000, 2}}},
        {"other types and ranges with too few pages are passed over",
         {{fake::efi::loader_data, 0x100000, 256}, {conv, 0x200000, 1}, {conv, 0x900000, 4}},
         0x2000, 4096, 0, {}, ok, 0x900000, {{0x900000, 2}}},
        {"a refused fit moves on to the next descriptor",
         {{conv, 0x800000, 256}, {conv, 0x100000, 256}}, 0x2000, 0, 0, {0x800000}, ok, 0x100000,
         {{0x800000, 2}, {0x100000, 2}}},
        {"every fit refused", {{conv, 0x800000, 256}, {conv, 0x100000, 256}}, 0x2000, 0, 0,
         {0x800000, 0x100000}, nf, 0, {{0x800000, 2}, {0x100000, 2}}},
        {"an empty map", {}, 0x1000, 0, 0, {}, nf, 0, {}},
        {"4097 bytes take 2 pages", {{conv, 0x100000, 16}}, 4097, 0, 0, {}, ok, 0x100000,
         {{0x100000, 2}}},
        {"1 byte takes 1 page", {{conv, 0x100000, 16}}, 1, 0, 0, {}, ok, 0x100000, {{0x100000, 1}}},
        {"a range above 4 GiB", {{conv, 0x100000000ull, 16}}, 0x4000, 0, 0, {}, ok,
         0x100000000ull, {{0x100000000ull, 4}}},
        {"a range that holds exactly the size", {{conv, 0x100000, 3}}, 0x3000, 0, 0, {}, ok,
         0x100000, {{0x100000, 3}}},
        {"a range that holds exactly the size from its aligned start",
         {{conv, 0x1FE000, 5}}, 0x3000, 0x200000, 0, {}, ok, 0x200000, {{0x200000, 3}}},
        {"a range one page short of the size from its aligned start",
         {{conv, 0x1FE000, 4}}, 0x3000, 0x200000, 0, {}, nf, 0, {}},
    };
    for (uint64_t stride : {40u, 48u, 64u}) {
        fw.descriptor_size = stride;
        for (const auto& c : cases) check(c, false);
    }
}

TEST_P(PageAllocators, AllocateHighTakesTheHighestAlignedFitBelowTheCeiling) {
    const uint64_t ok = tovak::uefi::EFI_SUCCESS, nf = tovak::uefi::EFI_NOT_FOUND;
    // The highest range is listed in the middle, so taking simply the first or the last fit gives
    // a wrong address.
    const std::vector<memory_descriptor> three = {
        {conv, 0x100000, 256}, {conv, 0x40000000, 256}, {conv, 0x800000, 256}};
    // A candidate is the end of the range, or the ceiling if lower, minus the size, rounded down
    // to the alignment. 0x40000000 plus 256 pages ends at 0x40100000, which gives 0x400FD000 for
    // 0x3000 bytes. With 2 MiB alignment, 0x2000000 - 0x3000 = 0x1FFD000 falls to 0x1E00000. A
    // refused address becomes the ceiling of the next scan: after 0x400FD000 comes 0x400FA000, in
    // the same range, where allocate_low would have moved on.
    const allocation_case cases[] = {
        {"the highest range, at its top", three, 0x3000, 0x1000, no_ceiling, {}, ok, 0x400FD000,
         {{0x400FD000, 3}}},
        {"a ceiling inside a range cuts it", three, 0x3000, 0x1000, 0x40080000, {}, ok, 0x4007D000,
         {{0x4007D000, 3}}},
        {"a ceiling below the highest range", three, 0x3000, 0, 0x40000000, {}, ok, 0x8FD000,
         {{0x8FD000, 3}}},
        {"a ceiling smaller than the size", three, 0x3000, 0x1000, 0x2000, {}, nf, 0, {}},
        {"a candidate of 0 is skipped", {{conv, 0, 1}}, 4096, 4096, no_ceiling, {}, nf, 0, {}},
        {"alignment 0x200000 rounds down", {{conv, 0x1000000, 0x1000}}, 0x3000, 0x200000,
         no_ceiling, {}, ok, 0x1E00000, {{0x1E00000, 3}}},
        {"alignment below 4096 acts as 4096", {{conv, 0x100000, 16}}, 0x1800, 8, no_ceiling, {},
         ok, 0x10E000, {{0x10E000, 2}}},
        {"a refused best: the next scan stays below the refused address", three, 0x3000, 0x1000,
         no_ceiling, {0x400FD000}, ok, 0x400FA000, {{0x400FD000, 3}, {0x400FA000, 3}}},
        {"refusals fall through to the next range",
         {{conv, 0x100000, 4}, {conv, 0x800000, 3}}, 0x3000, 0x1000, no_ceiling, {0x800000}, ok,
         0x101000, {{0x800000, 3}, {0x101000, 3}}},
        {"a refused best with no further candidate", {{conv, 0x800000, 3}}, 0x3000, 0x1000,
         no_ceiling, {0x800000}, nf, 0, {{0x800000, 3}}},
        {"an empty map", {}, 0x1000, 0x1000, no_ceiling, {}, nf, 0, {}},
        {"other types are passed over", {{fake::efi::loader_data, 0x40000000, 256}, {conv, 0x100000, 16}},
         0x1000, 0, no_ceiling, {}, ok, 0x10F000, {{0x10F000, 1}}},
        {"a range above 4 GiB", {{conv, 0x100000000ull, 16}, {conv, 0x100000, 16}}, 0x1000, 0,
         no_ceiling, {}, ok, 0x10000F000ull, {{0x10000F000ull, 1}}},
    };
    for (uint64_t stride : {40u, 48u, 64u}) {
        fw.descriptor_size = stride;
        for (const auto& c : cases) check(c, true);
    }
}

TEST_P(PageAllocators, AllocateHighRefusesASizeOfZeroWithoutAsking) {
    check({"size 0", {{conv, 0x100000, 16}}, 0, 0x1000, no_ceiling, {},
           tovak::uefi::EFI_INVALID_PARAMETER, 0, {}},
          true);
    // Beyond the counts in check, this rules out calls to any service, including the pool.
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(PageAllocators, AllocatorsReturnTheStatusOfAFailingMapFetch) {
    for (bool broken_size : {false, true})
        for (bool high : {false, true}) {
            SCOPED_TRACE(testing::Message() << (high ? "allocate_high" : "allocate_low") << ", "
                                            << (broken_size ? "descriptors of 0 bytes"
                                                            : "GetMemoryMap fails"));
            fw.clear_calls();
            fw.memory_map = {{conv, 0x100000, 16}};
            if (broken_size)
                fw.reported_descriptor_size = 0;
            else
                fw.fail("GetMemoryMap", 1, fake::efi::device_error);
            uint64_t address = 0xDEAD, status = 0;
            fw.run([&] {
                uint64_t a = address;
                status = high ? tovak::allocate_high(0x1000, 0, &a,
                                                     no_ceiling)
                              : tovak::allocate_low(0x1000, 0, &a);
                address = a;
            });
            EXPECT_EQ(status, broken_size ? fake::efi::protocol_error : fake::efi::device_error);
            EXPECT_EQ(address, 0xDEADu);
            EXPECT_EQ(fw.count("AllocatePages"), 0u);
            EXPECT_TRUE(fw.live_pool.empty());
        }
}

TEST_P(PageAllocators, FreePageRangeGivesBackTheRoundedPageCount) {
    struct free_case {
        uint64_t size;
        uint64_t pages; // 0: no call
    };
    const free_case cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {0x4000, 4}};
    for (const auto& c : cases) {
        fw.clear_calls();
        fw.memory_map = {{conv, 0x100000000ull, 64}};
        fw.page_allocations.clear();
        fw.run([&] {
            uint64_t address = 0;
            if (c.pages != 0)
                ASSERT_EQ(tovak::allocate_low(c.size, 0, &address),
                          tovak::uefi::EFI_SUCCESS);
            else
                address = 0x100000000ull;
            fw.clear_calls();
            tovak::free_page_range(c.size, address);
        });
        EXPECT_EQ(fw.count("FreePages"), c.pages ? 1u : 0u) << c.size;
        EXPECT_EQ(fw.calls.size(), fw.count("FreePages")) << c.size;
        EXPECT_TRUE(fw.page_allocations.empty()) << c.size; // the fake matched the free
    }
}

STUB_TEST_BOTH_WIDTHS(PageAllocators);

} // namespace
