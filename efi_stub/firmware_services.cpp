// Every call of the stub into the firmware: the one call shape, and a small
// routine for each boot service and protocol member the stub uses.
#include "firmware_services.h"

#include "efi_stub.h"

namespace tovak {

namespace {

using namespace uefi;

// One argument of a firmware call, as the firmware's convention counts it.
// A pointer, handle, UINTN, enumeration or UINT32 takes one slot on either
// width; a UINT64 or EFI_PHYSICAL_ADDRESS takes one slot on 64-bit firmware
// and two on 32-bit firmware, low half first.
struct argument {
    uint64_t value;
    bool is_u64;
};

argument word(uint64_t value) { return {value, false}; }
argument u64(uint64_t value) { return {value, true}; }
template <typename T>
argument pointer(T* object) {
    return {address_of(object), false};
}

// The slots the call routines pass: firmware_call_64 six, firmware_call_32 five.
constexpr unsigned slots_64bit = 6;
constexpr unsigned slots_32bit = 5;

// Every firmware call: the current interface's call routine, given the
// service or member address and then the arguments in UEFI order, unused
// slots 0. Arguments that need more slots than the width's call routine
// passes cannot be sent; the call is not made and EFI_UNSUPPORTED comes back.
template <typename... A>
uint64_t call_firmware(uint64_t function, A... arguments) {
    const argument list[] = {arguments...};
    const bool is_64bit = firmware_is_64bit();
    const unsigned limit = is_64bit ? slots_64bit : slots_32bit;
    uint64_t slot[slots_64bit] = {};
    unsigned used = 0;
    for (const argument& a : list) {
        if (a.is_u64 && !is_64bit) {
            if (used + 2 > limit) return EFI_UNSUPPORTED;
            slot[used++] = a.value & 0xFFFFFFFFu;
            slot[used++] = a.value >> 32;
        } else {
            if (used + 1 > limit) return EFI_UNSUPPORTED;
            slot[used++] = a.value;
        }
    }
    const auto caller = reinterpret_cast<service_call_fn>(get_current_interface()->service_caller);
    return caller(function, slot[0], slot[1], slot[2], slot[3], slot[4], slot[5]);
}

// A protocol member's address, read from the protocol instance.
uint64_t member(uint64_t instance, member_offset m) { return read_firmware_word(instance, m); }

} // namespace

// ------------------------------------------------------------ boot services

uint64_t allocate_pool(uint64_t size, uint64_t* buffer) {
    *buffer = 0;
    return call_firmware(get_current_interface()->allocate_pool_fn, word(EfiLoaderData),
                         word(size), pointer(buffer));
}

uint64_t free_pool(uint64_t buffer) {
    return call_firmware(get_current_interface()->free_pool_fn, word(buffer));
}

uint64_t allocate_pages_at(uint64_t pages, uint64_t* address) {
    return call_firmware(get_current_interface()->allocate_pages_fn, word(AllocateAddress),
                         word(EfiLoaderData), word(pages), pointer(address));
}

uint64_t free_pages(uint64_t address, uint64_t pages) {
    return call_firmware(get_current_interface()->free_pages_fn, u64(address), word(pages));
}

uint64_t get_memory_map(uint64_t* map_size, uint64_t map, uint64_t* map_key,
                        uint64_t* descriptor_size, uint32_t* descriptor_version) {
    return call_firmware(get_current_interface()->get_memory_map_fn, pointer(map_size), word(map),
                         pointer(map_key), pointer(descriptor_size), pointer(descriptor_version));
}

uint64_t handle_protocol(uint64_t handle, const guid& protocol, uint64_t* interface) {
    guid id = protocol; // passed from the stack, which lies below 4 GiB on 32-bit firmware
    *interface = 0;
    return call_firmware(get_current_interface()->handle_protocol_fn, word(handle), pointer(&id),
                         pointer(interface));
}

uint64_t exit_boot_services(uint64_t image_handle, uint64_t map_key) {
    return call_firmware(get_current_interface()->exit_boot_services_fn, word(image_handle),
                         word(map_key));
}

namespace {

// LocateHandle(ByProtocol, protocol, no key, size, buffer).
uint64_t locate_by_protocol(const guid* protocol, uint64_t* size, uint64_t buffer) {
    return call_firmware(get_current_interface()->locate_handle_fn, word(ByProtocol),
                         pointer(protocol), word(0), pointer(size), word(buffer));
}

} // namespace

handle_search_step search_handles(const guid& protocol, handle_list* list,
                                  uint64_t* probe_status) {
    guid id = protocol;
    uint64_t size = 0;
    list->buffer = 0;
    list->count = 0;
    *probe_status = locate_by_protocol(&id, &size, 0);
    if (*probe_status != EFI_BUFFER_TOO_SMALL) return handle_search_step::size_probe;

    uint64_t buffer = 0;
    if (allocate_pool(size, &buffer) != EFI_SUCCESS) return handle_search_step::allocation;
    if (locate_by_protocol(&id, &size, buffer) != EFI_SUCCESS) {
        free_pool(buffer);
        return handle_search_step::second_locate;
    }
    list->buffer = buffer;
    list->count = size / firmware_word_bytes();
    return handle_search_step::found;
}

// ------------------------------------------------------------------ console

uint64_t firmware_print_utf16(const char16_t* text) {
    const uint64_t console = get_current_interface()->console_out;
    return call_firmware(member(console, text_output_string), word(console), pointer(text));
}

// ------------------------------------------------------------ file protocol

uint64_t firmware_open_volume(uint64_t file_system, uint64_t* root) {
    return call_firmware(member(file_system, file_system_open_volume), word(file_system),
                         pointer(root));
}

uint64_t firmware_file_open(uint64_t directory, const char16_t* name, uint64_t* file) {
    return call_firmware(member(directory, file_open), word(directory), pointer(file),
                         pointer(name), u64(EFI_FILE_MODE_READ), u64(0));
}

uint64_t firmware_file_close(uint64_t file) {
    return call_firmware(member(file, file_close), word(file));
}

uint64_t firmware_file_read(uint64_t file, uint64_t* count, uint64_t destination) {
    return call_firmware(member(file, file_read), word(file), pointer(count), word(destination));
}

uint64_t firmware_file_info(uint64_t file, uint64_t* size, uint64_t buffer) {
    guid id = EFI_FILE_INFO_ID;
    return call_firmware(member(file, file_get_info), word(file), pointer(&id), pointer(size),
                         word(buffer));
}

// ------------------------------------------------------ graphics protocols

uint64_t query_graphics_mode(uint64_t gop, uint32_t mode_number, uint64_t* info_size,
                             uint64_t* info) {
    return call_firmware(member(gop, gop_query_mode), word(gop), word(mode_number),
                         pointer(info_size), pointer(info));
}

uint64_t query_uga_mode(uint64_t uga, uint32_t* width, uint32_t* height, uint32_t* depth,
                        uint32_t* refresh) {
    return call_firmware(member(uga, uga_get_mode), word(uga), pointer(width), pointer(height),
                         pointer(depth), pointer(refresh));
}

// ------------------------------------------------------------------ PCI I/O

uint64_t pci_attributes_get(uint64_t pci, uint64_t* attributes) {
    return call_firmware(member(pci, pci_io_attributes), word(pci),
                         word(EfiPciIoAttributeOperationGet), u64(0), pointer(attributes));
}

uint64_t pci_config_read_16(uint64_t pci, uint32_t offset, uint64_t destination) {
    return call_firmware(member(pci, pci_io_config_read), word(pci), word(EfiPciIoWidthUint16),
                         word(offset), word(1), word(destination));
}

uint64_t pci_location(uint64_t pci, uint64_t segment, uint64_t bus, uint64_t device,
                      uint64_t function) {
    return call_firmware(member(pci, pci_io_get_location), word(pci), word(segment), word(bus),
                         word(device), word(function));
}

} // namespace tovak
