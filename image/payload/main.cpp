// tovak_payload: the payload step of the protected-mode image build.
//
//   tovak_payload prepare --kernel ELF --gzip OUT.gz --constants OUT.h
//       Checks the kernel ELF, compresses it, works out moved_image_offset
//       and writes the gzip member and the constants head.S is assembled
//       with.
//   tovak_payload layout --elf IMAGE.elf --bin IMAGE.bin --out IMAGE.layout
//       Checks the linked image and writes its layout (key=0xHEX lines).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "input_file.h"
#include "payload.h"

namespace {

using namespace tovak::payload;

// Prints the reason itself, so callers only have to turn an empty result into exit status 1.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::string error;
    auto data = tovak::image::read_input_file(path, error);
    if (!data) std::fprintf(stderr, "tovak_payload: %s\n", error.c_str());
    return data;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // Closing before the test flushes buffered bytes, so a write that fails only then is still
    // noticed. A failed open also shows up here, because the stream stays in its failed state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "tovak_payload: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

int usage() {
    std::fputs("usage: tovak_payload prepare --kernel ELF --gzip OUT.gz --constants OUT.h\n"
               "       tovak_payload layout --elf IMAGE.elf --bin IMAGE.bin --out IMAGE.layout\n",
               stderr);
    // Status 2 marks a wrong command line; refused input and file errors give 1.
    return 2;
}

// Values of the named options; false when one is missing or unknown.
bool parse_options(int argc, char** argv, std::vector<std::pair<const char*, std::string*>> options) {
    // Options start after the program and subcommand names and come in pairs, name then value.
    // Values go straight into the caller's strings, and a repeated option keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        bool known = false;
        for (auto& [name, value] : options)
            if (std::strcmp(argv[i], name) == 0 && i + 1 < argc) {
                *value = argv[i + 1];
                known = true;
            }
        // A known name at the very end, with no value after it, also lands here because i + 1 <
        // argc failed.
        if (!known) return false;
    }
    // An empty string stands for "not given", so an option passed with an empty value is refused
    // as missing.
    for (auto& [name, value] : options)
        if (value->empty()) return false;
    return true;
}

// Writes nothing until the path, the kernel and the plan have been accepted, so a refusal leaves
// existing output files untouched.
int prepare(int argc, char** argv) {
    std::string kernel, gzip, constants;
    if (!parse_options(argc, argv, {{"--kernel", &kernel}, {"--gzip", &gzip}, {"--constants", &constants}}))
        return usage();
    // The path goes into the constants header, where a quote, backslash or newline would break the
    // quoted string.
    if (gzip.find_first_of("\"\\\n") != std::string::npos) {
        std::fprintf(stderr, "tovak_payload: %s: the payload path cannot be quoted for the assembler\n",
                     gzip.c_str());
        return 1;
    }
    const auto elf = read_file(kernel);
    if (!elf) return 1;
    const prepared_payload p = prepare_payload(*elf);
    if (!p.ok) {
        std::fprintf(stderr, "tovak_payload: kernel %s refused: %s\n", kernel.c_str(), p.error.c_str());
        return 1;
    }
    // Only a note on stderr: the step goes on with the raised offset and can still succeed.
    if (p.plan.raised)
        std::fprintf(stderr,
                     "tovak_payload: note: moved_image_offset raised from the formula's %#llx to %#llx "
                     "(stream needs %#llx, code needs %#llx)\n",
                     (unsigned long long)p.plan.formula_offset, (unsigned long long)p.plan.moved_image_offset,
                     (unsigned long long)p.plan.stream_offset, (unsigned long long)p.plan.code_offset);
    // The casts give each argument the type %llx expects, whatever the width of the field's own
    // type.
    std::printf("tovak_payload: kernel %#llx bytes (memory %#llx), gzip member %#llx bytes, "
                "greatest lead of output over input %#llx, moved_image_offset %#llx\n",
                (unsigned long long)p.kernel_image_size, (unsigned long long)p.kernel_memory_size,
                (unsigned long long)p.member.size(), (unsigned long long)p.lead.max_lead,
                (unsigned long long)p.plan.moved_image_offset);
    const std::string header = constants_header(p, gzip);
    // The gzip member goes first; if it cannot be written, the constants file is not touched.
    if (!write_file(gzip, p.member.data(), p.member.size())) return 1;
    if (!write_file(constants, header.data(), header.size())) return 1;
    return 0;
}

int layout(int argc, char** argv) {
    std::string elf_path, bin_path, out;
    if (!parse_options(argc, argv, {{"--elf", &elf_path}, {"--bin", &bin_path}, {"--out", &out}}))
        return usage();
    const auto elf = read_file(elf_path);
    // Both files are read before either result is tested, so one run reports both when both are
    // unreadable.
    const auto bin = read_file(bin_path);
    if (!elf || !bin) return 1;
    const image_check c = check_linked_image(*elf, *bin);
    if (!c.errors.empty()) {
        // Unlike the kernel check, which stops at its first broken rule, this one returns a list,
        // and each entry gets its own line. No layout is written then.
        for (const std::string& e : c.errors) std::fprintf(stderr, "tovak_payload: %s: %s\n", elf_path.c_str(), e.c_str());
        return 1;
    }
    const std::string text = tovak::image::pm_layout_text(c.layout);
    return write_file(out, text.data(), text.size()) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the comparisons, which read argv[1].
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "prepare") == 0) return prepare(argc, argv);
    if (std::strcmp(argv[1], "layout") == 0) return layout(argc, argv);
    return usage();
}
