// The decompressor's own command-line lookup (command_line.cpp), the hook
// that the shared serial console set-up reads its options through: the
// line that current_boot_params names.
#include <gtest/gtest.h>

#include <cstring>

#include "cmdline_scan.h"
#include "console.h"
#include "fake_hw.h"
#include "tovak/boot_params.h"

namespace {

// Two tests point current_boot_params at a zeroed record, call find_option_value and check its
// result and the buffer. TearDown clears the pointer, since the record dies with the fixture.
constexpr char sentinel = 0x55;

class FindOptionValue : public ::testing::Test {
protected:
    void SetUp() override { current_boot_params = &params_; }
    void TearDown() override { current_boot_params = nullptr; }
    tovak::boot_params params_{};
};

TEST_F(FindOptionValue, JoinsBothHalvesOfTheAddress) {
    fake::scope fs;
    char low_line[] = "console=low";
    char high_line[] = "console=high";
    fs.m.map(0x2000, low_line, sizeof low_line);
    fs.m.map(0x100002000ull, high_line, sizeof high_line);
    params_.boot_header.command_line_address = 0x2000;

    char buffer[32];
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "low");

    // Only the high half changes: the address becomes 0x100002000. A lookup that dropped the upper
    // 32 bits would still find "low" at 0x2000.
    params_.command_line_address_high = 1;
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "high");
}

TEST_F(FindOptionValue, NoCommandLine) {
    fake::scope fs;
    char buffer[4];
    std::memset(buffer, sentinel, sizeof buffer);
    // The record's command line address is 0, so the result is -1 and the buffer keeps its
    // sentinel bytes.
    EXPECT_EQ(find_option_value("console", buffer, sizeof buffer), -1);
    for (char b : buffer) EXPECT_EQ(b, sentinel);
}

} // namespace
