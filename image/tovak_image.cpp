// tovak_image: assembles the boot image from the setup link and the
// protected-mode image, and checks an existing image.
//
//   tovak_image build --setup setup.bin --setup-layout setup.layout
//                     --pm pm.bin --pm-layout pm.layout --out FILE
//   tovak_image check FILE
//
// Exit status: 0 success; 1 a check failed or the inputs were refused;
// 2 usage errors, unreadable files and files that are no image at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "boot_image_layout.h"
#include "input_file.h"

namespace {

using namespace tovak::image;

constexpr int exit_ok = 0, exit_failed = 1, exit_error = 2;

void usage() {
    std::fputs("usage: tovak_image build --setup FILE --setup-layout FILE --pm FILE "
               "--pm-layout FILE --out FILE\n"
               "       tovak_image check FILE\n",
               stderr);
}

// Prints the reason itself, so callers only test the result and choose the exit status.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::string error;
    auto data = read_input_file(path, error);
    if (!data)
        std::fprintf(stderr, "tovak_image: %s\n", error.c_str());
    return data;
}

// Works in stages: arguments, then reading, parsing and assembling, and only then writing, so an
// input that is refused leaves an existing output file untouched. paths and options share their
// indexes, which makes paths[4] the --out file.
int build(int argc, char** argv) {
    const char* paths[5] = {};
    static const char* const options[5] = {"--setup", "--setup-layout", "--pm", "--pm-layout",
                                           "--out"};
    for (int i = 2; i < argc; i += 2) {
        int which = -1;
        for (int k = 0; k < 5; ++k)
            if (std::strcmp(argv[i], options[k]) == 0)
                which = k;
        // Refuses an unknown option, one without a value and one given twice. The order matters,
        // because paths[which] may be read only once which is known not to be -1. In "build --pm a
        // --out", i is 4 and argc 5, so the value of --out is missing.
        if (which < 0 || i + 1 >= argc || paths[which]) {
            usage();
            return exit_error;
        }
        paths[which] = argv[i + 1];
    }
    for (const char* p : paths) {
        if (!p) {
            usage();
            return exit_error;
        }
    }
    // Asked before any work is done; otherwise the mistake would surface only at the rename.
    if (is_directory(paths[4])) {
        std::fprintf(stderr, "tovak_image: --out %s is a directory; name the image file to write\n",
                     paths[4]);
        return exit_error;
    }
    // All four files are read before the results are tested, so one run names each file that
    // cannot be read.
    const auto setup_bin = read_file(paths[0]);
    const auto setup_text = read_file(paths[1]);
    const auto pm_bin = read_file(paths[2]);
    const auto pm_text = read_file(paths[3]);
    if (!setup_bin || !setup_text || !pm_bin || !pm_text)
        return exit_error;

    setup_layout setup;
    pm_layout pm;
    std::string error;
    // The file's bytes carry no terminating zero, so the view is given its length. Text that does
    // not parse is a refused input and exits with 1, unlike an unreadable file.
    if (!parse_setup_layout(std::string_view(reinterpret_cast<const char*>(setup_text->data()),
                                             setup_text->size()),
                            setup, error)) {
        std::fprintf(stderr, "tovak_image: %s: %s\n", paths[1], error.c_str());
        return exit_failed;
    }
    if (!parse_pm_layout(std::string_view(reinterpret_cast<const char*>(pm_text->data()),
                                          pm_text->size()),
                         pm, error)) {
        std::fprintf(stderr, "tovak_image: %s: %s\n", paths[3], error.c_str());
        return exit_failed;
    }

    const build_result result = assemble_image(*setup_bin, setup, *pm_bin, pm);
    for (const std::string& e : result.errors)
        std::fprintf(stderr, "tovak_image: %s\n", e.c_str());
    if (!result.errors.empty())
        return exit_failed;
    for (const std::string& n : result.notes)
        std::fprintf(stderr, "tovak_image: note: %s\n", n.c_str());

    // Write next to the target and rename, so that a failed write never
    // leaves a half image under the final name.
    const std::string out = paths[4];
    // Adding a suffix to the full path keeps the temporary file in the target's directory, so the
    // rename does not have to cross file systems.
    const std::string temporary = out + ".partial";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(result.image.data()),
                   std::streamsize(result.image.size()));
        // Buffered data may reach the disk only at close, so the stream is tested afterwards. A
        // failed open or write also leaves it in a failed state, and this one test covers all
        // three.
        file.close();
        if (!file) {
            std::fprintf(stderr, "tovak_image: cannot write %s\n", temporary.c_str());
            std::remove(temporary.c_str());
            return exit_error;
        }
    }
    if (std::rename(temporary.c_str(), out.c_str()) != 0) {
        // errno is read for the message before std::remove runs, as that call could change it.
        std::fprintf(stderr, "tovak_image: cannot rename %s to %s: %s\n", temporary.c_str(),
                     out.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
        return exit_error;
    }
    return exit_ok;
}

int check(int argc, char** argv) {
    if (argc != 3) {
        usage();
        return exit_error;
    }
    const auto data = read_file(argv[2]);
    if (!data)
        return exit_error;
    const check_report report = check_image(*data);
    // The failures and the summary are looked at only after readable has been confirmed. Findings
    // about the image go to standard output, while the reason it could not be read goes to
    // standard error.
    if (!report.readable) {
        std::fprintf(stderr, "tovak_image: %s: %s\n", argv[2], report.error.c_str());
        return exit_error;
    }
    for (const check_failure& f : report.failures)
        std::printf("%s: %s\n", argv[2], f.message.c_str());
    if (!report.failures.empty())
        return exit_failed;
    std::printf("%s: %s\n", argv[2], report.summary.c_str());
    return exit_ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "build") == 0)
        return build(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "check") == 0)
        return check(argc, argv);
    usage();
    return exit_error;
}
