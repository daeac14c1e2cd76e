// Writes the synthetic tool inputs (setup.bin, setup.layout, pm.bin,
// pm.layout) into a directory, for the tests that run the tool and an
// independent PE reader on files.
//
//   image_fixture_writer DIR [small|reference]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "image_fixture.h"

namespace {

// Success is reported only after the close. A stream that failed to open keeps its failed state
// through the write and the close, so the one test at the end covers opening, writing and closing.
bool write(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // Closing flushes what is still buffered, so a full disk shows in the stream state before that
    // state is tested.
    out.close();
    if (!out)
        std::fprintf(stderr, "image_fixture_writer: cannot write %s\n", path.c_str());
    return bool(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 ||
        (argc == 3 && std::strcmp(argv[2], "small") != 0 && std::strcmp(argv[2], "reference") != 0)) {
        std::fputs("usage: image_fixture_writer DIR [small|reference]\n", stderr);
        return 2;
    }
    const bool reference = argc == 3 && std::strcmp(argv[2], "reference") == 0;
    const image_fixture::image_inputs in =
        reference ? image_fixture::reference_inputs() : image_fixture::small_inputs();
    const std::string dir = argv[1];
    const std::string setup_text = image_fixture::setup_layout_text(in.setup);
    const std::string pm_text = tovak::image::pm_layout_text(in.pm.layout);
    // The && chain stops at the first file that fails. Files written before it stay in the
    // directory, and the exit status is 1, distinct from 2 for wrong arguments.
    const bool ok = write(dir + "/setup.bin", in.setup_bin.data(), in.setup_bin.size()) &&
                    write(dir + "/setup.layout", setup_text.data(), setup_text.size()) &&
                    write(dir + "/pm.bin", in.pm.bin.data(), in.pm.bin.size()) &&
                    write(dir + "/pm.layout", pm_text.data(), pm_text.size());
    return ok ? 0 : 1;
}
