#include "setup_data_chain.h"

#include <stddef.h>

#include "tovak/hw/phys_mem.h"

namespace {

// The records are packed: the links are reached by their offsets.
uint64_t* link_at(void* record, size_t offset) {
    return reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(record) + offset);
}

} // namespace

extern "C" uint64_t* setup_data_tail_link(tovak::boot_params* bp) {
    uint64_t* link =
        link_at(bp, offsetof(tovak::boot_params, boot_header) + offsetof(tovak::boot_header, setup_data));
    while (*link != 0)
        link = link_at(hw::phys_ptr<tovak::setup_data_node>(*link), offsetof(tovak::setup_data_node, setup_data_next));
    return link;
}
