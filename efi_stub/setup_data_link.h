// The link to fill to append a node to the setup_data chain of boot_params:
// the header's setup_data field when the chain is empty, else the
// setup_data_next field of its last node.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tovak/boot_params.h"
#include "tovak/hw/phys_mem.h"

namespace tovak {

// The records are packed; the links are reached by their offsets.
inline uint64_t* setup_data_end_link(boot_params* params) {
    auto* link = reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(params) +
                                             offsetof(boot_params, boot_header) +
                                             offsetof(boot_header, setup_data));
    while (*link != 0)
        link = reinterpret_cast<uint64_t*>(hw::phys_ptr<uint8_t>(*link) +
                                           offsetof(setup_data_node, setup_data_next));
    return link;
}

} // namespace tovak
