// Physical memory as the 64-bit code reaches it. The decompressor and the
// EFI stub run with physical memory identity-mapped, so on the machine an
// address is a pointer. Host builds link a fake that redirects registered
// windows (VGA text memory, say) to host buffers and passes other
// addresses through unchanged.
#pragma once

#include <stdint.h>

namespace hw {

#if defined(TOVAK_HOST)
void* phys_to_virt(uint64_t phys);
#else
static inline void* phys_to_virt(uint64_t phys) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(phys));
}
#endif

template <typename T>
static inline T* phys_ptr(uint64_t phys) {
    return static_cast<T*>(phys_to_virt(phys));
}

} // namespace hw
