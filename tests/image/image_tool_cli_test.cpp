// The tovak_image program itself: its two modes on files, their output
// lines and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "boot_image_layout.h"
#include "image_fixture.h"

#ifndef TOVAK_IMAGE_TOOL
#error "TOVAK_IMAGE_TOOL must name the tovak_image program"
#endif

namespace {

namespace fs = std::filesystem;
using image_fixture::bytes;

// A status of -1 stands for a program that could not be started or did not exit normally; the
// tests expect 0, 1 or 2, so it can match none of them.
struct run_result {
    int status;
    std::string output; // stdout and stderr together
};

// The string goes through popen's shell unquoted, so blanks separate arguments and a path
// containing one would be split. An empty string runs the tool with no arguments. popen captures
// stdout alone, hence the 2>&1.
run_result run(const std::string& arguments) {
    const std::string command = std::string(TOVAK_IMAGE_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    size_t n;
    // Reading on until fread returns 0 drains the pipe before pclose; closing it earlier could
    // kill a tool that is still writing and change its status.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code, so the macros have to unpack it before it
    // can be compared with 0, 1 or 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each test gets a fresh directory holding a consistent set of the four input files. A test
// damages inputs by overwriting files there, and inputs_ stays as the good copy to restore from.
class ImageTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tovak-image-cli-XXXXXX";
        // A fatal failure here makes gtest skip the test body, so no test writes its files
        // relative to an empty dir_.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        inputs_ = image_fixture::small_inputs();
        write_inputs(inputs_);
    }
    // gtest also runs this after an ASSERT has ended the body early, so a failed test leaves no
    // directory behind.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Opening truncates an existing file, which lets a test replace an input. The stream closes on
    // return, so the data is complete before run() starts the tool.
    void write(const char* name, const bytes& data) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    void write(const char* name, const std::string& text) const {
        std::ofstream out(path(name), std::ios::binary);
        out << text;
    }
    // A file that cannot be opened reads as empty, so a missing image shows up as a failed
    // comparison.
    bytes read(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void write_inputs(const image_fixture::image_inputs& in) const {
        write("setup.bin", in.setup_bin);
        write("setup.layout", image_fixture::setup_layout_text(in.setup));
        write("pm.bin", in.pm.bin);
        write("pm.layout", tovak::image::pm_layout_text(in.pm.layout));
    }
    // Only the output name varies; the inputs keep fixed names, so a test changes what is built by
    // rewriting those files before the run.
    std::string build_arguments(const char* out = "image") const {
        return "build --setup " + path("setup.bin") + " --setup-layout " + path("setup.layout") +
               " --pm " + path("pm.bin") + " --pm-layout " + path("pm.layout") + " --out " +
               path(out);
    }

    fs::path dir_;
    image_fixture::image_inputs inputs_;
};

TEST_F(ImageTool, BuildWritesTheAssembledImageAndCheckAcceptsIt) {
    const run_result built = run(build_arguments());
    ASSERT_EQ(built.status, 0) << built.output;
    // The expected bytes are assembled in this process from the same inputs, so the command line
    // must produce exactly what the fixture's build does.
    EXPECT_EQ(read("image"), image_fixture::build(inputs_));
    EXPECT_FALSE(fs::exists(path("image.partial")));

    const run_result checked = run("check " + path("image"));
    EXPECT_EQ(checked.status, 0) << checked.output;
    // Position 0 means the line starts the output. With the newline count of 1 below, no warning
    // can come before or after it.
    EXPECT_EQ(checked.output.find(path("image") + ": boot image consistent: "), 0u)
        << checked.output;
    EXPECT_EQ(std::count(checked.output.begin(), checked.output.end(), '\n'), 1)
        << checked.output;
}

TEST_F(ImageTool, CheckPrintsOneLinePerFailedRule) {
    bytes img = image_fixture::build(inputs_);
    image_fixture::write_le(img, 0x0BA, 4, 0x1000);                                 // SectionAlignment
    // Adding 0x1000 to the stored value, rather than setting a fixed one, guarantees a mismatch
    // with SizeOfImage whatever the size of the fixture's image.
    image_fixture::write_le(img, 0x260, 4, image_fixture::read_le(img, 0x260, 4) + 0x1000); // init_area_size
    // Exactly two lines are expected at the end, so the resealed image may break no rule besides
    // the two damaged above.
    image_fixture::reseal(img);
    write("damaged", img);
    const run_result r = run("check " + path("damaged"));
    // Status 1 means the file was checked and found inconsistent; a file that cannot be checked at
    // all gives 2, as the next test expects.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(path("damaged") + ": image-size: SizeOfImage 0x"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(path("damaged") +
                            ": section-alignment: SectionAlignment 0x1000 differs from "
                            "load_alignment 0x200000\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
}

TEST_F(ImageTool, CheckErrorsOnFilesThatAreNoImage) {
    write("empty", bytes{});
    write("garbage", image_fixture::pseudo_random(5000, 1));
    bytes img = image_fixture::build(inputs_);
    // Dropping the last 100 bytes leaves the start of the image intact, so the complaint must be
    // about length and not about "MZ".
    img.resize(img.size() - 100);
    write("cut", img);
    struct error_case {
        std::string arguments;
        std::string output_part;
    };
    // The last four cases are malformed command lines. "check a b" must give the usage text and
    // not "cannot open", although neither file exists.
    const error_case cases[] = {
        {"check " + path("empty"), "file is empty"},
        {"check " + path("garbage"), "not a boot image: no \"MZ\""},
        {"check " + path("cut"), "truncated: file is 0x"},
        {"check " + path("missing"), "cannot open"},
        {"check " + dir_.string(), dir_.string() + " is a directory, not a file"},
        {"check", "usage:"},
        {"check a b", "usage:"},
        {"", "usage:"},
        {"inspect x", "usage:"},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments << ": " << r.output;
        EXPECT_NE(r.output.find(c.output_part), std::string::npos) << c.arguments << ": "
                                                                   << r.output;
    }
}

// The steps share one directory and none may succeed, because every later check relies on "image"
// never having been written. Inputs are restored between steps so that each refusal has a single
// cause.
TEST_F(ImageTool, BuildRefusalsLeaveNoImage) {
    // Refused inputs: exit 1 with the reason, and no output file.
    image_fixture::image_inputs bad = inputs_;
    // This byte is load_flags in the setup binary; the layout file stays as it was, so only the
    // flag value can be refused.
    bad.setup_bin[0x211] = 0x80;
    write_inputs(bad);
    run_result r = run(build_arguments());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("boot_header load_flags 0x80 differs from 0x1"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(path("image")));

    write_inputs(inputs_);
    // One key is present and the next is absent, so the message must name compressed_length, not
    // the file as a whole.
    write("pm.layout", std::string("compressed_offset=0x3B4\n"));
    r = run(build_arguments());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("pm.layout: missing key compressed_length"), std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(path("image")));

    // An input that is a directory, and a directory named as the output:
    // exit 2 with the reason, and nothing written.
    write_inputs(inputs_);
    fs::create_directory(path("out_dir"));
    struct path_case {
        std::string arguments;
        std::string line;
    };
    const path_case path_cases[] = {
        {build_arguments("out_dir"), "tovak_image: --out " + path("out_dir") +
                                         " is a directory; name the image file to write\n"},
        {"build --setup " + dir_.string() + " --setup-layout " + path("setup.layout") + " --pm " +
             path("pm.bin") + " --pm-layout " + path("pm.layout") + " --out " + path("image"),
         "tovak_image: " + dir_.string() + " is a directory, not a file\n"},
    };
    for (const path_case& c : path_cases) {
        r = run(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments << ": " << r.output;
        // The whole output is compared here, so an extra line fails the case, unlike the substring
        // searches above.
        EXPECT_EQ(r.output, c.line);
        EXPECT_FALSE(fs::exists(path("image"))) << c.arguments;
        // Looking inside out_dir also catches a file written into the directory that was named as
        // the output.
        EXPECT_TRUE(fs::is_empty(path("out_dir"))) << c.arguments;
    }

    // Usage errors: exit 2.
    for (const std::string& arguments :
         {std::string("build --setup ") + path("setup.bin"),
          build_arguments() + " --out " + path("again"), build_arguments() + " --extra x",
          std::string("build --setup ") + path("nothing") + " --setup-layout " +
              path("setup.layout") + " --pm " + path("pm.bin") + " --pm-layout " +
              path("pm.layout") + " --out " + path("image")}) {
        // The cases are missing options, a repeated --out, an unknown option, and a complete
        // command whose setup file does not exist; that last one shares status 2.
        r = run(arguments);
        EXPECT_EQ(r.status, 2) << arguments << ": " << r.output;
        EXPECT_FALSE(fs::exists(path("image"))) << arguments;
    }
}

// `make image` names what is wrong with its arguments before it configures
// or builds anything.
TEST(MakeImage, RefusesAKernelItCannotReadAndAnOutputThatIsNoFile) {
    char pattern[] = "/tmp/tovak-make-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string kernel = (dir / "kernel.elf").string();
    // The temporary stream closes at the end of the statement. The text is no ELF file, so the OUT
    // cases pass only if OUT is refused before the kernel's contents matter.
    std::ofstream(kernel) << "not looked at";
    fs::create_directory(dir / "out");
    struct make_case {
        std::string arguments;
        std::string line;
    };
    // Each case has one fault: the first two pair a bad KERNEL with a usable OUT, the other three
    // a readable KERNEL with a bad OUT.
    const make_case cases[] = {
        {"KERNEL=" + dir.string() + " OUT=" + (dir / "image").string(),
         "make image: KERNEL=" + dir.string() + " is a directory, not a kernel ELF file\n"},
        {"KERNEL=" + (dir / "missing.elf").string() + " OUT=" + (dir / "image").string(),
         "make image: KERNEL=" + (dir / "missing.elf").string() + ": no such file\n"},
        {"KERNEL=" + kernel + " OUT=" + (dir / "out").string(),
         "make image: OUT=" + (dir / "out").string() + " is a directory; name the image file to write\n"},
        {"KERNEL=" + kernel + " OUT=" + (dir / "image").string() + "/",
         "make image: OUT=" + (dir / "image").string() + "/ ends in /; name the image file to write\n"},
        {"KERNEL=" + kernel + " OUT=" + (dir / "none" / "image").string(),
         "make image: OUT=" + (dir / "none" / "image").string() + ": the directory " +
             (dir / "none").string() + "/ does not exist\n"},
    };
    for (const make_case& c : cases) {
        // The silent options keep make from printing anything ahead of the expected message. BUILD
        // points into the temporary directory, so a run that went too far would leave its traces
        // there.
        const std::string command = "make --no-print-directory -s -C " TOVAK_SOURCE_DIR " image " +
                                    c.arguments + " BUILD=" + (dir / "build").string() + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, n);
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.arguments;
        // rfind with position 0 tests for a prefix; equality would fail because make adds its own
        // error line after the message.
        EXPECT_EQ(output.rfind(c.line, 0), 0u) << c.arguments << ": " << output;
        EXPECT_FALSE(fs::exists(dir / "build-image")) << c.arguments << ": went on to configure";
        EXPECT_FALSE(fs::exists(dir / "image")) << c.arguments;
        EXPECT_TRUE(fs::is_empty(dir / "out")) << c.arguments;
    }
    fs::remove_all(dir);
}

} // namespace
