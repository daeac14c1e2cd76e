/*
 * Checks what probe_graphics writes into the 64-byte screen_info for various graphics devices and
 * firmware failures. The probe first looks for graphics output (GOP) devices and turns to UGA
 * devices when that search fails or no device answers. Each test builds its own devices on the
 * fake firmware, calls the fixture's probe(), and checks the recorded fields together with which
 * handles and modes were asked for. The fixture also checks after each probe that handle lists
 * were freed and nothing was printed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_uefi.h"
#include "fake_uefi_devices.h"
#include "stub_fixture.h"

namespace {

using stub_test::both_widths;

class GraphicsProbe : public both_widths {
protected:
    tovak::screen_info screen;

    // Fills the record with 0xA5 before the call, so a zero found afterwards was written by the
    // probe. That gives the all_zero checks their force.
    void probe() {
        std::memset(&screen, 0xA5, sizeof screen); // the probe clears what was there
        tovak::screen_info* s = &screen;
        fw.run([&] { tovak::probe_graphics(s); });
        EXPECT_TRUE(fw.live_pool.empty()) << "handle lists are given back";
        EXPECT_EQ(fw.console_writes.size(), 0u) << "the probe prints nothing";
    }
    // Looks at raw bytes rather than named fields, so bytes without a field check of their own are
    // covered as well.
    bool all_zero() const {
        const auto* b = reinterpret_cast<const uint8_t*>(&screen);
        for (size_t i = 0; i < sizeof screen; ++i)
            if (b[i] != 0) return false;
        return true;
    }
    // Handle searches begun: size probes (no buffer) for the protocol.
    size_t searches_for(const fake::efi::guid_value& protocol) const {
        // A search that finds handles calls LocateHandle twice, first for the size and then with a
        // buffer. Counting just the calls whose buffer argument is 0 gives one per search.
        size_t n = 0;
        for (const auto& r : fw.calls_to("LocateHandle"))
            if (r.protocol == protocol && r.arg[4] == 0) ++n;
        return n;
    }
    size_t opens_of(uint64_t handle) const {
        size_t n = 0;
        for (const auto& r : fw.calls_to("HandleProtocol"))
            if (r.arg[0] == handle) ++n;
        return n;
    }
    // The text-screen bytes and the unused ones stay zero.
    void expect_text_fields_zero() const {
        const auto* b = reinterpret_cast<const uint8_t*>(&screen);
        // The offsets left out, 0x0F, 0x12 to 0x1F, 0x24 to 0x2D, 0x32 to 0x33 and 0x36 to 0x39,
        // are those where a recorded mode may leave a nonzero value; the callers check them by
        // field name.
        for (size_t i : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                         0x0C, 0x0D, 0x0E, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x2E, 0x2F, 0x30,
                         0x31, 0x34, 0x35, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F})
            EXPECT_EQ(b[i], 0) << "byte " << i;
    }
};

TEST_P(GraphicsProbe, NeitherProtocolLeavesAll64BytesZero) {
    probe();
    EXPECT_TRUE(all_zero());
    EXPECT_EQ(searches_for(fake::efi::graphics_output_protocol), 1u);
    EXPECT_EQ(searches_for(fake::efi::uga_draw_protocol), 1u);
    // When the size probe finds no handles, the search ends before a list is allocated.
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
}

TEST_P(GraphicsProbe, RecordsTheFirstConsoleDeviceElseTheFirstThatAnswers) {
    struct device_spec {
        bool console;
        uint64_t query_status;
    };
    struct choice_case {
        const char* what;
        std::vector<device_spec> gops;
        int chosen;                  // index, -1: none (UGA step)
        std::vector<bool> queried;   // QueryMode reached per device
        std::vector<bool> opened;    // any HandleProtocol on the device's handle
    };
    const uint64_t ok = fake::efi::success, bad = fake::efi::device_error;
    // The first device that answers QueryMode is kept until a console device also answers; that
    // one replaces it and ends the search. Being a console device does not help one whose
    // QueryMode fails: in the fifth row it is passed over for the plain device after it. In the
    // fourth row all three are queried, since the only console device fails and nothing ends the
    // search early.
    const choice_case cases[] = {
        {"two devices, neither a console device", {{false, ok}, {false, ok}}, 0, {true, true},
         {true, true}},
        {"two devices, only the second a console device", {{false, ok}, {true, ok}}, 1,
         {true, true}, {true, true}},
        {"the first a console device: later handles are not opened", {{true, ok}, {false, ok}, {true, ok}},
         0, {true, false, false}, {true, false, false}},
        {"a failing QueryMode before a usable device", {{false, bad}, {false, ok}}, 1, {true, true},
         {true, true}},
        {"a usable device before failing ones", {{false, ok}, {false, bad}, {true, bad}}, 0,
         {true, true, true}, {true, true, true}},
        {"a console device whose QueryMode fails", {{true, bad}, {false, ok}}, 1, {true, true},
         {true, true}},
        {"a later console device replaces the first", {{false, ok}, {false, ok}, {true, ok}, {false, ok}},
         2, {true, true, true, false}, {true, true, true, false}},
        {"no device answers QueryMode", {{false, bad}, {true, bad}}, -1, {true, true}, {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fake::devices set{fw};
        // These pointers are read after the probe, so the test relies on add_gop leaving earlier
        // devices where they are when more are added.
        std::vector<fake::gop_device*> gops;
        for (size_t i = 0; i < c.gops.size(); ++i) {
            fake::gop_mode_info info;
            // Each device gets its own geometry, so the record tells which one was chosen. Device
            // 2 has 672 x 496 pixels, a frame buffer at 0x82000000 and, at 4 bytes per pixel, a
            // line length of 2688.
            info.width = 640 + 16 * uint32_t(i);
            info.height = 480 + 8 * uint32_t(i);
            info.pixels_per_scan_line = info.width;
            auto& g = set.add_gop(info, 0x80000000ull + 0x1000000 * i, c.gops[i].console, uint32_t(i));
            g.query_mode_status = c.gops[i].query_status;
            gops.push_back(&g);
        }
        probe();
        for (size_t i = 0; i < gops.size(); ++i) {
            EXPECT_EQ(gops[i]->query_mode_calls, c.queried[i] ? 1u : 0u) << "device " << i;
            // A handle may be opened for more than one protocol, so the check is only whether it
            // was opened at all. A handle after the winning console device must not be touched.
            EXPECT_EQ(opens_of(gops[i]->handle) != 0, c.opened[i]) << "device " << i;
        }
        if (c.chosen < 0) {
            EXPECT_TRUE(all_zero());
            EXPECT_EQ(searches_for(fake::efi::uga_draw_protocol), 1u);
            continue;
        }
        // Once a graphics output device is recorded, the UGA search must not even begin.
        EXPECT_EQ(searches_for(fake::efi::uga_draw_protocol), 0u);
        EXPECT_EQ(screen.display_kind, 0x70);
        EXPECT_EQ(screen.fb_width, 640 + 16 * c.chosen);
        EXPECT_EQ(screen.fb_height, 480 + 8 * c.chosen);
        EXPECT_EQ(screen.fb_base, 0x80000000u + 0x1000000u * unsigned(c.chosen));
        EXPECT_EQ(screen.fb_line_length, (640 + 16 * c.chosen) * 4);
    }
}

TEST_P(GraphicsProbe, PixelFormatsGiveDepthLineLengthAndColourFields) {
    struct layout_case {
        const char* what;
        // Filled by position: width, height, pixel format, the red, green, blue and reserved
        // masks, and the pixels per scan line.
        fake::gop_mode_info info;
        uint64_t frame_buffer;
        uint16_t width, height, depth, line_length;
        uint32_t base, size;
        // For format 2 the pairs come from the masks. 0xF800 has its lowest set bit at 11 and five
        // bits in a row, giving 5 and 11. Only the lowest run of set bits counts, so 0x00FF00FF
        // gives 8 and 0. A zero mask gives 0 and 0.
        uint8_t colour[8]; // red bits, shift, green bits, shift, blue bits, shift, reserved bits, shift
    };
    const layout_case cases[] = {
        {"format 0 at 1024x768", {1024, 768, 0, 0, 0, 0, 0, 1024}, 0x80000000, 1024, 768, 32, 4096,
         0x80000000, 3145728, {8, 0, 8, 8, 8, 16, 8, 24}},
        {"format 1 with a longer scan line", {800, 600, 1, 0, 0, 0, 0, 832}, 0xC0000000, 800, 600, 32,
         3328, 0xC0000000, 600 * 3328, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"bit mask 5:6:5", {1280, 1024, 2, 0xF800, 0x07E0, 0x001F, 0, 1280}, 0x90000000, 1280, 1024,
         16, 2560, 0x90000000, 1024 * 2560, {5, 11, 6, 5, 5, 0, 0, 0}},
        {"bit masks 0x00FF00FF and 0xFFFFFFFF",
         {640, 480, 2, 0x00FF00FF, 0xFFFFFFFF, 0x0000FF00, 0xFF000000, 640}, 0x90000000, 640, 480,
         56, 56 * 640 / 8, 0x90000000, 480 * (56 * 640 / 8), {8, 0, 32, 0, 8, 8, 8, 24}},
        {"bit masks with a zero mask", {640, 480, 2, 0x3FF00000, 0x000FFC00, 0x000003FF, 0, 700},
         0x90000000, 640, 480, 30, 30 * 700 / 8, 0x90000000, 480 * (30 * 700 / 8),
         {10, 20, 10, 10, 10, 0, 0, 0}},
        {"blit only at 800x600", {800, 600, 3, 0xFF, 0xFF00, 0xFF0000, 0, 800}, 0xA0000000, 800, 600,
         4, 400, 0xA0000000, 240000, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"an unknown format", {1024, 768, 9, 0, 0, 0, 0, 1024}, 0xA0000000, 1024, 768, 4, 512,
         0xA0000000, 768 * 512, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a frame buffer above 4 GiB", {1024, 768, 1, 0, 0, 0, 0, 1024}, 0x123456000ull, 1024, 768,
         32, 4096, 0x23456000, 3145728, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"a width above 65535 keeps its low 16 bits", {70000, 10, 3, 0, 0, 0, 0, 70000}, 0xA0000000,
         70000 & 0xFFFF, 10, 4, (70000 & 0xFFFF) >> 1, 0xA0000000, 10 * ((70000 & 0xFFFF) >> 1),
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a line length above 65535 keeps its low 16 bits", {20000, 4, 1, 0, 0, 0, 0, 20000},
         0xA0000000, 20000, 4, 32, uint16_t(80000), 0xA0000000, 4 * uint16_t(80000),
         {8, 16, 8, 8, 8, 0, 8, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fake::devices set{fw};
        set.add_gop(c.info, c.frame_buffer, false, 2);
        probe();
        EXPECT_EQ(screen.display_kind, 0x70);
        EXPECT_EQ(screen.fb_width, c.width);
        EXPECT_EQ(screen.fb_height, c.height);
        // With bit masks the depth is the sum of the four bit counts, even for overlapping masks:
        // 8 + 32 + 8 + 8 = 56. Format 3 and unknown formats get a depth of 4 and no colour fields.
        EXPECT_EQ(screen.fb_depth, c.depth);
        // The line length comes from the scan line where the format describes pixels, so 832
        // pixels of 4 bytes give 3328 for a width of 800. For depth 4 it is half the recorded
        // width: 70000 is stored as 4464, which gives 2232.
        EXPECT_EQ(screen.fb_line_length, c.line_length);
        // The field holds the low 32 bits of the address: 0x123456000 is recorded as 0x23456000.
        EXPECT_EQ(screen.fb_base, c.base);
        // The size is the height times the line length as stored, after the cut to 16 bits. 20000
        // pixels take 80000 bytes, kept as 14464, so four lines give 57856.
        EXPECT_EQ(screen.fb_size, c.size);
        EXPECT_EQ(screen.fb_pages, 1);
        EXPECT_EQ(screen.fb_capabilities, 1u);
        const uint8_t colour[8] = {screen.red_bits,  screen.red_shift,  screen.green_bits,
                                   screen.green_shift, screen.blue_bits, screen.blue_shift,
                                   screen.reserved_bits, screen.reserved_shift};
        EXPECT_EQ(std::vector<uint8_t>(colour, colour + 8), std::vector<uint8_t>(c.colour, c.colour + 8));
        expect_text_fields_zero();
    }
}

TEST_P(GraphicsProbe, GraphicsOutputSearchFailuresDecideWhetherUgaIsTried) {
    struct search_case {
        const char* what;
        const char* service;
        unsigned nth;
        uint64_t status;
        bool uga_tried;
    };
    // A size probe that answers success without a buffer ends the search with nothing recorded and
    // no UGA step. The other three failures lead on to UGA. Just the nth call fails, so the UGA
    // search's own LocateHandle and AllocatePool calls work normally.
    const search_case cases[] = {
        {"the size probe answers success", "LocateHandle", 1, fake::efi::success, false},
        {"the size probe fails otherwise", "LocateHandle", 1, fake::efi::not_found, true},
        {"the list cannot be allocated", "AllocatePool", 1, fake::efi::out_of_resources, true},
        {"the second search fails", "LocateHandle", 2, fake::efi::device_error, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fake::devices set{fw};
        // Both kinds of device are present, so the recorded resolution shows which path ran: 640 x
        // 480 belongs to the UGA device.
        set.add_gop({}, 0x80000000, true);
        set.add_uga(640, 480, false);
        fw.fail(c.service, c.nth, c.status);
        probe();
        EXPECT_EQ(searches_for(fake::efi::uga_draw_protocol), c.uga_tried ? 1u : 0u);
        if (c.uga_tried) {
            EXPECT_EQ(screen.display_kind, 0x70);
            EXPECT_EQ(screen.fb_width, 640);
            EXPECT_EQ(screen.fb_height, 480);
        } else {
            EXPECT_TRUE(all_zero());
        }
    }
}

TEST_P(GraphicsProbe, UgaRecordsAResolutionPreferringAPciDevice) {
    struct uga_spec {
        uint32_t width, height;
        bool pci;
        uint64_t status;
    };
    struct uga_case {
        const char* what;
        std::vector<uga_spec> ugas;
        uint32_t width, height; // 0 x 0: nothing recorded
        std::vector<bool> asked;
    };
    const uint64_t ok = fake::efi::success, bad = fake::efi::device_error;
    // A mode is dropped only when both dimensions are 0; one nonzero side is enough. The choice
    // follows the graphics output rule with PCI devices in the role of console devices: 640 x 480
    // is kept past the second plain device, 1024 x 768 on a PCI device replaces it, and the fourth
    // device is not asked.
    const uga_case cases[] = {
        {"800 x 0 is recorded", {{800, 0, false, ok}}, 800, 0, {true}},
        {"0 x 600 is recorded", {{0, 600, false, ok}}, 0, 600, {true}},
        {"0 x 0 records nothing", {{0, 0, true, ok}}, 0, 0, {true}},
        {"a later PCI device replaces the first", {{640, 480, false, ok}, {800, 600, false, ok},
                                                   {1024, 768, true, ok}, {1280, 1024, true, ok}},
         1024, 768, {true, true, true, false}},
        {"the first answering device is a PCI device", {{640, 480, true, ok}, {800, 600, true, ok}},
         640, 480, {true, false}},
        {"a device whose GetMode fails is skipped", {{640, 480, true, bad}, {800, 600, false, ok}},
         800, 600, {true, true}},
        {"no device answers", {{640, 480, true, bad}}, 0, 0, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fake::devices set{fw};
        std::vector<fake::uga_device*> ugas;
        for (const auto& u : c.ugas) {
            auto& d = set.add_uga(u.width, u.height, u.pci);
            d.get_mode_status = u.status;
            ugas.push_back(&d);
        }
        probe();
        for (size_t i = 0; i < ugas.size(); ++i)
            EXPECT_EQ(ugas[i]->get_mode_calls, c.asked[i] ? 1u : 0u) << "device " << i;
        if (c.width == 0 && c.height == 0) {
            EXPECT_TRUE(all_zero());
            continue;
        }
        EXPECT_EQ(screen.display_kind, 0x70);
        EXPECT_EQ(screen.fb_width, c.width);
        EXPECT_EQ(screen.fb_height, c.height);
        // Depth and colour layout are fixed values for UGA, whatever the device.
        EXPECT_EQ(screen.fb_depth, 32);
        const uint8_t colour[8] = {screen.red_bits,  screen.red_shift,  screen.green_bits,
                                   screen.green_shift, screen.blue_bits, screen.blue_shift,
                                   screen.reserved_bits, screen.reserved_shift};
        EXPECT_EQ(std::vector<uint8_t>(colour, colour + 8),
                  (std::vector<uint8_t>{8, 16, 8, 8, 8, 0, 8, 24}));
        // A UGA mode supplies no frame buffer address, so the address and everything derived from
        // it stay 0, and a nonzero resolution does not imply a usable base.
        EXPECT_EQ(screen.fb_line_length, 0);
        EXPECT_EQ(screen.fb_base, 0u);
        EXPECT_EQ(screen.fb_size, 0u);
        EXPECT_EQ(screen.fb_pages, 0);
        EXPECT_EQ(screen.fb_capabilities, 0u);
        expect_text_fields_zero();
    }
}

TEST_P(GraphicsProbe, UgaSearchFailuresRecordNothing) {
    struct search_case {
        const char* what;
        const char* service;
        unsigned nth;
        uint64_t status;
    };
    // No graphics output device: LocateHandle 1 is its size probe, 2 the UGA one.
    const search_case cases[] = {
        {"the size probe answers success", "LocateHandle", 2, fake::efi::success},
        {"the list cannot be allocated", "AllocatePool", 1, fake::efi::out_of_resources},
        {"the second search fails", "LocateHandle", 3, fake::efi::device_error},
    };
    // The calls are counted across both searches. With no graphics output device the first search
    // allocates nothing, so AllocatePool 1 belongs to UGA, and LocateHandle 3 is the call that
    // fetches the UGA handle list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_calls();
        fake::devices set{fw};
        // A working PCI device that would be recorded if it were reached, so an empty record can
        // come only from the injected result.
        auto& u = set.add_uga(640, 480, true);
        fw.fail(c.service, c.nth, c.status);
        probe();
        // UGA is the last step, so a failure here leaves the record cleared, with no trace of the
        // 0xA5 fill.
        EXPECT_TRUE(all_zero());
        EXPECT_EQ(u.get_mode_calls, 0u);
    }
}

STUB_TEST_BOTH_WIDTHS(GraphicsProbe);

} // namespace
