// The setup main sequence on the fake machine: the header copy, the old
// command-line protocol, the serial console and the "debug" message, the
// heap limit, the processor refusal, and the BIOS requests in their order.
//
// On the fake machine's default processor (CPUID answers nothing) the
// processor check refuses, so the sequence ends in the halt right after the
// heap step; fit_processor() lets it run on to the protected-mode switch,
// which the mode-switch tests replace by a double that throws.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bios_queries.h"
#include "fake_hw.h"
#include "setup_runtime_interface.h"
#include "tovak/hw/port_io.h"

namespace {

constexpr char refusal[] = "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
constexpr char debug_message[] = "early console in setup code\r\n";
constexpr char ancient_warning[] = "WARNING: Ancient bootloader, some functionality may be limited!\r\n";

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A processor that passes the check: family 6 with every required leaf-1
// feature and long mode.
void fit_processor(fake::machine& m) {
    hw::cpuid_result vendor{1, 0, 0, 0};
    std::memcpy(&vendor.ebx, "Genu", 4);
    std::memcpy(&vendor.edx, "ineI", 4);
    std::memcpy(&vendor.ecx, "ntel", 4);
    m.cpuid_leaves[{0, 0}] = vendor;
    m.cpuid_leaves[{1, 0}] = {0x00000661, 0, 0, 0x07008169};
    m.cpuid_leaves[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
    m.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, 1u << 29};
}

class SetupMain : public ::testing::Test {
protected:
    void SetUp() override {
        // What setup_entry leaves: the zero-filled data cleared.
        boot_params = {};
        serial_port_base = 0;
        setup_heap_top = setup_heap_limit = setup_memory_end_offset();
        address_range_buffer = {};
        // The header as the image carries it, with a loader's fields.
        setup_header_image = {};
        setup_header_image.header_magic = tovak::header_magic_hdrs;
        setup_header_image.protocol_version = 0x020D;
        setup_header_image.setup_move_limit = 0x8000;
        setup_header_image.load_flags = tovak::loaded_high_flag | tovak::heap_valid_flag;
        setup_header_image.heap_end_offset = 0x8000;
        setup_header_image.entry32_address = 0x100000;
        setup_header_image.video_mode_request = 0x0F04; // keep the current mode
        legacy_cmdline_magic = 0;
        legacy_cmdline_offset = 0;
        s.m.ds = 0x1000;
        s.m.ports.ignore(hw::io_delay_port);
        s.m.bios[bios_int_video] = [this](bios_call_regs& r) {
            if (r.ah == 0x0E) screen.push_back(char(r.al));
        };
    }
    void TearDown() override {
        boot_params = {};
        serial_port_base = 0;
        setup_heap_top = setup_heap_limit = setup_memory_end_offset();
        setup_header_image = {};
        legacy_cmdline_magic = 0;
        legacy_cmdline_offset = 0;
    }
    // Runs setup_main up to the halt after the processor refusal.
    void run_to_refusal() {
        EXPECT_THROW(setup_main(), fake::halted);
        EXPECT_TRUE(screen.size() >= sizeof refusal - 1 &&
                    screen.compare(screen.size() - (sizeof refusal - 1), std::string::npos, refusal) == 0)
            << screen;
    }
    // Runs the whole sequence on a fit processor: it ends by leaving real
    // mode (the switch's double throws), never in the halt.
    void run_to_switch() {
        fit_processor(s.m);
        bool left = false;
        try {
            setup_main();
        } catch (const fake::halted&) {
            ADD_FAILURE() << "halted; screen: " << screen;
        } catch (...) {
            left = true;
        }
        EXPECT_TRUE(left);
    }
    void line_at(uint32_t address, const char* text) {
        std::memcpy(&s.m.low_memory[address], text, std::strlen(text) + 1);
        setup_header_image.command_line_address = address;
    }
    // The requests other than video and the teletype, in order.
    std::vector<fake::machine::bios_call_record> system_requests() const {
        std::vector<fake::machine::bios_call_record> calls;
        for (const auto& c : s.m.bios_calls)
            if (c.interrupt != bios_int_video) calls.push_back(c);
        return calls;
    }

    fake::scope s;
    std::string screen;
};

TEST_F(SetupMain, CopiesTheHeaderAsTheLoaderLeftIt) {
    auto* image = reinterpret_cast<uint8_t*>(&setup_header_image);
    for (size_t i = 0; i < sizeof(tovak::boot_header); ++i) image[i] = uint8_t(0x40 + i);
    setup_header_image.command_line_address = 0; // no line
    run_to_refusal();
    EXPECT_EQ(std::memcmp(&boot_params.boot_header, &setup_header_image, sizeof(tovak::boot_header)), 0);
    // Nothing around the header is touched.
    const auto* record = reinterpret_cast<const uint8_t*>(&boot_params);
    EXPECT_EQ(record[0x1F0], 0);
    EXPECT_EQ(record[0x268], 0);
}

TEST_F(SetupMain, OldCommandLineProtocol) {
    struct legacy_case {
        const char* what;
        uint32_t command_line_address;
        uint16_t magic, offset, move_limit;
        uint32_t result;
    } const cases[] = {
        {"offset below the move limit: setup segment", 0, 0xA33F, 0x7FFF, 0x8000, 0x10000 + 0x7FFF},
        {"offset at the move limit: segment 0x9000", 0, 0xA33F, 0x8000, 0x8000, 0x98000},
        {"unsigned comparison", 0, 0xA33F, 0x9000, 0x7000, 0x99000},
        {"a loader's address wins", 0x20000, 0xA33F, 0x100, 0x8000, 0x20000},
        {"no magic, no line", 0, 0xA33E, 0x100, 0x8000, 0},
    };
    for (const legacy_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        setup_header_image.command_line_address = c.command_line_address;
        setup_header_image.setup_move_limit = c.move_limit;
        legacy_cmdline_magic = c.magic;
        legacy_cmdline_offset = c.offset;
        run_to_refusal();
        EXPECT_EQ(boot_params.boot_header.command_line_address, c.result);
        // Only the record changes; the header in the segment keeps its value.
        EXPECT_EQ(setup_header_image.command_line_address, c.command_line_address);
    }
}

TEST_F(SetupMain, OldProtocolLineIsRead) {
    s.m.ds = 0x9000;
    legacy_cmdline_magic = 0xA33F;
    legacy_cmdline_offset = 0x7000;
    std::strcpy(reinterpret_cast<char*>(&s.m.low_memory[0x97000]), "quiet");
    run_to_refusal();
    EXPECT_EQ(boot_params.boot_header.command_line_address, 0x97000u);
    EXPECT_EQ(occurrences(screen, "early console"), 0u); // the line was read: no "debug"
}

TEST_F(SetupMain, DebugMessage) {
    struct debug_case {
        const char* what;
        uint32_t address;
        const char* line;
        bool printed;
    } const cases[] = {
        {"no command line", 0, nullptr, true},
        {"line above 0xFFFFF, not read", 0x100000, "quiet", true},
        {"debug on the line", 0x20000, "quiet debug", true},
        {"no debug on the line", 0x20000, "quiet", false},
        {"debug=1 is not the word", 0x20000, "debug=1 debugx", false},
    };
    for (const debug_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        screen.clear();
        if (c.line)
            line_at(c.address, c.line);
        else
            setup_header_image.command_line_address = c.address;
        run_to_refusal();
        EXPECT_EQ(starts_with(screen, debug_message), c.printed) << screen;
        EXPECT_EQ(occurrences(screen, "early console"), c.printed ? 1u : 0u);
    }
}

// The serial console is set up before the "debug" lookup, so the message
// that "debug" asks for already reaches the port.
TEST_F(SetupMain, SerialConsoleShowsTheDebugMessage) {
    fake::uart com2(s.m.ports, 0x2F8);
    line_at(0x20000, "debug earlyprintk=serial,ttyS1,115200");
    run_to_refusal();
    EXPECT_EQ(serial_port_base, 0x2F8);
    EXPECT_EQ(com2.dll, 1);
    EXPECT_TRUE(starts_with(com2.text(), debug_message)) << com2.text();
    EXPECT_EQ(com2.text(), screen); // every message on both outputs
}

TEST_F(SetupMain, HeapLimit) {
    struct heap_case {
        const char* what;
        uint8_t load_flags;
        uint16_t heap_end_offset;
        uint32_t stack_pointer;
        uint32_t limit; // 0: setup_memory_end
        bool warning;
    } const cases[] = {
        {"no heap flag: empty heap and the warning", tovak::loaded_high_flag, 0x8000, 0xFFF0, 0, true},
        {"heap end + 0x200", 0x81, 0x8000, 0xFFF0, 0x8200, false},
        {"0xFE00 + 0x200 does not wrap: kept below the stack", 0x81, 0xFE00, 0xFFF0, 0xFDF0, false},
        {"0xFFFF, stack at 0xFFFC", 0x80, 0xFFFF, 0xFFFC, 0xFDFC, false},
        {"exactly 512 bytes below the stack", 0x81, 0x9E00, 0xA200, 0xA000, false},
        {"one byte too close", 0x81, 0x9E01, 0xA200, 0xA000, false},
        {"stack below 0x200: unsigned, the heap end stays", 0x81, 0x1000, 0x0100, 0x1200, false},
    };
    for (const heap_case& c : cases) {
        SCOPED_TRACE(c.what);
        boot_params = {};
        screen.clear();
        setup_heap_top = setup_heap_limit = setup_memory_end_offset();
        setup_header_image.load_flags = c.load_flags;
        setup_header_image.heap_end_offset = c.heap_end_offset;
        setup_header_image.command_line_address = 0x20000;
        line_at(0x20000, "quiet");
        s.m.stack_pointer = c.stack_pointer;
        run_to_refusal();
        EXPECT_EQ(setup_heap_limit, c.limit ? c.limit : setup_memory_end_offset());
        EXPECT_EQ(setup_heap_top, setup_memory_end_offset());
        EXPECT_EQ(starts_with(screen, ancient_warning), c.warning) << screen;
    }
}

// A refused processor: its report, the refusal and the halt, and no BIOS
// request but the teletype's.
TEST_F(SetupMain, RefusedProcessorSeesNoBiosQuery) {
    run_to_refusal();
    EXPECT_TRUE(system_requests().empty());
    for (const auto& c : s.m.bios_calls) EXPECT_EQ(c.in.ah, 0x0E);
    EXPECT_EQ(occurrences(screen, "This kernel requires"), 1u) << screen;
    EXPECT_EQ(s.m.halt_count, 1u);
}

// The output area is checked last, after the video selection, against the
// map the BIOS gave: too little RAM ends in the message and the halt
// instead of the switch.
TEST_F(SetupMain, OutputAreaBeyondTheMemoryMapStopsBeforeTheSwitch) {
    const struct {
        const char* what;
        uint64_t ram_end;
        bool switched;
    } cases[] = {{"512 MiB", 512ull << 20, true}, {"16 MiB", 16ull << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        screen.clear();
        setup_header_image.init_area_size = 0x2C000;
        const uint64_t ram_end = c.ram_end;
        s.m.bios[bios_int_system] = [ram_end](bios_call_regs& r) {
            if (r.eax != 0xE820) return;
            address_range_buffer = r.ebx == 0 ? tovak::address_range_entry{0, 0x9FC00, 1}
                                              : tovak::address_range_entry{0x100000, ram_end - 0x100000, 1};
            r.eax = smap_signature;
            r.ebx = r.ebx == 0 ? 1 : 0;
            r.eflags &= ~eflags_carry;
        };
        if (c.switched) {
            run_to_switch();
            EXPECT_EQ(screen.find("Unable to boot"), std::string::npos) << screen;
        } else {
            fit_processor(s.m);
            EXPECT_THROW(setup_main(), fake::halted);
            const std::string message = "Unable to boot - not enough memory: the kernel's output area "
                                        "0x01000000-0x0102bfff is not all usable RAM.\r\n";
            ASSERT_GE(screen.size(), message.size());
            EXPECT_EQ(screen.substr(screen.size() - message.size()), message);
            EXPECT_EQ(boot_params.address_range_count, 2);
        }
    }
}

TEST_F(SetupMain, BiosRequestsInOrder) {
    line_at(0x20000, "quiet");
    s.m.bios[bios_int_system] = [](bios_call_regs& r) {
        if (r.eax == 0xE820) { // a one-entry map
            address_range_buffer = {0, 0x9FC00, 1};
            r.eax = smap_signature;
            r.ebx = 0;
            r.eflags &= ~eflags_carry;
        } else if (r.ax == 0xE980) { // carry left set: stored anyway
            r.eax = 0x11111111;
            r.ebx = 0x22222222;
            r.ecx = 0x33333333;
            r.edx = 0x44444444;
        }
    };
    s.m.bios[bios_int_keyboard] = [](bios_call_regs& r) {
        if (r.ah == 0x02) r.al = 0x25; // carry left set: stored anyway
    };
    run_to_switch();

    struct request {
        uint8_t interrupt;
        uint32_t eax, ebx, ecx, edx;
    } const expected[] = {
        {bios_int_system, 0xEC00, 2, 0, 0},                   // long mode ahead
        {bios_int_system, 0xE820, 0, 20, smap_signature},     // address map
        {bios_int_system, 0xE801, 0, 0, 0},                   // E801h
        {bios_int_system, 0x8800, 0, 0, 0},                   // 88h
        {bios_int_keyboard, 0x0200, 0, 0, 0},                 // shift state
        {bios_int_keyboard, 0x0305, 0, 0, 0},                 // typematic
        {bios_int_system, 0xC000, 0, 0, 0},                   // configuration table
        {bios_int_system, 0xE980, 0, 0, 0x47534943},          // SpeedStep
    };
    const auto calls = system_requests();
    // The A20 request may follow (the line is open here, so it does not).
    ASSERT_GE(calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const request& e = expected[i];
        const bios_call_regs& r = calls[i].in;
        EXPECT_EQ(calls[i].interrupt, e.interrupt);
        EXPECT_EQ(r.eax, e.eax);
        EXPECT_EQ(r.ebx, e.ebx);
        EXPECT_EQ(r.ecx, e.ecx);
        EXPECT_EQ(r.edx, e.edx);
        EXPECT_EQ(r.esi | r.ebp, 0u);
        if (e.eax != 0xE820) {
            EXPECT_EQ(r.edi, 0u); // only E820h passes a buffer
        }
        EXPECT_EQ(r.eflags, eflags_carry);
        EXPECT_EQ(r.ds, 0x1000);
        EXPECT_EQ(r.es, 0x1000);
    }
    EXPECT_EQ(calls.size(), std::size(expected));

    // The video selection comes after the last of them.
    size_t last_system = 0, first_video_after = 0;
    for (size_t i = 0; i < s.m.bios_calls.size(); ++i) {
        const auto& c = s.m.bios_calls[i];
        if (c.interrupt != bios_int_video) last_system = i;
        else if (c.in.ah != 0x0E && i > last_system && !first_video_after) first_video_after = i;
    }
    EXPECT_GT(first_video_after, last_system);

    EXPECT_EQ(boot_params.address_range_count, 1);
    EXPECT_EQ(boot_params.address_range_table[0].range_length, 0x9FC00u);
    EXPECT_EQ(boot_params.keyboard_flags, 0x25);
    EXPECT_EQ(boot_params.speedstep_eax, 0x11111111u);
    EXPECT_EQ(boot_params.speedstep_ebx, 0x22222222u);
    EXPECT_EQ(boot_params.speedstep_ecx, 0x33333333u);
    EXPECT_EQ(boot_params.speedstep_edx, 0x44444444u);
    EXPECT_EQ(s.m.halt_count, 0u);
    EXPECT_EQ(occurrences(screen, "Unable to boot"), 0u);
}

} // namespace
