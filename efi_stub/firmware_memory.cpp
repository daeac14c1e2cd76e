// The firmware memory map and page claims at addresses the stub picks from
// it: first fit in map order (allocate_low), highest fit below a ceiling
// (allocate_high).
#include "efi_stub.h"

namespace tovak {

namespace {

// Fetches the firmware's memory map and claims pages at addresses chosen from it. Both allocators
// take a snapshot of the map, consider only conventional memory, and ask the firmware for the
// exact address they picked; the firmware may still refuse, in which case they move on to another
// candidate. The snapshot is freed on each way out once it has been fetched. The constant is the
// starting size of the map request, to which one descriptor is added before the first try.
constexpr uint64_t first_map_request = 0x500;

struct map_view {
    uint64_t buffer;
    uint64_t size;
    uint64_t descriptor_size;
    uint64_t count() const { return size / descriptor_size; }
    uint64_t descriptor(uint64_t i) const { return buffer + i * descriptor_size; }
};

uint64_t fetch_view(map_view* map) {
    return fetch_memory_map(&map->buffer, &map->size, &map->descriptor_size, nullptr, nullptr);
}

// Raises small alignments to a page, as the firmware allocates whole pages. The masks built from
// the result need a power of two.
uint64_t effective_alignment(uint64_t alignment) {
    return alignment < uefi::page_size ? uefi::page_size : alignment;
}

} // namespace

uint64_t fetch_memory_map(uint64_t* map, uint64_t* map_size, uint64_t* descriptor_size,
                          uint32_t* descriptor_version_out, uint64_t* map_key_out) {
    uint64_t buffer = 0;
    *map_size = first_map_request;
    for (;;) {
        *map_size += uefi::memory_descriptor_size;
        uint64_t status = allocate_pool(*map_size, &buffer);
        if (status != uefi::EFI_SUCCESS) return status;

        uint64_t key = 0;
        uint32_t version = 0;
        *descriptor_size = 0;
        status = get_memory_map(map_size, buffer, &key, descriptor_size, &version);
        if (status == uefi::EFI_BUFFER_TOO_SMALL) {
            // The firmware wrote the size it needs; ask for that and one more descriptor.
            free_pool(buffer);
            continue;
        }
        if (status != uefi::EFI_SUCCESS) {
            free_pool(buffer);
            return status;
        }
        // The walks over the map divide its size by the descriptor size and
        // read each descriptor up to the end of NumberOfPages; the kernel
        // gets the final map's descriptor size as 32 bits and reads whole
        // descriptors. A size of 0, one below the 40 bytes of a descriptor,
        // or one of 4 GiB or more makes no map that can be walked or handed on.
        if (*descriptor_size < uefi::memory_descriptor_size || (*descriptor_size >> 32) != 0) {
            free_pool(buffer);
            return uefi::EFI_PROTOCOL_ERROR; // success, but no map the stub can walk
        }
        if (map_key_out != nullptr) *map_key_out = key;
        if (descriptor_version_out != nullptr) *descriptor_version_out = version;
        *map = buffer;
        return uefi::EFI_SUCCESS;
    }
}

uint64_t allocate_low(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t floor) {
    map_view map;
    const uint64_t status = fetch_view(&map);
    if (status != uefi::EFI_SUCCESS) return status;
    const uint64_t align = effective_alignment(alignment);
    const uint64_t pages = page_count(size);

    for (uint64_t i = 0; i < map.count(); ++i) {
        const uint64_t d = map.descriptor(i);
        if (descriptor_type(d) != uefi::EfiConventionalMemory || descriptor_pages(d) < pages)
            continue;
        uint64_t start = descriptor_start(d);
        const uint64_t end = start + descriptor_pages(d) * uefi::page_size;
        if (start < floor) start = floor;
        if (start == 0) start = 8; // never hand out address 0
        start = ((start - 1) | (align - 1)) + 1;
        if (start > end || end - start < size) continue;
        if (allocate_pages_at(pages, &start) == uefi::EFI_SUCCESS) {
            *address = start;
            free_pool(map.buffer);
            return uefi::EFI_SUCCESS;
        }
    }
    free_pool(map.buffer);
    return uefi::EFI_NOT_FOUND;
}

uint64_t allocate_high(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t ceiling) {
    // A size of 0 would offer the same refused candidate again and again.
    if (size == 0) return uefi::EFI_INVALID_PARAMETER;
    map_view map;
    const uint64_t status = fetch_view(&map);
    if (status != uefi::EFI_SUCCESS) return status;
    const uint64_t align = effective_alignment(alignment);
    const uint64_t pages = page_count(size);

    for (;;) {
        uint64_t best = 0;
        for (uint64_t i = 0; i < map.count(); ++i) {
            const uint64_t d = map.descriptor(i);
            if (descriptor_type(d) != uefi::EfiConventionalMemory || descriptor_pages(d) < pages)
                continue;
            const uint64_t start = descriptor_start(d);
            uint64_t end = start + descriptor_pages(d) * uefi::page_size;
            if (end > ceiling) end = ceiling;
            if (start + size > end) continue;
            const uint64_t candidate = (end - size) & ~(align - 1);
            if (candidate < start || candidate == 0) continue;
            if (candidate > best) best = candidate;
        }
        if (best == 0) break;
        uint64_t claim = best;
        if (allocate_pages_at(pages, &claim) == uefi::EFI_SUCCESS) {
            *address = best;
            free_pool(map.buffer);
            return uefi::EFI_SUCCESS;
        }
        ceiling = best; // later candidates end at or below the refused address
    }
    free_pool(map.buffer);
    return uefi::EFI_NOT_FOUND;
}

void free_page_range(uint64_t size, uint64_t address) {
    if (size == 0) return;
    free_pages(address, page_count(size));
}

} // namespace tovak
