// The setup_data chain of boot_params: singly linked nodes in physical
// memory, headed by the header's setup_data field (0 = empty chain).
#pragma once

#include <stdint.h>

#include "tovak/boot_params.h"

extern "C" {

// The link to fill to append a node: the header's setup_data field when
// the chain is empty, else the setup_data_next field of its last node.
// Nodes are read through physical memory.
uint64_t* setup_data_tail_link(tovak::boot_params* bp);

}
