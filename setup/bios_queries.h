// The BIOS queries of the setup main sequence that fill boot_params: the
// memory map and memory sizes, and the system configuration table.
#pragma once

#include <stdint.h>

#include "tovak/boot_params.h"

// Every E820h call writes its entry here (ES:DI); it is not cleared between
// calls, so it keeps the last entry that the BIOS wrote.
extern tovak::address_range_entry address_range_buffer;

inline constexpr uint32_t smap_signature = 0x534D4150; // "SMAP"

// E820h, E801h and 88h, each always tried: address_range_table and
// address_range_count, e801_memory_kib, extended_memory_kib.
void memory_size_probe();
// int 15h AH=C0h: the first bytes (at most 16) of the BIOS's system
// configuration table into system_config_table.
void system_config_query();
