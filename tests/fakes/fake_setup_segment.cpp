// For the setup code's host build (setup_host): the parts of the setup
// segment that the machine build gets from its link (the loader-filled
// header at 0x1F1, the old command-line words at 0x20 and 0x22, the heap
// words) as plain objects that a test fills.
#include "setup_runtime_interface.h"

extern "C" {
volatile uint16_t legacy_cmdline_magic;
volatile uint16_t legacy_cmdline_offset;
tovak::boot_header setup_header_image;
uint32_t setup_heap_top = host_setup_memory_end;
uint32_t setup_heap_limit = host_setup_memory_end;
}
