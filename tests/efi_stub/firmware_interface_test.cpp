/*
 * Runs the stub's interface setup, console output and GUID constants against a fake firmware. The
 * interface tests hand fill_firmware_interface a record taken from the fake, then compare the
 * record and the two globals it sets, current_interface and current_system_table, with what the
 * fake holds. The print tests run stub code inside fw.run and afterwards read the fake's call and
 * console logs, which have to be cleared between cases because they accumulate. The GUID test
 * needs no firmware and compares raw bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub.h"
#include "fake_uefi.h"
#include "stub_fixture.h"

namespace {

using stub_test::both_widths;

// ------------------------------------------------- fill_firmware_interface

class FillFirmwareInterface : public ::testing::TestWithParam<bool> {
protected:
    // fw has to stay declared before record: members are initialised in declaration order, and
    // record is read out of fw.
    fake::uefi_firmware fw{GetParam()};
    tovak::firmware_interface record = fw.interface_record();
};

TEST_P(FillFirmwareInterface, CopiesTheConsoleAndTheEightServicesOfItsWidth) {
    const tovak::firmware_interface before = record;
    // Both globals are cleared first, so the checks on them below can pass only if this call sets
    // them.
    tovak::current_interface = nullptr;
    tovak::current_system_table = 0;
    ASSERT_TRUE(tovak::fill_firmware_interface(&record));

    EXPECT_EQ(tovak::current_interface, &record);
    EXPECT_EQ(tovak::get_current_interface(), &record);
    EXPECT_EQ(tovak::current_system_table, fw.system_table);
    EXPECT_EQ(record.console_out, fw.con_out);
    const std::pair<uint64_t, const char*> services[] = { // copies of the packed fields
        {uint64_t(record.allocate_pool_fn), "AllocatePool"},   {uint64_t(record.allocate_pages_fn), "AllocatePages"},
        {uint64_t(record.get_memory_map_fn), "GetMemoryMap"},  {uint64_t(record.free_pool_fn), "FreePool"},
        {uint64_t(record.free_pages_fn), "FreePages"},         {uint64_t(record.locate_handle_fn), "LocateHandle"},
        {uint64_t(record.handle_protocol_fn), "HandleProtocol"},
        {uint64_t(record.exit_boot_services_fn), "ExitBootServices"},
    };
    // Each field is compared with the address of its own service, so two swapped pointers fail
    // even though both point at real services.
    for (const auto& [field, name] : services)
        EXPECT_EQ(field, fw.function_address(name)) << name;
    // What the entry code wrote stays.
    EXPECT_EQ(record.image_handle, before.image_handle);
    EXPECT_EQ(record.system_table, before.system_table);
    EXPECT_EQ(record.service_caller, before.service_caller);
    EXPECT_EQ(record.is_64bit, before.is_64bit);

    // A second run over the filled record gives the same record.
    const tovak::firmware_interface first = record;
    ASSERT_TRUE(tovak::fill_firmware_interface(&record));
    EXPECT_EQ(std::memcmp(&first, &record, sizeof record), 0);
}

TEST_P(FillFirmwareInterface, AWrongSignatureLeavesEveryServiceFieldAsItWas) {
    // Bytes 0, 3 and 7 are the start, the inside and the end of the 8-byte signature, so a
    // comparison of just one 4-byte half would be caught. The XOR flips a single bit, and the byte
    // is restored at the end of the pass so that the next pass again has exactly one wrong byte.
    for (int byte : {0, 3, 7}) {
        const uint64_t table = fw.system_table;
        const uint8_t original = *reinterpret_cast<uint8_t*>(table + byte);
        *reinterpret_cast<uint8_t*>(table + byte) ^= 0x20;

        tovak::firmware_interface r = fw.interface_record();
        const uint64_t sentinel = 0x5A5A000000000000ull;
        // Nine 8-byte slots from offset 0x10 up to 0x57 get distinct values, so the memcmp below
        // notices a write to any of them, and a swap as well. memcpy is used because the record is
        // packed and its fields need not be aligned.
        for (int i = 0; i < 9; ++i) {
            const uint64_t v = sentinel + uint64_t(i);
            std::memcpy(reinterpret_cast<uint8_t*>(&r) + 0x10 + 8 * i, &v, 8);
        }
        const tovak::firmware_interface before = r;
        tovak::current_interface = nullptr;
        EXPECT_FALSE(tovak::fill_firmware_interface(&r)) << "byte " << byte;
        EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0) << "byte " << byte;
        // The record is still made current.
        EXPECT_EQ(tovak::current_interface, &r);
        EXPECT_EQ(tovak::current_system_table, fw.system_table);
        *reinterpret_cast<uint8_t*>(table + byte) = original;
    }
    // Rejecting the signature takes memory reads alone; no service may be called through a table
    // that failed the check.
    EXPECT_TRUE(fw.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(widths, FillFirmwareInterface, ::testing::Bool(), stub_test::width_name);

// ------------------------------------------------------------ console

class FirmwarePrint : public both_widths {};

TEST_P(FirmwarePrint, SendsOneCharacterPerCallWithCarriageReturnBeforeEachLineFeed) {
    struct print_case {
        const char* text;
        std::vector<std::u16string> writes;
    };
    // A line feed becomes two writes, so "a\nb\n" gives six writes from four characters, while a
    // lone carriage return is not doubled. The high bytes show the sign extension: 0x80 is -128 as
    // a signed byte and goes out as 0xFF80, not 0x0080.
    const print_case cases[] = {
        {"", {}},
        {"ok", {u"o", u"k"}},
        {"a\nb\n", {u"a", u"\r", u"\n", u"b", u"\r", u"\n"}},
        {"\n\n", {u"\r", u"\n", u"\r", u"\n"}},
        {"\r", {u"\r"}},
        // Bytes above 0x7F are widened as signed bytes.
        {"\x80\xE9\xFF", {std::u16string(1, char16_t(0xFF80)), std::u16string(1, char16_t(0xFFE9)),
                          std::u16string(1, char16_t(0xFFFF))}},
    };
    for (const auto& c : cases) {
        fw.console_writes.clear();
        fw.calls.clear();
        fw.run([&] { tovak::firmware_print(c.text); });
        EXPECT_EQ(fw.console_writes, c.writes) << '"' << c.text << '"';
        EXPECT_EQ(fw.count("OutputString"), c.writes.size()) << '"' << c.text << '"';
        for (const auto& call : fw.calls) EXPECT_EQ(call.arg[0], fw.con_out);
    }
}

TEST_P(FirmwarePrint, Utf16TextGoesOutInOneCallAndItsStatusComesBack) {
    // Statuses as the firmware of each width produces them; 32-bit firmware
    // returns a 32-bit status that the call routine widens.
    struct status_case {
        uint64_t from_firmware;
        uint64_t seen_by_stub;
    };
    const std::vector<status_case> cases64 = {
        {0, 0}, {1, 1}, {0x8000000000000005ull, 0x8000000000000005ull},
        {0x800000000000000Eull, 0x800000000000000Eull}};
    // The error bits move to the top of the 64-bit value and the code stays at the bottom:
    // 0x80000005 becomes 0x8000000000000005. Plain zero extension would leave 0x0000000080000005,
    // and sign extension would give 0xFFFFFFFF80000005. The 0xA0000003 row shows that bit 29 moves
    // to bit 61 along with bit 31.
    const std::vector<status_case> cases32 = {
        {0, 0}, {1, 1}, {0x80000005u, 0x8000000000000005ull},
        {0x8000000Eu, 0x800000000000000Eull}, {0xA0000003u, 0xA000000000000003ull}};
    for (const auto& c : GetParam() ? cases64 : cases32) {
        fw.console_writes.clear();
        // The handler collects one string per call, up to the terminating zero unit, so text sent
        // in pieces would show up as several entries in console_writes.
        fw.set_handler("OutputString", [&](fake::call& call) {
            std::u16string text;
            for (uint64_t p = call.arg[1]; fake::uefi_firmware::u16(p) != 0; p += 2)
                text.push_back(char16_t(fake::uefi_firmware::u16(p)));
            call.fw.console_writes.push_back(text);
            return c.from_firmware;
        });
        // 0x1234 is not an expected status in either table, so a status that is not passed back
        // cannot match by chance.
        uint64_t status = 0x1234;
        fw.run([&] { status = tovak::firmware_print_utf16(u"Tovak \u00e9\r\n"); });
        EXPECT_EQ(status, c.seen_by_stub) << std::hex << c.from_firmware;
        ASSERT_EQ(fw.console_writes.size(), 1u);
        // The text arrives unchanged: unlike firmware_print, this routine adds no carriage return
        // before the line feed.
        EXPECT_EQ(fw.console_writes[0], u"Tovak \u00e9\r\n");
    }
}

STUB_TEST_BOTH_WIDTHS(FirmwarePrint);

// -------------------------------------------------------------- GUIDs

TEST(UefiIdentifiers, MatchTheirRegistryForm) {
    struct guid_case {
        const tovak::uefi::guid& constant;
        const fake::efi::guid_value& expected;
        const char* name;
    };
    const guid_case cases[] = {
        {tovak::uefi::EFI_LOADED_IMAGE_PROTOCOL_GUID, fake::efi::loaded_image_protocol, "loaded image"},
        {tovak::uefi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fake::efi::simple_file_system_protocol,
         "simple file system"},
        {tovak::uefi::EFI_FILE_INFO_ID, fake::efi::file_info_id, "file info"},
        {tovak::uefi::EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, fake::efi::graphics_output_protocol,
         "graphics output"},
        {tovak::uefi::EFI_CONSOLE_OUT_DEVICE_GUID, fake::efi::console_out_device, "console out"},
        {tovak::uefi::EFI_UGA_DRAW_PROTOCOL_GUID, fake::efi::uga_draw_protocol, "UGA draw"},
        {tovak::uefi::EFI_PCI_IO_PROTOCOL_GUID, fake::efi::pci_io_protocol, "PCI I/O"},
    };
    // All 16 raw bytes are compared, so the byte order of the integer fields inside each GUID
    // counts too, not just their values.
    for (const auto& c : cases)
        EXPECT_EQ(std::memcmp(&c.constant, c.expected.bytes, 16), 0) << c.name;
}

} // namespace
