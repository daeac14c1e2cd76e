// Placeholder until the graphics probe and the PCI option-ROM collection are
// built: neither records anything, so screen_info stays as the loader left
// it and the setup_data chain gets no ROM records. Removed when the routines
// themselves arrive.
#include "efi_stub.h"

namespace tovak {
void probe_graphics(screen_info*) {}
void collect_pci_roms(boot_params*) {}
} // namespace tovak
