// A fake firmware of either width with the stub's interface record pointed
// at it: the starting point of every EFI stub test.
#pragma once

#include <gtest/gtest.h>

#include "efi_stub.h"
#include "fake_uefi.h"

namespace stub_test {

// Parameter: whether the firmware is 64-bit.
class both_widths : public ::testing::TestWithParam<bool> {
protected:
    fake::uefi_firmware fw{GetParam()};
    tovak::firmware_interface record = fw.interface_record();

    void SetUp() override {
        tovak::current_interface = nullptr;
        tovak::current_system_table = 0;
        ASSERT_TRUE(tovak::fill_firmware_interface(&record));
    }
};

inline std::string width_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "firmware64" : "firmware32";
}

#define STUB_TEST_BOTH_WIDTHS(suite) \
    INSTANTIATE_TEST_SUITE_P(widths, suite, ::testing::Bool(), stub_test::width_name)

} // namespace stub_test
