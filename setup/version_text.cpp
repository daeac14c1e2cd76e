// The version text that loaders show (version_text_offset points here):
// release, builder, build tag, date and time of the commit
// (setup_version.cmake writes setup_version.h).
#include "setup_version.h"

extern "C" {
extern const char version_text[];
#if defined(TOVAK_HOST)
const char version_text[] = TOVAK_VERSION_TEXT;
#else
__attribute__((section(".version_text"), used)) const char version_text[] = TOVAK_VERSION_TEXT;
#endif
}
