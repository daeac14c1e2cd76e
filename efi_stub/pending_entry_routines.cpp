// Placeholder until efi_main and create_boot_params are built: both give up,
// so every firmware entry ends in the stub's halt loop. Removed when the
// routines themselves arrive.
#include "efi_stub.h"

extern "C" tovak::boot_params* efi_main(tovak::firmware_interface*, tovak::boot_params*) { return nullptr; }
extern "C" tovak::boot_params* create_boot_params(tovak::firmware_interface*) { return nullptr; }
