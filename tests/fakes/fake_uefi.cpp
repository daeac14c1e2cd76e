/*
 * Plays UEFI firmware inside the test process, with tables laid out for 32-bit or 64-bit words in
 * one mapped arena. Function slots in those tables hold unique addresses that serve only as keys:
 * the code under test hands one to dispatch, which finds the active object, and call_function
 * looks it up, records the call and returns an injected status or runs the handler. The handlers
 * share the memory map, its key and the exited flag, so an allocation can make an earlier key
 * stale. The arena must exist before handles, functions and tables, which are carved from it.
 */
#include "fake_uefi.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define FAKE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FAKE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without AddressSanitizer the arguments are still evaluated and discarded, so callers compile
// without unused-variable warnings, but an overrun into a redzone goes unnoticed.
#define FAKE_POISON(p, n) ((void)(p), (void)(n))
#define FAKE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fake {

namespace efi {
// Stores the first three fields little-endian and the last eight bytes in text order, as a GUID
// lies in memory: 5b1b31a1-9562-11d2-8e3f-... becomes a1 31 1b 5b 62 95 d2 11 8e 3f and so on.
// Text that does not yield all 11 fields records a test failure and gives a zeroed GUID.
guid_value guid_from_text(const std::string& text) {
    unsigned d1, d2, d3, b[8];
    if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        ADD_FAILURE() << "not a GUID: " << text;
        return {};
    }
    guid_value g{};
    for (int i = 0; i < 4; ++i) g.bytes[i] = uint8_t(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = uint8_t(d2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = uint8_t(d3 >> (8 * i));
    for (int i = 0; i < 8; ++i) g.bytes[8 + i] = uint8_t(b[i]);
    return g;
}

// These constants are computed during program start-up, so a static initialiser in another source
// file must not rely on them being set yet.
const guid_value loaded_image_protocol = guid_from_text("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
const guid_value simple_file_system_protocol =
    guid_from_text("964e5b22-6459-11d2-8e39-00a0c969723b");
const guid_value file_info_id = guid_from_text("09576e92-6d3f-11d2-8e39-00a0c969723b");
const guid_value graphics_output_protocol = guid_from_text("9042a9de-23dc-4a38-96fb-7aded080516a");
const guid_value console_out_device = guid_from_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");
const guid_value uga_draw_protocol = guid_from_text("982c298b-f4fa-41cb-b838-77aa688fb839");
const guid_value pci_io_protocol = guid_from_text("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");
} // namespace efi

namespace {

// The tables as the firmware lays them out, over the word type W of its
// width (uint64_t or uint32_t), naturally aligned.
struct table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};

// With 64-bit words, natural alignment puts four padding bytes after firmware_revision, which a
// 32-bit table does not have. That is why con_out is at 0x40 in one and 0x2C in the other, not
// simply at a scaled offset.
template <typename W>
struct system_table_layout {
    table_header hdr;
    W firmware_vendor;
    uint32_t firmware_revision;
    W console_in_handle;
    W con_in;
    W console_out_handle;
    W con_out;
    W standard_error_handle;
    W std_err;
    W runtime_services;
    W boot_services;
    W number_of_table_entries;
    W configuration_table;
};
static_assert(offsetof(system_table_layout<uint64_t>, con_out) == 0x40);
static_assert(offsetof(system_table_layout<uint64_t>, boot_services) == 0x60);
static_assert(offsetof(system_table_layout<uint32_t>, con_out) == 0x2C);
static_assert(offsetof(system_table_layout<uint32_t>, boot_services) == 0x3C);

// After the 24-byte header there are only word-sized slots, which fill_tables relies on when it
// walks them as an array. A slot therefore has the same index at both widths: ExitBootServices is
// slot 26, at 24 + 26 * 8 = 0xE8 or 24 + 26 * 4 = 0x80.
template <typename W>
struct boot_services_layout {
    table_header hdr;
    W raise_tpl, restore_tpl;
    W allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
    W create_event, set_timer, wait_for_event, signal_event, close_event, check_event;
    W install_protocol_interface, reinstall_protocol_interface, uninstall_protocol_interface;
    W handle_protocol, reserved, register_protocol_notify, locate_handle, locate_device_path;
    W install_configuration_table;
    W load_image, start_image, exit, unload_image, exit_boot_services;
    W rest[18];
};
static_assert(offsetof(boot_services_layout<uint64_t>, allocate_pool) == 0x40);
static_assert(offsetof(boot_services_layout<uint64_t>, exit_boot_services) == 0xE8);
static_assert(offsetof(boot_services_layout<uint32_t>, locate_handle) == 0x64);
static_assert(offsetof(boot_services_layout<uint32_t>, exit_boot_services) == 0x80);

// EFI_MEMORY_DESCRIPTOR, the same on both widths.
struct memory_descriptor_layout {
    uint32_t type;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
static_assert(offsetof(memory_descriptor_layout, physical_start) == 8);
static_assert(offsetof(memory_descriptor_layout, number_of_pages) == 24);
static_assert(sizeof(memory_descriptor_layout) == 40);

// Nine function slots, then mode, which points to data. Mode has to stay last because fill_tables
// leaves out the final slot when it installs the fault handlers.
template <typename W>
struct text_output_layout {
    W reset, output_string, test_string, query_mode, set_mode, set_attribute, clear_screen,
        set_cursor_position, enable_cursor, mode;
};

// The service caller is a plain function address with no object attached, so dispatch finds its
// firmware here. This is also what limits a process to one instance at a time.
uefi_firmware* g_active = nullptr;

// Blocks are not handed out twice, so this bounds everything allocated over an object's lifetime.
// The mapping is made with MAP_NORESERVE and untouched pages take no memory, which keeps the size
// cheap.
constexpr uint64_t arena_bytes = 256ull << 20;
constexpr uint64_t low_stack_bytes = 1ull << 20;
constexpr uint8_t low_stack_fill = 0xA7;
constexpr uint64_t redzone = 32;
constexpr uint64_t system_table_signature = 0x5453595320494249ull;
constexpr uint64_t boot_services_signature = 0x56524553544F4F42ull;

// Places the arena on the side of 4 GiB that makes width errors visible: 32-bit firmware needs
// addresses that fit in 32 bits, while 64-bit firmware gets addresses that lose their upper half
// if the caller truncates them. A failed or misplaced mapping aborts, since nothing can run
// without it.
uint8_t* map_arena(bool below_4gib, uint64_t bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (below_4gib) flags |= MAP_32BIT;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "fake_uefi: cannot map %llu bytes for the firmware arena\n",
                     static_cast<unsigned long long>(bytes));
        std::abort();
    }
    const auto at = reinterpret_cast<uintptr_t>(p);
    // The kernel chooses the address, so the result is checked. A low arena may end exactly at 4
    // GiB, because its last byte is then still at 0xFFFFFFFF.
    if (below_4gib ? (at + bytes > (1ull << 32)) : (at < (1ull << 32))) {
        std::fprintf(stderr, "fake_uefi: arena at %#llx is on the wrong side of 4 GiB\n",
                     static_cast<unsigned long long>(at));
        std::abort();
    }
    return static_cast<uint8_t*>(p);
}

// The body that uefi_firmware::run hands to the low stack.
struct low_stack_job {
    // Borrowed, not copied: run does not return before the body has finished, so the caller's
    // function object outlives the job.
    const std::function<void()>* body;
    ucontext_t caller;
    ucontext_t callee;
    // The sanitizer fills in these two on arrival at the low stack; they are needed again to
    // announce the switch back.
    const void* caller_stack_bottom;
    size_t caller_stack_size;
};
// makecontext passes only int arguments portably, so the job travels through this pointer.
// Non-null also means that a run is in progress, which run tests to avoid switching stacks twice.
low_stack_job* g_job = nullptr;

void low_stack_entry() {
    low_stack_job* job = g_job;
#if defined(__SANITIZE_ADDRESS__)
    // The null first argument says that this context is new and has no saved sanitizer state to
    // restore.
    __sanitizer_finish_switch_fiber(nullptr, &job->caller_stack_bottom, &job->caller_stack_size);
#endif
    (*job->body)();
#if defined(__SANITIZE_ADDRESS__)
    // Null here tells the sanitizer that the context is ending, so it can release the state kept
    // for it instead of saving it.
    __sanitizer_start_switch_fiber(nullptr, job->caller_stack_bottom, job->caller_stack_size);
#endif
    // returns through uc_link to the caller
}

} // namespace

// Moves the top four bits of a 32-bit status to the top of a 64-bit one and keeps the code below,
// so both widths compare against the same constants: 0x80000005 becomes 0x8000000000000005.
uint64_t widen_status_32(uint32_t status) {
    if (status == 0) return 0;
    return (uint64_t(status & 0xF0000000u) << 32) | (status & 0x0FFFFFFFu);
}

// ----------------------------------------------------------------- set-up

uefi_firmware::uefi_firmware(bool is_64bit_firmware) : is_64bit(is_64bit_firmware) {
    if (g_active != nullptr) {
        std::fprintf(stderr, "fake_uefi: only one fake firmware at a time\n");
        std::abort();
    }
    // Registered before anything else is built; the destructor clears it so that the next test can
    // construct its own firmware.
    g_active = this;
    arena_.base = map_arena(!is_64bit, arena_bytes);
    arena_.size = arena_bytes;
    // Only 32-bit firmware needs the extra stack; for 64-bit firmware the pointer stays null, and
    // both run and the destructor allow for that.
    if (!is_64bit) low_stack_ = map_arena(true, low_stack_bytes);
    image_handle = new_handle();
    install_boot_services();
}

uefi_firmware::~uefi_firmware() {
    // Sanitizer poison belongs to addresses, not to the mapping. Left in place, it would raise
    // false reports in whatever is mapped here next.
    FAKE_UNPOISON(arena_.base, arena_.size);
    munmap(arena_.base, arena_.size);
    if (low_stack_ != nullptr) munmap(low_stack_, low_stack_bytes);
    g_active = nullptr;
}

// Fills all three tables for one word width. They must arrive zeroed, as alloc leaves them,
// because fill_unused takes a non-zero slot for one already assigned. Narrowing addresses to W
// loses nothing, since the 32-bit arena lies below 4 GiB.
template <typename W>
static void fill_tables(uefi_firmware& fw, uint64_t st_addr, uint64_t bs_addr, uint64_t out_addr,
                        const std::map<std::string, uint64_t>& fns, uint64_t out_handle) {
    auto* st = reinterpret_cast<system_table_layout<W>*>(st_addr);
    // The revision carries the major number in the upper half and the minor in the lower, so this
    // reads as 2.70. The CRC field is left 0.
    st->hdr = {system_table_signature, (2u << 16) | 70u, uint32_t(sizeof *st), 0, 0};
    // Every member holds something, so that a member read at the wrong
    // offset or with the wrong width does not happen to give the right value.
    const uint64_t vendor = fw.alloc(64);
    const char16_t name[] = u"Tovak test firmware";
    std::memcpy(reinterpret_cast<void*>(vendor), name, sizeof name);
    st->firmware_vendor = W(vendor);
    st->firmware_revision = 0x00010000;
    st->console_in_handle = W(fw.new_handle());
    st->con_in = W(fw.alloc(4 * sizeof(W)));
    st->console_out_handle = W(out_handle);
    st->con_out = W(out_addr);
    st->standard_error_handle = W(out_handle);
    st->std_err = W(out_addr);
    st->runtime_services = W(fw.alloc(0x100));
    st->boot_services = W(bs_addr);
    st->number_of_table_entries = 2;
    // An entry is a 16-byte GUID and one pointer, so the two zeroed entries take 48 bytes with
    // 64-bit words and 40 with 32-bit ones.
    st->configuration_table = W(fw.alloc(2 * (16 + sizeof(W))));

    auto* bs = reinterpret_cast<boot_services_layout<W>*>(bs_addr);
    bs->hdr = {boot_services_signature, (2u << 16) | 70u, uint32_t(sizeof *bs), 0, 0};
    bs->allocate_pages = W(fns.at("AllocatePages"));
    bs->free_pages = W(fns.at("FreePages"));
    bs->get_memory_map = W(fns.at("GetMemoryMap"));
    bs->allocate_pool = W(fns.at("AllocatePool"));
    bs->free_pool = W(fns.at("FreePool"));
    bs->handle_protocol = W(fns.at("HandleProtocol"));
    bs->locate_handle = W(fns.at("LocateHandle"));
    bs->exit_boot_services = W(fns.at("ExitBootServices"));
    auto* out = reinterpret_cast<text_output_layout<W>*>(out_addr);
    out->output_string = W(fns.at("OutputString"));

    // The services the stub does not use answer with a fault.
    auto fill_unused = [&fw](W* slots, size_t count, const char* table) {
        for (size_t i = 0; i < count; ++i) {
            // Skipping assigned slots is what makes the order matter: the real services have to be
            // in place before this runs, or they would be replaced by faults.
            if (slots[i] != 0) continue;
            const std::string what = std::string(table) + " slot " + std::to_string(i);
            // The name is captured by value because the handler is kept in functions_ long after
            // this loop's string is gone.
            slots[i] = W(fw.add_function(what, [what](call& c) {
                c.fw.fault("call to " + what + ", which the stub does not use");
                return efi::unsupported;
            }));
        }
    };
    // Starts just past the header, whose fields are not function slots. With 64-bit words the
    // count is (384 - 24) / 8 = 45.
    fill_unused(reinterpret_cast<W*>(bs_addr + sizeof(table_header)),
                (sizeof *bs - sizeof(table_header)) / sizeof(W), "boot services");
    // The count stops one short so that mode does not receive a function address; the next
    // statement points it at its data block.
    fill_unused(reinterpret_cast<W*>(out_addr), sizeof *out / sizeof(W) - 1, "text output");
    out->mode = W(fw.alloc(6 * 4));
}

// Registers the services first, because the tables store the addresses that add_function returns.
// The names used here are the ones that set_handler, fail, count and calls_to expect.
void uefi_firmware::install_boot_services() {
    std::map<std::string, uint64_t> fns;
    fns["AllocatePages"] = add_function("AllocatePages", [this](call& c) { return allocate_pages(c); });
    fns["FreePages"] = add_function("FreePages", [this](call& c) { return free_pages(c); });
    fns["GetMemoryMap"] = add_function("GetMemoryMap", [this](call& c) { return get_memory_map(c); });
    fns["AllocatePool"] = add_function("AllocatePool", [this](call& c) { return allocate_pool(c); });
    fns["FreePool"] = add_function("FreePool", [this](call& c) { return free_pool(c); });
    fns["HandleProtocol"] =
        add_function("HandleProtocol", [this](call& c) { return handle_protocol(c); });
    fns["LocateHandle"] = add_function("LocateHandle", [this](call& c) { return locate_handle(c); });
    fns["ExitBootServices"] =
        add_function("ExitBootServices", [this](call& c) { return exit_boot_services(c); });
    fns["OutputString"] = add_function("OutputString", [this](call& c) { return output_string(c); });

    const uint64_t out_handle = new_handle();
    if (is_64bit) {
        system_table = alloc(sizeof(system_table_layout<uint64_t>));
        boot_services = alloc(sizeof(boot_services_layout<uint64_t>));
        con_out = alloc(sizeof(text_output_layout<uint64_t>));
        fill_tables<uint64_t>(*this, system_table, boot_services, con_out, fns, out_handle);
    } else {
        system_table = alloc(sizeof(system_table_layout<uint32_t>));
        boot_services = alloc(sizeof(boot_services_layout<uint32_t>));
        con_out = alloc(sizeof(text_output_layout<uint32_t>));
        fill_tables<uint32_t>(*this, system_table, boot_services, con_out, fns, out_handle);
    }
}

// Describes this firmware to the code under test. Its service_caller is the host address of
// dispatch, so each service call comes back into this object with the slot's value as the first
// argument.
tovak::firmware_interface uefi_firmware::interface_record() const {
    tovak::firmware_interface r{};
    r.image_handle = image_handle;
    r.system_table = system_table;
    r.service_caller = reinterpret_cast<uintptr_t>(&uefi_firmware::dispatch);
    r.is_64bit = is_64bit ? 1 : 0;
    return r;
}

void uefi_firmware::run(const std::function<void()>& body) {
    // 64-bit firmware takes pointers from any stack, so the body runs directly. For 32-bit
    // firmware the switch puts the body's locals below 4 GiB; otherwise passing the address of one
    // to a service would be reported by call_function as an argument above 4 GiB.
    if (is_64bit || g_job != nullptr) { // inside a run already: on the low stack
        body();
        return;
    }
    // The firmware's stack holds what its earlier calls left there: a local
    // of the stub that is read before it is set shows that, not zeros.
    FAKE_UNPOISON(low_stack_, low_stack_bytes);
    std::memset(low_stack_, low_stack_fill, low_stack_bytes);
    low_stack_job job{};
    job.body = &body;
    g_job = &job;
    // makecontext only modifies an existing context, so the callee must first be initialised from
    // the current one.
    getcontext(&job.callee);
    job.callee.uc_stack.ss_sp = low_stack_;
    job.callee.uc_stack.ss_size = low_stack_bytes;
    // When low_stack_entry returns, execution resumes in the caller's context, just after
    // swapcontext.
    job.callee.uc_link = &job.caller;
    makecontext(&job.callee, low_stack_entry, 0);
#if defined(__SANITIZE_ADDRESS__)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, low_stack_, low_stack_bytes);
#endif
    swapcontext(&job.caller, &job.callee);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    g_job = nullptr;
}

// ----------------------------------------------------------------- memory

uint64_t uefi_firmware::bump(uint64_t bytes, uint64_t align) {
    // The alignment must be a power of two, and smaller ones are raised to 16. The arena starts on
    // a page boundary, so aligning the offset aligns the address for anything up to 4096. A first
    // block of 100 bytes sits at offset 0 and leaves used at 100 + 32 = 132; the next 16-aligned
    // block starts at 144.
    if (align < 16) align = 16;
    uint64_t at = (arena_.used + align - 1) & ~(align - 1);
    if (at + bytes + redzone > arena_.size) {
        std::fprintf(stderr, "fake_uefi: arena exhausted\n");
        std::abort();
    }
    uint8_t* p = arena_.base + at;
    FAKE_UNPOISON(p, bytes);
    // Nothing is placed in these bytes, so under the sanitizer an access just past the block is
    // reported instead of reaching its neighbour.
    FAKE_POISON(p + bytes, redzone);
    arena_.used = at + bytes + redzone;
    return reinterpret_cast<uintptr_t>(p);
}

// The cleared variant of bump. Memory that should look dirty to the code under test, such as pool
// blocks, comes from bump directly and gets its own fill.
uint64_t uefi_firmware::alloc(uint64_t bytes, uint64_t align) {
    const uint64_t at = bump(bytes, align);
    std::memset(reinterpret_cast<void*>(at), 0, bytes);
    return at;
}

bool uefi_firmware::in_arena(uint64_t address, uint64_t bytes) const {
    const auto base = reinterpret_cast<uintptr_t>(arena_.base);
    // Compares against the space that remains instead of computing address + bytes, which could
    // wrap for a huge length. With 8 bytes left, a 16-byte range fails; an empty range at the very
    // end passes. Redzones and unused space count as inside.
    return address >= base && address - base <= arena_.size && bytes <= arena_.size - (address - base);
}

// Writes a member whose offset depends on the width; for con_out the offsets would be 0x40 and
// 0x2C.
void uefi_firmware::put_word(uint64_t base, uint32_t off64, uint32_t off32, uint64_t value) {
    put_word(base + (is_64bit ? off64 : off32), value);
}
// Writes exactly one firmware word. On 32-bit firmware the upper half of the value is dropped and
// the four bytes that follow stay untouched.
void uefi_firmware::put_word(uint64_t address, uint64_t value) {
    if (is_64bit) put_u64(address, value);
    else put_u32(address, uint32_t(value));
}
uint64_t uefi_firmware::word(uint64_t address) const {
    return is_64bit ? u64(address) : u32(address);
}
// These accessors copy bytes, so the address need not be aligned for its type.
void uefi_firmware::put_u16(uint64_t a, uint16_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 2); }
void uefi_firmware::put_u32(uint64_t a, uint32_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 4); }
void uefi_firmware::put_u64(uint64_t a, uint64_t v) { std::memcpy(reinterpret_cast<void*>(a), &v, 8); }
uint16_t uefi_firmware::u16(uint64_t a) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), 2);
    return v;
}
uint32_t uefi_firmware::u32(uint64_t a) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), 4);
    return v;
}
uint64_t uefi_firmware::u64(uint64_t a) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), 8);
    return v;
}
efi::guid_value uefi_firmware::guid_at(uint64_t a) {
    efi::guid_value g;
    std::memcpy(g.bytes, reinterpret_cast<const void*>(a), 16);
    return g;
}

// Adds free memory that really exists, so code that obtains these pages through AllocatePages can
// write to them. The size is rounded up to whole pages: 5000 bytes become 2. The non-zero fill
// exposes code that expects free memory to be cleared, and the redzone keeps two such regions from
// being adjacent.
uint64_t uefi_firmware::add_backed_conventional(uint64_t bytes) {
    const uint64_t pages = (bytes + 4095) / 4096;
    const uint64_t start = bump(pages * 4096, 4096);
    std::memset(reinterpret_cast<void*>(start), 0xA5, pages * 4096);
    memory_map.push_back({efi::conventional_memory, start, pages});
    return start;
}

// -------------------------------------------------------------- functions

uint64_t uefi_firmware::add_function(const std::string& name, handler h) {
    const uint64_t address = bump(16, 16); // a distinct firmware address, never executed
    functions_[address] = {name, std::move(h)};
    return address;
}

// Replaces behaviour but not addresses, so tables that are already built remain valid. Every entry
// with this name changes.
void uefi_firmware::set_handler(const std::string& name, handler h) {
    bool found = false;
    for (auto& [address, entry] : functions_)
        if (entry.name == name) {
            entry.h = h;
            found = true;
        }
    if (!found) ADD_FAILURE() << "fake_uefi: no function named " << name;
}

// Here nth counts calls to that name from 1, and 0 matches each of them; with nth 2 only the
// second call fails. If several rules match, the one added first applies.
void uefi_firmware::fail(const std::string& name, unsigned nth, uint64_t status) {
    failures_.push_back({name, nth, status});
}

uint64_t uefi_firmware::function_address(const std::string& name) const {
    for (const auto& [address, entry] : functions_)
        if (entry.name == name) return address;
    ADD_FAILURE() << "fake_uefi: no function named " << name;
    return 0;
}

// Restarts the numbering that fail relies on and drops pending failures, so inject them after this
// call. Live allocations, the memory map, console output and recorded faults are kept.
void uefi_firmware::clear_calls() {
    calls.clear();
    call_counts_.clear();
    failures_.clear();
    page_requests.clear();
}

size_t uefi_firmware::count(const std::string& name) const {
    return size_t(std::count_if(calls.begin(), calls.end(),
                                [&](const call_record& r) { return r.service == name; }));
}

std::vector<call_record> uefi_firmware::calls_to(const std::string& name) const {
    std::vector<call_record> out;
    for (const auto& r : calls)
        if (r.service == name) out.push_back(r);
    return out;
}

// Records misuse and fails the test, but returns normally, so the service that reported it decides
// whether to carry on or to return an error.
void uefi_firmware::fault(const std::string& what) {
    faults.push_back(what);
    ADD_FAILURE() << "fake firmware: " << what;
}

uint64_t uefi_firmware::dispatch(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6) {
    if (g_active == nullptr) {
        ADD_FAILURE() << "firmware call with no fake firmware";
        return efi::device_error;
    }
    const uint64_t args[6] = {a1, a2, a3, a4, a5, a6};
    return g_active->call_function(function, args);
}

uint64_t uefi_firmware::call_function(uint64_t function, const uint64_t (&args)[6]) {
    call c{*this, {}};
    std::copy(std::begin(args), std::end(args), c.arg);
    // Checks what a 32-bit call can carry. At most five arguments are accepted, each below 4 GiB.
    // After reporting, the values are cut to 32 bits, so the handler sees what such firmware would
    // receive.
    if (!is_64bit) {
        if (function >> 32) fault("32-bit firmware called at an address above 4 GiB");
        for (int i = 0; i < 5; ++i)
            if (args[i] >> 32) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "argument %d (%#llx) above 4 GiB to 32-bit firmware",
                              i + 1, (unsigned long long)args[i]);
                fault(buf);
            }
        if (args[5] != 0) fault("a sixth argument to 32-bit firmware");
        for (auto& a : c.arg) a &= 0xFFFFFFFFu;
        c.arg[5] = 0;
        function &= 0xFFFFFFFFu;
    }
    auto it = functions_.find(function);
    if (it == functions_.end()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "call to %#llx, which is no firmware function",
                      (unsigned long long)function);
        fault(buf);
        return efi::device_error;
    }
    const std::string name = it->second.name;
    // Counted before the failure rules are consulted, so the first call is number 1 and calls that
    // are made to fail count too.
    const unsigned nth = ++call_counts_[name];
    call_record rec{name, function, {}, 0, {}};
    std::copy(std::begin(c.arg), std::end(c.arg), rec.arg);
    // The GUID is copied now because its memory belongs to the caller and may change later. A null
    // pointer is skipped here and left for the handler to reject.
    if ((name == "LocateHandle" || name == "HandleProtocol") && c.arg[1] != 0)
        rec.protocol = guid_at(c.arg[1]);
    // An index, not a reference: a handler that calls another service grows the vector, which can
    // move its elements. Recording before the handler runs keeps the log in order of entry.
    const size_t index = calls.size();
    calls.push_back(rec);

    uint64_t status = 0;
    bool injected = false;
    // An injected failure replaces the handler entirely, so no output is written, no state changes
    // and the handler's own argument checks do not run.
    for (const auto& f : failures_)
        if (f.name == name && (f.nth == 0 || f.nth == nth)) {
            status = f.status;
            injected = true;
            break;
        }
    if (!injected) {
        handler h = it->second.h; // the handler may register functions
        status = h(c);
    }
    if (!is_64bit) {
        // The firmware's own 32-bit status; a value below 2^32 is taken as one.
        const uint32_t raw = status >> 32
                                 ? uint32_t(((status >> 32) & 0xF0000000u) | (status & 0x0FFFFFFFu))
                                 : uint32_t(status);
        status = widen_status_32(raw);
    }
    calls[index].status = status;
    return status;
}

// ------------------------------------------------------ handles, protocols

uint64_t uefi_firmware::new_handle() {
    const uint64_t h = bump(16, 16);
    // Creation order is kept because LocateHandle reports handles in it.
    handles_.push_back(h);
    // Creates an empty protocol list, without which install and HandleProtocol would treat the
    // handle as unknown.
    protocols_[h];
    return h;
}

void uefi_firmware::install(uint64_t handle, const efi::guid_value& protocol, uint64_t interface) {
    auto it = protocols_.find(handle);
    if (it == protocols_.end()) {
        ADD_FAILURE() << "fake_uefi: install on an unknown handle";
        return;
    }
    // A protocol already present only gets its new interface. A handle thus carries each protocol
    // once, and LocateHandle does not list it twice.
    for (auto& [g, i] : it->second)
        if (g == protocol) {
            i = interface;
            return;
        }
    it->second.emplace_back(protocol, interface);
}

void uefi_firmware::remove_handle(uint64_t handle) {
    // Both containers have to change together: locate_handle indexes protocols_ by the handles in
    // this list and would recreate an empty entry for one left behind.
    handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    protocols_.erase(handle);
}

// ---------------------------------------------------------------- console

std::string uefi_firmware::console_text() const {
    // Joins the writes without separators. Each UTF-16 unit outside ASCII becomes one '?', so a
    // surrogate pair shows as two.
    std::string s;
    for (const auto& w : console_writes)
        for (char16_t u : w) s.push_back(u < 0x80 ? char(u) : '?');
    return s;
}

uint64_t uefi_firmware::output_string(call& c) {
    if (c.arg[0] != con_out) fault("OutputString on something other than ConOut");
    std::u16string text;
    for (uint64_t p = c.arg[1];; p += 2) {
        const uint16_t unit = u16(p);
        if (unit == 0) break;
        text.push_back(char16_t(unit));
    }
    console_writes.push_back(text);
    return efi::success;
}

// ------------------------------------------------------------- boot services

bool uefi_firmware::check_services_running(const std::string& name) {
    // Using a service after a successful exit is a caller's error, so it fails the test as well as
    // the call.
    if (boot_services_exited) {
        fault(name + " after ExitBootServices");
        return false;
    }
    return true;
}

uint64_t uefi_firmware::allocate_pool(call& c) {
    if (!check_services_running("AllocatePool")) return efi::unsupported;
    if (c.arg[0] != efi::loader_data) fault("AllocatePool of a memory type other than EfiLoaderData");
    if (c.arg[2] == 0) return efi::invalid_parameter;
    const uint64_t size = c.arg[1];
    // A request for 0 bytes still takes one byte of the arena; live_pool records the size asked
    // for, and FreePool applies the same adjustment.
    const uint64_t block = bump(size == 0 ? 1 : size, 8);
    std::memset(reinterpret_cast<void*>(block), 0xCC, size); // pool is not cleared
    live_pool[block] = size;
    ++pool_allocations;
    // Models firmware whose pool allocations alter the memory map: a key fetched before this call
    // no longer satisfies ExitBootServices.
    if (pool_changes_map_key) ++map_key;
    put_word(c.arg[2], block);
    return efi::success;
}

uint64_t uefi_firmware::free_pool(call& c) {
    if (!check_services_running("FreePool")) return efi::unsupported;
    auto it = live_pool.find(c.arg[0]);
    if (it == live_pool.end()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "FreePool(%#llx): not a live pool block (double free?)",
                      (unsigned long long)c.arg[0]);
        fault(buf);
        return efi::invalid_parameter;
    }
    // The arena does not reuse the block, so under the sanitizer any later access to it is
    // reported.
    FAKE_POISON(reinterpret_cast<void*>(it->first), it->second == 0 ? 1 : it->second);
    live_pool.erase(it);
    if (pool_changes_map_key) ++map_key;
    return efi::success;
}

uint64_t uefi_firmware::get_memory_map(call& c) {
    if (!check_services_running("GetMemoryMap")) return efi::unsupported;
    // Runs before the size is worked out, so a test can grow the map between a caller's size query
    // and its real request.
    if (before_get_memory_map) before_get_memory_map();
    const uint64_t size_at = c.arg[0], map = c.arg[1], key_at = c.arg[2], dsize_at = c.arg[3],
                   version_at = c.arg[4];
    if (size_at == 0) return efi::invalid_parameter;
    const uint64_t needed = map_bytes();
    // The size word is both input and output, so the caller's capacity must be read before the
    // required size overwrites it.
    const uint64_t given = word(size_at);
    put_word(size_at, needed);
    // A test can have a different descriptor size reported here; the records below are still
    // spaced by descriptor_size.
    if (dsize_at != 0) put_word(dsize_at, reported_descriptor_size.value_or(descriptor_size));
    // Tested before the null checks so that the usual size query, with no buffer and size 0, gets
    // buffer_too_small and the required size, not invalid_parameter.
    if (given < needed) return efi::buffer_too_small;
    if (map == 0 || key_at == 0 || dsize_at == 0 || version_at == 0) return efi::invalid_parameter;
    for (size_t i = 0; i < memory_map.size(); ++i) {
        // Records are spaced by the firmware's descriptor size, not by the structure's 40 bytes.
        // With a size of 48, the third record starts at byte 96 and each ends in 8 bytes of 0xEE,
        // so a caller stepping by its own structure size reads garbage. The size must be at least
        // 40.
        const uint64_t d = map + i * descriptor_size;
        // Bytes past the descriptor (a larger descriptor size) are not zero.
        std::memset(reinterpret_cast<void*>(d), 0xEE, descriptor_size);
        memory_descriptor_layout record;
        std::memset(&record, 0, sizeof record); // the padding after Type too
        record.type = memory_map[i].type;
        record.physical_start = memory_map[i].start;
        record.number_of_pages = memory_map[i].pages;
        record.attribute = memory_map[i].attribute;
        std::memcpy(reinterpret_cast<void*>(d), &record, sizeof record);
    }
    put_word(key_at, map_key);
    put_u32(version_at, descriptor_version);
    return efi::success;
}

uint64_t uefi_firmware::allocate_pages(call& c) {
    if (!check_services_running("AllocatePages")) return efi::unsupported;
    if (c.arg[0] != 2) fault("AllocatePages in a mode other than AllocateAddress");
    if (c.arg[1] != efi::loader_data) fault("AllocatePages of a memory type other than EfiLoaderData");
    const uint64_t pages = c.arg[2];
    const uint64_t at = c.arg[3];
    if (at == 0) return efi::invalid_parameter;
    // The address is a 64-bit value in the caller's memory at both widths, so it is not read with
    // word().
    const uint64_t start = u64(at);
    // Logged before the checks below, so a test also sees requests that are refused.
    page_requests.emplace_back(start, pages);
    if (pages == 0) {
        fault("AllocatePages of 0 pages");
        return efi::invalid_parameter;
    }
    if (start & 0xFFF) {
        fault("AllocatePages at an address that is not page aligned");
        return efi::invalid_parameter;
    }
    // Lets a test make a particular address unavailable even though the map shows it as free.
    if (refuse_pages_at.count(start)) return efi::not_found;
    const uint64_t end = start + pages * 4096;
    for (size_t i = 0; i < memory_map.size(); ++i) {
        const memory_descriptor d = memory_map[i];
        const uint64_t d_end = d.start + d.pages * 4096;
        // The range must lie within one free descriptor; two adjacent ones are not combined. The
        // last test rejects a range whose end wraps past 2^64.
        if (d.type != efi::conventional_memory || start < d.start || end > d_end || end < start)
            continue;
        std::vector<memory_descriptor> pieces;
        // Splits the free range around the request. With 16 free pages at 0x100000 and 4 requested
        // at 0x104000, the pieces are 4 free pages at 0x100000, 4 loader-data pages at 0x104000
        // and 8 free pages at 0x108000.
        if (start > d.start) pieces.push_back({d.type, d.start, (start - d.start) / 4096, d.attribute});
        pieces.push_back({efi::loader_data, start, pages, d.attribute});
        if (end < d_end) pieces.push_back({d.type, end, (d_end - end) / 4096, d.attribute});
        memory_map.erase(memory_map.begin() + long(i));
        // The pieces take the old descriptor's place, which preserves the map's address order if
        // it had one.
        memory_map.insert(memory_map.begin() + long(i), pieces.begin(), pieces.end());
        page_allocations[start] = pages;
        ++map_key;
        return efi::success;
    }
    return efi::not_found;
}

uint64_t uefi_firmware::free_pages(call& c) {
    if (!check_services_running("FreePages")) return efi::unsupported;
    // EFI_PHYSICAL_ADDRESS is 64 bits on both widths: two slots on 32-bit firmware.
    const uint64_t start = is_64bit ? c.arg[0] : (c.arg[0] | (c.arg[1] << 32));
    // The page count moves up one slot on 32-bit firmware because the address before it fills two.
    const uint64_t pages = is_64bit ? c.arg[1] : c.arg[2];
    auto it = page_allocations.find(start);
    // Only a whole allocation can be freed, with the same start and page count; a part of one is
    // reported.
    if (it == page_allocations.end() || it->second != pages) {
        char buf[112];
        std::snprintf(buf, sizeof buf, "FreePages(%#llx, %llu) does not match an allocation",
                      (unsigned long long)start, (unsigned long long)pages);
        fault(buf);
        return efi::not_found;
    }
    page_allocations.erase(it);
    // The range becomes free again but is not merged with its neighbours. In the example of 16
    // pages above, three free descriptors remain, and a later request for all 16 pages is refused.
    for (auto& d : memory_map)
        if (d.type == efi::loader_data && d.start == start && d.pages == pages) {
            d.type = efi::conventional_memory;
            break;
        }
    ++map_key;
    return efi::success;
}

uint64_t uefi_firmware::locate_handle(call& c) {
    if (!check_services_running("LocateHandle")) return efi::unsupported;
    if (c.arg[0] != 2) {
        fault("LocateHandle with a search type other than ByProtocol");
        return efi::invalid_parameter;
    }
    if (c.arg[1] == 0 || c.arg[3] == 0) return efi::invalid_parameter;
    const efi::guid_value protocol = guid_at(c.arg[1]);
    std::vector<uint64_t> found;
    for (uint64_t h : handles_)
        for (const auto& [g, i] : protocols_[h])
            if (g == protocol) found.push_back(h);
    // Returns before the size word is touched, so a caller finds its own value there when no
    // handle matches.
    if (found.empty()) return efi::not_found;
    // A size in bytes, not a handle count: three handles need 24 bytes on 64-bit firmware and 12
    // on 32-bit.
    const uint64_t needed = found.size() * word_bytes();
    const uint64_t given = word(c.arg[3]);
    put_word(c.arg[3], needed);
    if (given < needed) return efi::buffer_too_small;
    // A null buffer is rejected only once the size suffices, so a query with size 0 and no buffer
    // still learns the size.
    if (c.arg[4] == 0) return efi::invalid_parameter;
    for (size_t i = 0; i < found.size(); ++i) put_word(c.arg[4] + i * word_bytes(), found[i]);
    return efi::success;
}

uint64_t uefi_firmware::handle_protocol(call& c) {
    if (!check_services_running("HandleProtocol")) return efi::unsupported;
    auto it = protocols_.find(c.arg[0]);
    if (it == protocols_.end() || c.arg[1] == 0 || c.arg[2] == 0) return efi::invalid_parameter;
    const efi::guid_value protocol = guid_at(c.arg[1]);
    // If the handle lacks the protocol, the loop finds nothing and the caller's output word keeps
    // its old value.
    for (const auto& [g, i] : it->second)
        if (g == protocol) {
            put_word(c.arg[2], i);
            return efi::success;
        }
    return efi::unsupported;
}

uint64_t uefi_firmware::exit_boot_services(call& c) {
    if (!check_services_running("ExitBootServices")) return efi::unsupported;
    if (c.arg[0] != image_handle) {
        fault("ExitBootServices with a handle other than the image's");
        return efi::invalid_parameter;
    }
    // Simulates a map that changes just before the exit. With the counter at 1, the first attempt
    // fails even with a fresh key, and a retry after another GetMemoryMap succeeds.
    if (change_map_before_exit > 0) {
        --change_map_before_exit;
        ++map_key;
    }
    // A stale key leaves the services running, so the caller can fetch the map again and retry.
    if (c.arg[1] != map_key) return efi::invalid_parameter;
    boot_services_exited = true;
    return efi::success;
}

} // namespace fake
