// A UEFI firmware of our own, as data, for host tests of the EFI stub.
//
// One `fake::uefi_firmware` is one firmware of either width. It builds a
// system table, a boot-services table and a console in the UEFI layout of
// its width, and a firmware_interface record (`interface_record()`) whose
// service_caller is the host dispatcher. The stub's code runs unchanged:
// every call it makes arrives at the dispatcher with the function address
// first; the dispatcher looks that address up among the functions the fake
// registered and runs its handler.
//
// Width. 64-bit firmware keeps every table, protocol, pool block and handle
// in an arena above 4 GiB (a reader that truncates pointers faults there).
// 32-bit firmware keeps them in an arena below 4 GiB; its dispatcher hands
// each handler only the low 32 bits of each argument (an argument above
// 4 GiB, or a sixth argument, is recorded as a fault), narrows the handler's
// status to the firmware's 32-bit form and widens it as the 32-bit call
// routine does (0 stays 0; else ((s & 0xF0000000) << 32) | (s & 0x0FFFFFFF)).
// Code under test that passes addresses of its locals to 32-bit firmware
// must run on a stack below 4 GiB: wrap it in `fw.run([&] { ... })` (a
// no-op wrapper on 64-bit firmware, so tables of both widths share a body).
// Link such a test executable with -no-pie, so that the stub's own data and
// constants lie below 4 GiB as they do in the image (tests/efi_stub does).
//
// Values written independently of the stub. Statuses, GUIDs and the table
// layouts below come from the UEFI definitions as the firmware side sees
// them; the fake does not use the stub's constants, so a wrong offset or
// GUID in the stub shows up as a failing test.
//
// Extending it (how fake_uefi_devices.{h,cpp} builds its devices, and how
// further protocol fakes are built in files of their own):
//   uint64_t fn  = fw.add_function("Name", [&](fake::call& c) { ...; return efi::success; });
//   uint64_t blk = fw.alloc(bytes);               // zeroed firmware memory of this width
//   fw.put_word(blk, off64, off32, fn);           // a pointer/UINTN member by width
//   uint64_t h   = fw.new_handle();
//   fw.install(h, efi::guid_from_text("..."), blk); // LocateHandle/HandleProtocol see it
//   fw.remove_handle(h);                          // when the fake's objects go away
// Handlers read their arguments in `c.arg[0..5]` (already narrowed on 32-bit
// firmware, where a 64-bit UEFI argument arrives as two slots, low half
// first) and write results with c.fw.put_word/put_u32/put_u64 at the
// addresses they were given. A handler returns a status in the 64-bit form;
// on 32-bit firmware a value below 2^32 is taken as the firmware's raw
// 32-bit status (so 0x80000005 comes back widened). Describe a protocol's
// layout once as a struct template over the word type W and take both
// offsets from it with FAKE_MEMBER, FAKE_OFFSET and FAKE_LAYOUT_BYTES below,
// as fake_uefi_devices.cpp and fake_uefi_files.cpp do; the stub's own
// layouts and offsets are never used here.
// fw.set_handler("Name", h) replaces a boot service's handler for one test.
//
// Observation and faults:
//   fw.calls          every call (service name, arguments as the firmware saw
//                     them, status returned, and for LocateHandle and
//                     HandleProtocol the GUID passed), in order;
//                     fw.count("Name"), fw.calls_to("Name");
//   fw.fail("Name", n, status)  the n-th call of "Name" (from 1; 0 = every
//                     call) returns `status` without running the handler;
//   fw.clear_calls()  forgets calls, call numbers and injected failures
//                     (between the cases of a table);
//   fw.console_writes one u16string per OutputString call; console_text();
//   fw.memory_map     the descriptors GetMemoryMap reports, in this order;
//                     fw.descriptor_size (default 48; reported_descriptor_size
//                     reports another), map_key (changes with
//                     every page claim or free and, by default, every pool
//                     call), refuse_pages_at, page_requests, page_allocations,
//                     change_map_before_exit (stale keys for ExitBootServices),
//                     before_get_memory_map (grow the map between calls),
//                     add_backed_conventional (memory the stub may write);
//   fw.live_pool      pool blocks not freed (leaks); pool memory is filled
//                     with 0xCC (firmware does not clear it) and poisoned for
//                     ASan once freed. Freeing an unknown or already freed
//                     block, calling a service after ExitBootServices, a
//                     memory type other than EfiLoaderData, AllocatePages in
//                     another mode, an argument above 4 GiB or a sixth
//                     argument to 32-bit firmware and a call to an address
//                     that is no firmware function are faults: each is added
//                     to fw.faults and reported as a test failure where it
//                     happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovak/firmware_interface.h"

// A member of a layout template: its offsets in the 64-bit and the 32-bit
// layout (the two offset arguments of put_word).
#define FAKE_MEMBER(layout, member) \
    uint32_t(offsetof(layout<uint64_t>, member)), uint32_t(offsetof(layout<uint32_t>, member))
// The offset of a member in the layout of fw's width.
#define FAKE_OFFSET(fw, layout, member) \
    ((fw).is_64bit ? offsetof(layout<uint64_t>, member) : offsetof(layout<uint32_t>, member))
// Bytes of a layout up to the end of its last member, a word, for fw's
// width (no tail padding: a read past the last member lands in the arena's
// redzone).
#define FAKE_LAYOUT_BYTES(fw, layout, last)                              \
    ((fw).is_64bit ? offsetof(layout<uint64_t>, last) + sizeof(uint64_t) \
                   : offsetof(layout<uint32_t>, last) + sizeof(uint32_t))

namespace fake {

namespace efi {
inline constexpr uint64_t err = 0x8000000000000000ull;
inline constexpr uint64_t success = 0;
inline constexpr uint64_t load_error = err | 1;
inline constexpr uint64_t invalid_parameter = err | 2;
inline constexpr uint64_t unsupported = err | 3;
inline constexpr uint64_t buffer_too_small = err | 5;
inline constexpr uint64_t device_error = err | 7;
inline constexpr uint64_t out_of_resources = err | 9;
inline constexpr uint64_t not_found = err | 14;
inline constexpr uint64_t protocol_error = err | 24;
inline constexpr uint64_t warn_unknown_glyph = 1;

inline constexpr uint32_t reserved_memory = 0;
inline constexpr uint32_t loader_data = 2;
inline constexpr uint32_t boot_services_data = 4;
inline constexpr uint32_t conventional_memory = 7;

// A GUID in its in-memory byte order.
struct guid_value {
    uint8_t bytes[16];
    bool operator==(const guid_value&) const = default;
    auto operator<=>(const guid_value&) const = default;
};
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in registry form.
guid_value guid_from_text(const std::string& text);

extern const guid_value loaded_image_protocol;
extern const guid_value simple_file_system_protocol;
extern const guid_value file_info_id;
extern const guid_value graphics_output_protocol;
extern const guid_value console_out_device;
extern const guid_value uga_draw_protocol;
extern const guid_value pci_io_protocol;
} // namespace efi

class uefi_firmware;

// One call as a handler sees it.
struct call {
    uefi_firmware& fw;
    uint64_t arg[6];
};

struct call_record {
    std::string service;
    uint64_t function;
    uint64_t arg[6];
    uint64_t status; // as the stub received it (64-bit form)
    efi::guid_value protocol; // LocateHandle, HandleProtocol: the GUID passed
};

struct memory_descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0xF;
};

class uefi_firmware {
public:
    using handler = std::function<uint64_t(call&)>;

    explicit uefi_firmware(bool is_64bit);
    ~uefi_firmware();
    uefi_firmware(const uefi_firmware&) = delete;
    uefi_firmware& operator=(const uefi_firmware&) = delete;

    const bool is_64bit;
    uint64_t word_bytes() const { return is_64bit ? 8 : 4; }

    // The record as the entry code leaves it: image handle, system table,
    // the dispatcher as call routine, the width; service fields 0.
    tovak::firmware_interface interface_record() const;

    uint64_t system_table = 0;
    uint64_t boot_services = 0;
    uint64_t con_out = 0;
    uint64_t image_handle = 0;

    // Runs `body` as the stub's code: on 32-bit firmware on a stack below
    // 4 GiB, filled with 0xA7 bytes before each run (what a firmware's stack
    // holds is not zero), on 64-bit firmware directly.
    void run(const std::function<void()>& body);

    // ------------------------------------------------------------ memory
    // Zeroed firmware memory of this width's arena (below 4 GiB on 32-bit
    // firmware), aligned to `align`.
    uint64_t alloc(uint64_t bytes, uint64_t align = 16);
    template <typename T>
    T* alloc_object() {
        return reinterpret_cast<T*>(alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T)));
    }
    bool in_arena(uint64_t address, uint64_t bytes) const;

    void put_word(uint64_t base, uint32_t off64, uint32_t off32, uint64_t value);
    void put_word(uint64_t address, uint64_t value); // width-sized store
    uint64_t word(uint64_t address) const;           // width-sized load
    static void put_u16(uint64_t address, uint16_t v);
    static void put_u32(uint64_t address, uint32_t v);
    static void put_u64(uint64_t address, uint64_t v);
    static uint16_t u16(uint64_t address);
    static uint32_t u32(uint64_t address);
    static uint64_t u64(uint64_t address);
    static efi::guid_value guid_at(uint64_t address);

    // --------------------------------------------------------- functions
    // Registers a function under `name`; returns its address (a firmware
    // address of this width).
    uint64_t add_function(const std::string& name, handler h);
    // Replaces the handler of every function registered under `name`.
    void set_handler(const std::string& name, handler h);
    void fail(const std::string& name, unsigned nth, uint64_t status);
    // The address of the (first) function registered under `name`.
    uint64_t function_address(const std::string& name) const;

    std::vector<call_record> calls;
    // Forgets the calls, their numbers and the injected failures (for the
    // next case of a table on the same firmware).
    void clear_calls();
    size_t count(const std::string& name) const;
    std::vector<call_record> calls_to(const std::string& name) const;

    // -------------------------------------------------- handles, protocols
    uint64_t new_handle();
    void install(uint64_t handle, const efi::guid_value& protocol, uint64_t interface);
    // Takes the handle and every protocol on it out of the database.
    void remove_handle(uint64_t handle);

    // ----------------------------------------------------------- console
    std::vector<std::u16string> console_writes;
    // Every unit written, units above 0x7F as '?'.
    std::string console_text() const;

    // -------------------------------------------------------- memory map
    std::vector<memory_descriptor> memory_map;
    uint64_t descriptor_size = 48;
    // A descriptor size that GetMemoryMap reports instead of the one it lays
    // the map out with (descriptor_size), as broken firmware might: 0, less
    // than a descriptor, or on 64-bit firmware 4 GiB and more. 32-bit
    // firmware writes its low 32 bits.
    std::optional<uint64_t> reported_descriptor_size;
    uint32_t descriptor_version = 1;
    uint64_t map_key = 0x1000;
    bool pool_changes_map_key = true;
    // AllocatePages at one of these addresses answers not_found.
    std::set<uint64_t> refuse_pages_at;
    // Every AllocatePages request (address, pages), refused ones included.
    std::vector<std::pair<uint64_t, uint64_t>> page_requests;
    // Pages claimed and not freed: start -> count.
    std::map<uint64_t, uint64_t> page_allocations;
    // The next n ExitBootServices calls find the map changed just before
    // (the key they are given is stale).
    unsigned change_map_before_exit = 0;
    std::function<void()> before_get_memory_map;
    bool boot_services_exited = false;
    // A conventional-memory descriptor over `bytes` of real memory (page
    // aligned, below 4 GiB on 32-bit firmware) appended to the map; returns
    // its start.
    uint64_t add_backed_conventional(uint64_t bytes);
    uint64_t map_bytes() const { return memory_map.size() * descriptor_size; }

    // -------------------------------------------------------------- pool
    std::map<uint64_t, uint64_t> live_pool; // address -> size
    size_t pool_allocations = 0;

    std::vector<std::string> faults;
    void fault(const std::string& what);

    // The dispatcher (the record's service_caller).
    static uint64_t dispatch(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                             uint64_t a4, uint64_t a5, uint64_t a6);

private:
    struct function_entry {
        std::string name;
        handler h;
    };
    struct injected_failure {
        std::string name;
        unsigned nth;
        uint64_t status;
    };
    struct arena {
        uint8_t* base = nullptr;
        uint64_t size = 0;
        uint64_t used = 0;
    };

    uint64_t call_function(uint64_t function, const uint64_t (&args)[6]);
    uint64_t bump(uint64_t bytes, uint64_t align);
    void install_boot_services();

    uint64_t get_memory_map(call& c);
    uint64_t allocate_pages(call& c);
    uint64_t free_pages(call& c);
    uint64_t allocate_pool(call& c);
    uint64_t free_pool(call& c);
    uint64_t locate_handle(call& c);
    uint64_t handle_protocol(call& c);
    uint64_t exit_boot_services(call& c);
    uint64_t output_string(call& c);
    bool check_services_running(const std::string& name);

    arena arena_;
    uint8_t* low_stack_ = nullptr;
    std::map<uint64_t, function_entry> functions_;
    std::vector<injected_failure> failures_;
    std::map<std::string, unsigned> call_counts_;
    std::vector<uint64_t> handles_;
    std::map<uint64_t, std::vector<std::pair<efi::guid_value, uint64_t>>> protocols_;
};

// Widening of a 32-bit firmware status as the 32-bit call routine does it.
uint64_t widen_status_32(uint32_t status);

} // namespace fake
