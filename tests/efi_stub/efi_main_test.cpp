// efi_main on fake firmware of both widths: the relocation (where the image
// goes, what is copied, both header fields afterwards), the hand-off
// descriptor table as the processor loads it, and every way the sequence
// ends early with its console lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "efi_stub.h"
#include "image_path_fixture.h"

namespace {

using stub_test::console_lines;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t init_area = 0x20F00; // not a whole number of pages
constexpr uint32_t file_bytes = 0xAD50;  // the image's file: the part a copy carries
constexpr uint32_t alignment = 0x200000;
constexpr uint64_t image_area = 4 * MiB; // the loader's memory, from the region's start
constexpr uint8_t free_fill = 0x5A;     // what free memory of the region holds

class EfiMainFixture {
public:
    explicit EfiMainFixture(bool is_64bit) : fw(is_64bit) {
        stub_test::reset_stub_variables();
        base = low.base;
        const std::vector<uint8_t> image = stub_test::pattern_bytes(image_area, 7);
        std::memcpy(low.at(base), image.data(), image.size());

        // The descriptor table's page comes from the first descriptor.
        fw.add_backed_conventional(0x10000);
        preferred = base + 4 * MiB;
        fw.memory_map.push_back({fake::efi::conventional_memory, preferred, 512});
        // Listed before a lower fit: the fallback takes this one, aligned up.
        fw.memory_map.push_back(
            {fake::efi::conventional_memory, base + 8 * MiB + 0x3000, (4 * MiB - 0x3000) / 4096});
        first_fit = base + 10 * MiB;
        fw.memory_map.push_back({fake::efi::conventional_memory, base + 6 * MiB, 512});
        later_fit = base + 6 * MiB;

        params = reinterpret_cast<tovak::boot_params*>(fw.alloc(sizeof(tovak::boot_params)));
        tovak::boot_header& h = params->boot_header;
        place_image(base + 0x1000);
        h.preferred_address = preferred;
        h.init_area_size = init_area;
        h.load_alignment = alignment;
    }
    ~EfiMainFixture() { stub_test::reset_stub_variables(); }

    // The image runs at `start`; the loader's record says so too.
    void place_image(uint64_t start) {
        machine.m.image_start = start;
        machine.m.image_file_bytes = file_bytes;
        params->boot_header.entry32_address = uint32_t(start);
    }

    tovak::boot_params* run() {
        tovak::boot_params* result = nullptr;
        fw.run([&] { result = efi_main(&record, params); });
        return result;
    }

    // The 10-byte pool record holding `limit` and `table`, if it is live.
    bool register_image_in_pool(uint16_t limit, uint64_t table) const {
        // The register image is a 2-byte limit followed by an 8-byte base, 10 bytes on either
        // firmware width. The base sits at offset 2, which is not aligned for a 64-bit load, hence
        // the memcpy.
        for (const auto& [address, size] : fw.live_pool) {
            if (size != 10) continue;
            const auto* p = reinterpret_cast<const uint8_t*>(address);
            uint16_t l;
            uint64_t b;
            std::memcpy(&l, p, 2);
            std::memcpy(&b, p + 2, 8);
            if (l == limit && b == table) return true;
        }
        return false;
    }

    size_t one_page_allocations() const {
        size_t n = 0;
        // The comparison adds 1 or 0. A relocated image takes 33 pages, so it is not counted and
        // the descriptor table's page is.
        for (const auto& [start, pages] : fw.page_allocations) n += pages == 1;
        return n;
    }

    fake::scope machine;
    fake::uefi_firmware fw;
    tovak::firmware_interface record = fw.interface_record();
    stub_test::low_memory low{16 * MiB, 2 * MiB, free_fill};
    uint64_t base = 0, preferred = 0, first_fit = 0, later_fit = 0;
    tovak::boot_params* params = nullptr;
};

// ------------------------------------------------------------ successful runs

enum class placement { already_preferred, preferred_free, preferred_taken };

struct hand_off_case {
    const char* name;
    placement where;
};

const hand_off_case hand_off_cases[] = {
    {"AtThePreferredAddressNothingMoves", placement::already_preferred},
    {"ToThePreferredAddress", placement::preferred_free},
    {"PreferredTakenFirstAlignedFitInMapOrder", placement::preferred_taken},
};

void PrintTo(const hand_off_case& c, std::ostream* os) { *os << c.name; }

class EfiMainHandOff : public ::testing::TestWithParam<std::tuple<bool, hand_off_case>> {};

TEST_P(EfiMainHandOff, PlacesTheImageAndLoadsTheHandOffTable) {
    const auto& [is_64bit, c] = GetParam();
    EfiMainFixture f(is_64bit);
    tovak::boot_header& h = f.params->boot_header;

    if (c.where == placement::already_preferred) f.place_image(f.preferred);
    if (c.where == placement::preferred_taken) f.fw.refuse_pages_at.insert(f.preferred);
    const uint64_t old_start = f.machine.m.image_start;
    const uint64_t expected_start = c.where == placement::preferred_taken ? f.first_fit : f.preferred;
    // A copy that runs on past the file would bring image bytes where free
    // memory must stay.
    if (c.where != placement::already_preferred) {
        ASSERT_NE(*f.low.at(old_start + file_bytes), free_fill);
    }

    ASSERT_EQ(f.run(), f.params);
    EXPECT_EQ(f.fw.console_text(), "");

    if (c.where == placement::already_preferred) {
        EXPECT_EQ(h.entry32_address, f.preferred);
        EXPECT_EQ(h.preferred_address, f.preferred);
        EXPECT_EQ(f.fw.page_allocations.size(), 1u) << "only the descriptor table is claimed";
        EXPECT_EQ(*f.low.at(f.preferred), free_fill);
    } else {
        EXPECT_EQ(h.preferred_address, old_start);
        EXPECT_EQ(h.entry32_address, expected_start);
        ASSERT_EQ(f.fw.page_allocations.count(expected_start), 1u);
        EXPECT_EQ(f.fw.page_allocations.at(expected_start), tovak::page_count(init_area));
        EXPECT_EQ(std::memcmp(f.low.at(expected_start), f.low.at(old_start), file_bytes), 0);
        EXPECT_EQ(*f.low.at(expected_start + file_bytes), free_fill)
            << "the copy carries the image's file, " << file_bytes << " bytes";
        if (c.where == placement::preferred_taken) {
            EXPECT_EQ(*f.low.at(f.later_fit), free_fill);
        }
    }

    // The descriptor table as the processor loaded it.
    ASSERT_EQ(f.machine.m.gdt64_loads.size(), 1u);
    const auto& load = f.machine.m.gdt64_loads[0];
    EXPECT_EQ(load.image.limit, 0x800);
    EXPECT_TRUE(load.interrupts_were_off);
    EXPECT_EQ(f.machine.m.eflags & 0x200, 0u);
    std::vector<uint8_t> expected_table(2048, 0);
    const uint64_t descriptors[3] = {0x00CF9A000000FFFFull, 0x00CF92000000FFFFull,
                                     0x0080890000000000ull};
    std::memcpy(&expected_table[0x10], descriptors, sizeof descriptors);
    EXPECT_EQ(load.table, expected_table);
    EXPECT_EQ(load.image.base % 4096, 0u);
    ASSERT_EQ(f.fw.page_allocations.count(load.image.base), 1u);
    EXPECT_EQ(f.fw.page_allocations.at(load.image.base), 1u);
    EXPECT_TRUE(f.register_image_in_pool(0x800, load.image.base));

    // The device searches of the graphics probe and the option-ROM
    // collection come before the table is claimed.
    size_t last_search = 0, register_image_request = 0;
    for (size_t i = 0; i < f.fw.calls.size(); ++i) {
        const auto& call = f.fw.calls[i];
        if (call.service == "LocateHandle") last_search = i + 1;
        if (call.service == "AllocatePool" && call.arg[1] == 10 && register_image_request == 0)
            register_image_request = i + 1;
    }
    EXPECT_NE(last_search, 0u);
    EXPECT_GT(register_image_request, last_search);

    EXPECT_TRUE(f.fw.boot_services_exited);
    EXPECT_EQ(f.fw.calls.back().service, "ExitBootServices");
    EXPECT_EQ(f.params->e801_memory_kib, 32768u);
}

// Each case runs at both widths and GoogleTest needs unique test names, hence the suffix.
std::string hand_off_name(const ::testing::TestParamInfo<std::tuple<bool, hand_off_case>>& info) {
    return std::string(std::get<1>(info.param).name) +
           (std::get<0>(info.param) ? "_firmware64" : "_firmware32");
}

INSTANTIATE_TEST_SUITE_P(cases, EfiMainHandOff,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(hand_off_cases)),
                         hand_off_name);

// ---------------------------------------------------------------- failures

struct failure_case {
    const char* name;
    std::function<void(EfiMainFixture&)> arrange;
    std::string messages;
    bool relocated; // the image was copied before the failing step
    // Runs after the checks that all cases share, for what this case alone leaves behind.
    std::function<void(EfiMainFixture&)> verify;
};

void refuse_every_fit(EfiMainFixture& f) {
    // Each of the three ranges has one aligned start with enough room, and the 64 KiB range that
    // serves the descriptor table is too small for the image. Refusing these three addresses
    // therefore leaves no fit.
    f.fw.refuse_pages_at.insert({f.preferred, f.first_fit, f.later_fit});
}

const failure_case failure_cases[] = {
    {"PoolForTheRegisterImageRefused",
     [](EfiMainFixture& f) { f.fw.fail("AllocatePool", 1, fake::efi::out_of_resources); },
     "Failed to alloc mem for gdt structure\nefi_main() failed!\n", false,
     [](EfiMainFixture& f) {
         // A single request shows that the sequence stops at the refusal and does not go on to the
         // table's page.
         ASSERT_EQ(f.fw.count("AllocatePool"), 1u);
         EXPECT_EQ(f.fw.calls_to("AllocatePool")[0].arg[1], 10u);
         EXPECT_TRUE(f.fw.page_allocations.empty());
     }},
    {"PagesForTheTableRefused",
     [](EfiMainFixture& f) { f.fw.fail("AllocatePages", 0, fake::efi::out_of_resources); },
     "Failed to alloc mem for gdt\nefi_main() failed!\n", false,
     [](EfiMainFixture& f) {
         // The register image stays allocated; efi_main frees nothing.
         bool found = false;
         for (const auto& [address, size] : f.fw.live_pool) found |= size == 10;
         EXPECT_TRUE(found);
     }},
    {"RelocationArgumentsRefused",
     [](EfiMainFixture& f) { f.params->boot_header.init_area_size = 0; },
     "efi_relocate_kernel() failed!\nefi_main() failed!\n", false,
     [](EfiMainFixture& f) { EXPECT_EQ(f.fw.page_allocations.size(), 1u); }},
    {"PreferredTakenAndNoLowFit", refuse_every_fit,
     "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n"
     "efi_relocate_kernel() failed!\nefi_main() failed!\n",
     false, [](EfiMainFixture& f) { EXPECT_EQ(*f.low.at(f.first_fit), free_fill); }},
    // A map fetch that reports descriptors of 0 bytes fails, and each
    // allocation or exit that fetched it ends with its own lines.
    {"MapOfZeroByteDescriptorsForTheTable",
     [](EfiMainFixture& f) { f.fw.reported_descriptor_size = 0; },
     "Failed to alloc mem for gdt\nefi_main() failed!\n", false,
     [](EfiMainFixture& f) { EXPECT_TRUE(f.fw.page_allocations.empty()); }},
    {"MapOfZeroByteDescriptorsForTheRelocationFallback",
     [](EfiMainFixture& f) {
         f.fw.refuse_pages_at.insert(f.preferred);
         // From the map fetch after the table's page on.
         f.fw.before_get_memory_map = [&f] {
             if (!f.fw.page_allocations.empty()) f.fw.reported_descriptor_size = 0;
         };
     },
     "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n"
     "efi_relocate_kernel() failed!\nefi_main() failed!\n",
     false, [](EfiMainFixture& f) { EXPECT_EQ(f.fw.page_allocations.size(), 1u); }},
    {"MapOfZeroByteDescriptorsAtExit",
     [](EfiMainFixture& f) {
         // From the first map fetch after the relocation on.
         f.fw.before_get_memory_map = [&f] {
             if (f.fw.page_allocations.size() == 2) f.fw.reported_descriptor_size = 0;
         };
     },
     "exit_boot() failed!\nefi_main() failed!\n", true,
     [](EfiMainFixture& f) {
         EXPECT_EQ(f.fw.count("ExitBootServices"), 0u);
         EXPECT_EQ(f.fw.page_allocations.count(f.preferred), 1u);
     }},
    {"ExitBootServicesRefusedTwice",
     [](EfiMainFixture& f) { f.fw.fail("ExitBootServices", 0, fake::efi::invalid_parameter); },
     "exit_boot() failed!\nefi_main() failed!\n", true,
     [](EfiMainFixture& f) {
         EXPECT_EQ(f.fw.count("ExitBootServices"), 2u);
         // The table and the relocated image stay allocated.
         ASSERT_EQ(f.fw.page_allocations.count(f.preferred), 1u);
         EXPECT_EQ(f.fw.page_allocations.at(f.preferred), tovak::page_count(init_area));
         EXPECT_EQ(f.one_page_allocations(), 1u);
         EXPECT_EQ(std::memcmp(f.low.at(f.preferred), f.low.at(f.base + 0x1000), file_bytes), 0);
     }},
};

// The fallback's first fit in map order may lie above 4 GiB, where the
// 32-bit entry32_address cannot name it (64-bit firmware only).
const failure_case failure_cases_64[] = {
    {"RelocationTargetAboveFourGiB",
     [](EfiMainFixture& f) {
         f.fw.refuse_pages_at.insert(f.preferred);
         f.fw.add_backed_conventional(8 * MiB);
         // add_backed_conventional appends its descriptor, but the fallback takes the first fit in
         // map order. Moving the entry to second place puts it ahead of the fit at 10 MiB. It has
         // to be a copy, since pop_back destroys the element.
         const auto high = f.fw.memory_map.back();
         f.fw.memory_map.pop_back();
         f.fw.memory_map.insert(f.fw.memory_map.begin() + 1, high);
     },
     "efi_relocate_kernel() failed!\nefi_main() failed!\n", false,
     [](EfiMainFixture& f) { EXPECT_EQ(*f.low.at(f.first_fit), free_fill); }},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class EfiMainFailure : public ::testing::TestWithParam<std::tuple<bool, failure_case>> {};

TEST_P(EfiMainFailure, PrintsItsLinesAndReturnsNull) {
    const auto& [is_64bit, c] = GetParam();
    EfiMainFixture f(is_64bit);
    c.arrange(f);
    // Both fields are saved after arrange(), which may change them itself.
    const uint64_t entry_before = f.params->boot_header.entry32_address;
    const uint64_t preferred_before = f.params->boot_header.preferred_address;

    EXPECT_EQ(f.run(), nullptr);
    EXPECT_EQ(f.fw.console_text(), console_lines(c.messages));
    // Even a refused ExitBootServices comes before the load of the table, so none of these cases
    // may reach the load or turn interrupts off.
    EXPECT_TRUE(f.machine.m.gdt64_loads.empty());
    EXPECT_NE(f.machine.m.eflags & 0x200, 0u) << "interrupts stay as the firmware left them";
    EXPECT_FALSE(f.fw.boot_services_exited);
    if (c.relocated) {
        // A later failure does not undo the move: the fields go on naming the new start and the
        // old one.
        EXPECT_EQ(f.params->boot_header.entry32_address, f.preferred);
        EXPECT_EQ(f.params->boot_header.preferred_address, entry_before);
    } else {
        EXPECT_EQ(f.params->boot_header.entry32_address, entry_before);
        EXPECT_EQ(f.params->boot_header.preferred_address, preferred_before);
    }
    c.verify(f);
}

std::string failure_name(const ::testing::TestParamInfo<std::tuple<bool, failure_case>>& info) {
    return std::string(std::get<1>(info.param).name) +
           (std::get<0>(info.param) ? "_firmware64" : "_firmware32");
}

INSTANTIATE_TEST_SUITE_P(cases, EfiMainFailure,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(failure_cases)),
                         failure_name);
// A second instantiation of the same suite needs its own prefix, or the two would clash.
INSTANTIATE_TEST_SUITE_P(cases64, EfiMainFailure,
                         ::testing::Combine(::testing::Values(true),
                                            ::testing::ValuesIn(failure_cases_64)),
                         failure_name);

// A wrong signature ends the sequence before any service is used.
class EfiMainSignature : public ::testing::TestWithParam<bool> {};

TEST_P(EfiMainSignature, AWrongSystemTableSignatureReturnsNullSilently) {
    EfiMainFixture f(GetParam());
    *reinterpret_cast<uint8_t*>(f.fw.system_table + 5) ^= 0x01;
    std::vector<uint8_t> before(sizeof(tovak::boot_params));
    // The whole record is saved, because the last check wants every byte unchanged and not just
    // the two address fields.
    std::memcpy(before.data(), f.params, before.size());

    EXPECT_EQ(f.run(), nullptr);
    // GoogleTest evaluates the streamed part only when the expectation fails. The list is not
    // empty then, so front() has an element to return.
    EXPECT_TRUE(f.fw.calls.empty()) << f.fw.calls.front().service;
    EXPECT_EQ(f.fw.console_text(), "");
    EXPECT_TRUE(f.fw.page_allocations.empty());
    EXPECT_TRUE(f.fw.live_pool.empty());
    EXPECT_TRUE(f.machine.m.gdt64_loads.empty());
    EXPECT_EQ(std::memcmp(before.data(), f.params, before.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(widths, EfiMainSignature, ::testing::Bool(), stub_test::width_name);

} // namespace

namespace {

// The argument checks come before any call and print nothing.
struct relocate_arguments_case {
    const char* name;
    uint64_t image_size;
    bool with_address;
    uint64_t allocation_size;
};

// The last row is too long by one byte, 0x10001 against 0x10000. Equal sizes are accepted, as the
// hand-over runs show, where the copy and the allocation are both init_area bytes.
const relocate_arguments_case relocate_arguments_cases[] = {
    {"NothingToCopy", 0, true, 0x10000},
    {"NoAddressVariable", 0x1000, false, 0x10000},
    {"NothingToAllocate", 0x1000, true, 0},
    {"CopyLongerThanTheAllocation", 0x10001, true, 0x10000},
};

void PrintTo(const relocate_arguments_case& c, std::ostream* os) { *os << c.name; }

class EfiRelocateKernelArguments
    : public ::testing::TestWithParam<std::tuple<bool, relocate_arguments_case>> {};

TEST_P(EfiRelocateKernelArguments, AreRefusedWithoutACallOrAMessage) {
    const auto& [is_64bit, c] = GetParam();
    EfiMainFixture f(is_64bit);
    ASSERT_TRUE(tovak::fill_firmware_interface(&f.record));
    uint64_t address = f.base + 0x1000;
    uint64_t status = 0;
    f.fw.run([&] {
        status = tovak::efi_relocate_kernel(c.with_address ? &address : nullptr,
                                            c.image_size, c.allocation_size, f.preferred,
                                            alignment);
    });
    EXPECT_EQ(status, tovak::uefi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, f.base + 0x1000);
    EXPECT_TRUE(f.fw.calls.empty());
    EXPECT_EQ(f.fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, EfiRelocateKernelArguments,
    ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(relocate_arguments_cases)),
    [](const ::testing::TestParamInfo<std::tuple<bool, relocate_arguments_case>>& info) {
        return std::string(std::get<1>(info.param).name) +
               (std::get<0>(info.param) ? "_firmware64" : "_firmware32");
    });

} // namespace

namespace {

// The image path as the PE entry runs it: create_boot_params, then
// entry32_address = the image's run-time start (ImageBase + 0x3800), then
// efi_main. The copy carries the image's file and nothing after it, though
// the loaded image (and init_area_size bytes from the start) runs on.
TEST(EfiMainImagePath, TheCopyCarriesTheImagesFile) {
    fake::scope machine;
    fake::uefi_firmware fw(true);
    tovak::firmware_interface record = fw.interface_record();
    fake::uefi_files disk(fw);
    stub_test::reset_stub_variables();
    stub_test::low_memory low(16 * MiB, 2 * MiB, free_fill);

    constexpr uint32_t image_bytes = 0x40000; // SizeOfImage = init_area_size
    const uint64_t image_base = low.base, preferred = low.base + 4 * MiB;
    const std::vector<uint8_t> file = stub_test::pattern_bytes(2 * image_bytes, 21);
    std::memcpy(low.at(image_base), file.data(), file.size()); // what lies beyond differs too
    auto put = [&](uint64_t offset, uint64_t value, size_t width) {
        std::memcpy(low.at(image_base + offset), &value, width);
    };
    put(0x22C, 0x7FFFFFFF, 4); // initrd_address_limit
    put(0x230, alignment, 4);  // load_alignment
    put(0x258, preferred, 8);  // preferred_address
    put(0x260, image_bytes, 4); // init_area_size
    disk.set_image(image_base, image_bytes);
    disk.set_load_options(u"quiet");
    fw.memory_map.push_back({fake::efi::conventional_memory, low.base + 8 * MiB, 1024});
    fw.memory_map.push_back({fake::efi::conventional_memory, preferred, 512});
    const std::vector<uint8_t> loaded(low.at(image_base), low.at(image_base) + image_bytes);
    machine.m.image_start = image_base + 0x3800;
    machine.m.image_file_bytes = file_bytes;

    tovak::boot_params* params = create_boot_params(&record);
    ASSERT_NE(params, nullptr);
    params->boot_header.entry32_address = uint32_t(image_base + 0x3800);
    ASSERT_EQ(efi_main(&record, params), params);

    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(params->boot_header.entry32_address, preferred);
    EXPECT_EQ(params->boot_header.preferred_address, image_base + 0x3800);
    EXPECT_EQ(std::memcmp(low.at(preferred), loaded.data() + 0x3800, file_bytes), 0);
    EXPECT_EQ(*low.at(preferred + file_bytes), free_fill);
    EXPECT_EQ(*low.at(preferred + image_bytes - 0x3800 - 1), free_fill);
    stub_test::reset_stub_variables();
}

// A 64-bit loader may run the image above 4 GiB, where entry32_address
// holds only the low half of its start: the copy comes from where the
// image runs, into memory below 4 GiB, and preferred_address keeps the
// whole old start. The record's entry32_address names, cut to 32 bits, a
// place that holds other bytes (here the loader's word, pointing into the
// low region).
TEST(EfiMainAboveFourGiB, CopiesFromWhereTheImageRuns) {
    EfiMainFixture f(true);
    const uint64_t high = f.fw.alloc(file_bytes + 0x1000, 0x1000) + 0x1000;
    ASSERT_GE(high, 1ull << 32);
    const std::vector<uint8_t> image = stub_test::pattern_bytes(file_bytes, 99);
    std::memcpy(reinterpret_cast<void*>(high), image.data(), image.size());
    f.machine.m.image_start = high;
    f.params->boot_header.entry32_address = uint32_t(f.base + 0x1000);

    ASSERT_EQ(f.run(), f.params);
    EXPECT_EQ(f.fw.console_text(), "");
    const tovak::boot_header& h = f.params->boot_header;
    EXPECT_EQ(h.entry32_address, f.preferred);
    EXPECT_EQ(h.preferred_address, high);
    EXPECT_EQ(std::memcmp(f.low.at(f.preferred), image.data(), image.size()), 0);
}

// A loader whose record names the image's place wrongly: what runs on is
// the image where it runs.
TEST(EfiMainAtThePreferredAddress, EntryAddressFollowsWhereTheImageRuns) {
    EfiMainFixture f(false);
    f.place_image(f.preferred);
    f.params->boot_header.entry32_address = uint32_t(f.base + 0x1000);
    ASSERT_EQ(f.run(), f.params);
    EXPECT_EQ(f.params->boot_header.entry32_address, f.preferred);
    EXPECT_EQ(f.params->boot_header.preferred_address, f.preferred);
    EXPECT_EQ(f.fw.page_allocations.size(), 1u) << "only the descriptor table is claimed";
}

} // namespace
