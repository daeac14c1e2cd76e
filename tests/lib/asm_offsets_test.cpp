// The generated tovak_asm_offsets.h against the records it is made from:
// a marker the extraction misreads (sign, width, base) or a value taken
// from the wrong field shows here before any boot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "tovak/boot_constants.h"
#include "tovak/boot_params.h"
#include "tovak/firmware_interface.h"
#include "tovak/hw/bios_call.h"
#include "tovak/hw/cpu.h"
#include "tovak_asm_offsets.h"
#include "uefi_defs.h"

namespace {

// Each row pairs two values that reach the test by separate routes, the generated macro and the
// compiler's own view of the C++ record. Agreement therefore says something about the extraction,
// not merely that one number equals itself.
struct value_case {
    // Used only in the failure message. The macro is already replaced by its number in the next
    // column, so without this string a mismatch would not tell which marker is wrong.
    const char* name;
    // Held at 64 bits so that a badly extended value stays visible: a byte 0x80 that came out as
    // 0xFFFFFFFFFFFFFF80 differs here, while a narrower type could cut both down to the same
    // number. A negative literal does not even compile, because braces refuse to narrow it to an
    // unsigned type.
    uint64_t generated;
    // Worked out from the headers when this test is compiled, so it follows a moved or resized
    // field at once. The generated column changes only when the offsets header is made again, so a
    // stale header shows as a mismatch.
    uint64_t record;
};

// offsetof on boot_header counts from the start of that nested record, while the BP_ values count
// from the start of boot_params, so the header's own position is added. For setup_data the sum is
// 0x250, the byte where the setup data chain test expects the field; the bare offset would fall
// short by the header's position.
constexpr uint64_t header_field(size_t offset) { return offsetof(tovak::boot_params, boot_header) + offset; }

using tovak::boot_header;
using tovak::boot_params;
using tovak::firmware_interface;
using tovak::firmware_paging;

const value_case cases[] = {
    {"BP_SIZE", BP_SIZE, sizeof(boot_params)},
    {"BP_SCREEN_INFO", BP_SCREEN_INFO, offsetof(boot_params, screen_info)},
    {"BP_INITRD_ADDRESS_HIGH", BP_INITRD_ADDRESS_HIGH, offsetof(boot_params, initrd_address_high)},
    {"BP_INITRD_SIZE_HIGH", BP_INITRD_SIZE_HIGH, offsetof(boot_params, initrd_size_high)},
    {"BP_COMMAND_LINE_ADDRESS_HIGH", BP_COMMAND_LINE_ADDRESS_HIGH,
     offsetof(boot_params, command_line_address_high)},
    {"BP_FIRMWARE_INFO", BP_FIRMWARE_INFO, offsetof(boot_params, firmware_info)},
    {"BP_E801_MEMORY_KIB", BP_E801_MEMORY_KIB, offsetof(boot_params, e801_memory_kib)},
    {"BP_SCRATCH_WORD", BP_SCRATCH_WORD, offsetof(boot_params, scratch_word)},
    {"BP_ADDRESS_RANGE_COUNT", BP_ADDRESS_RANGE_COUNT, offsetof(boot_params, address_range_count)},
    {"BP_BOOT_HEADER", BP_BOOT_HEADER, offsetof(boot_params, boot_header)},
    {"BP_ADDRESS_RANGE_TABLE", BP_ADDRESS_RANGE_TABLE, offsetof(boot_params, address_range_table)},
    {"BP_SETUP_SECTOR_COUNT", BP_SETUP_SECTOR_COUNT, header_field(offsetof(boot_header, setup_sector_count))},
    {"BP_VIDEO_MODE_REQUEST", BP_VIDEO_MODE_REQUEST, header_field(offsetof(boot_header, video_mode_request))},
    {"BP_BOOT_SIGNATURE", BP_BOOT_SIGNATURE, header_field(offsetof(boot_header, boot_signature))},
    {"BP_ENTRY_JUMP", BP_ENTRY_JUMP, header_field(offsetof(boot_header, entry_jump))},
    {"BP_HEADER_MAGIC", BP_HEADER_MAGIC, header_field(offsetof(boot_header, header_magic))},
    {"BP_PROTOCOL_VERSION", BP_PROTOCOL_VERSION, header_field(offsetof(boot_header, protocol_version))},
    {"BP_LOADER_ID", BP_LOADER_ID, header_field(offsetof(boot_header, loader_id))},
    {"BP_LOAD_FLAGS", BP_LOAD_FLAGS, header_field(offsetof(boot_header, load_flags))},
    {"BP_ENTRY32_ADDRESS", BP_ENTRY32_ADDRESS, header_field(offsetof(boot_header, entry32_address))},
    {"BP_INITRD_ADDRESS", BP_INITRD_ADDRESS, header_field(offsetof(boot_header, initrd_address))},
    {"BP_INITRD_SIZE", BP_INITRD_SIZE, header_field(offsetof(boot_header, initrd_size))},
    {"BP_HEAP_END_OFFSET", BP_HEAP_END_OFFSET, header_field(offsetof(boot_header, heap_end_offset))},
    {"BP_COMMAND_LINE_ADDRESS", BP_COMMAND_LINE_ADDRESS, header_field(offsetof(boot_header, command_line_address))},
    {"BP_INITRD_ADDRESS_LIMIT", BP_INITRD_ADDRESS_LIMIT, header_field(offsetof(boot_header, initrd_address_limit))},
    {"BP_LOAD_ALIGNMENT", BP_LOAD_ALIGNMENT, header_field(offsetof(boot_header, load_alignment))},
    {"BP_RELOCATABLE", BP_RELOCATABLE, header_field(offsetof(boot_header, relocatable))},
    {"BP_MIN_ALIGNMENT_LOG2", BP_MIN_ALIGNMENT_LOG2, header_field(offsetof(boot_header, min_alignment_log2))},
    {"BP_EXTENDED_LOAD_FLAGS", BP_EXTENDED_LOAD_FLAGS, header_field(offsetof(boot_header, extended_load_flags))},
    {"BP_COMMAND_LINE_MAX", BP_COMMAND_LINE_MAX, header_field(offsetof(boot_header, command_line_max))},
    {"BP_COMPRESSED_OFFSET", BP_COMPRESSED_OFFSET, header_field(offsetof(boot_header, compressed_offset))},
    {"BP_COMPRESSED_LENGTH", BP_COMPRESSED_LENGTH, header_field(offsetof(boot_header, compressed_length))},
    {"BP_SETUP_DATA", BP_SETUP_DATA, header_field(offsetof(boot_header, setup_data))},
    {"BP_PREFERRED_ADDRESS", BP_PREFERRED_ADDRESS, header_field(offsetof(boot_header, preferred_address))},
    {"BP_INIT_AREA_SIZE", BP_INIT_AREA_SIZE, header_field(offsetof(boot_header, init_area_size))},
    {"BP_FIRMWARE_HANDOVER_OFFSET", BP_FIRMWARE_HANDOVER_OFFSET,
     header_field(offsetof(boot_header, firmware_handover_offset))},
    // Flag bytes with the top bit set must not come out sign-extended.
    {"LOAD_FLAG_LOADED_HIGH", LOAD_FLAG_LOADED_HIGH, tovak::loaded_high_flag},
    {"LOAD_FLAG_NO_SEGMENT_RELOAD", LOAD_FLAG_NO_SEGMENT_RELOAD, tovak::no_segment_reload_flag},
    {"LOAD_FLAG_HEAP_VALID", LOAD_FLAG_HEAP_VALID, tovak::heap_valid_flag},
    {"BIOS_CALL_REGS_SIZE", BIOS_CALL_REGS_SIZE, sizeof(bios_call_regs)},
    {"FI_SIZE", FI_SIZE, sizeof(firmware_interface)},
    {"FI_IMAGE_HANDLE", FI_IMAGE_HANDLE, offsetof(firmware_interface, image_handle)},
    {"FI_SYSTEM_TABLE", FI_SYSTEM_TABLE, offsetof(firmware_interface, system_table)},
    {"FI_ALLOCATE_POOL_FN", FI_ALLOCATE_POOL_FN, offsetof(firmware_interface, allocate_pool_fn)},
    {"FI_ALLOCATE_PAGES_FN", FI_ALLOCATE_PAGES_FN, offsetof(firmware_interface, allocate_pages_fn)},
    {"FI_GET_MEMORY_MAP_FN", FI_GET_MEMORY_MAP_FN, offsetof(firmware_interface, get_memory_map_fn)},
    {"FI_FREE_POOL_FN", FI_FREE_POOL_FN, offsetof(firmware_interface, free_pool_fn)},
    {"FI_FREE_PAGES_FN", FI_FREE_PAGES_FN, offsetof(firmware_interface, free_pages_fn)},
    {"FI_LOCATE_HANDLE_FN", FI_LOCATE_HANDLE_FN, offsetof(firmware_interface, locate_handle_fn)},
    {"FI_HANDLE_PROTOCOL_FN", FI_HANDLE_PROTOCOL_FN, offsetof(firmware_interface, handle_protocol_fn)},
    {"FI_EXIT_BOOT_SERVICES_FN", FI_EXIT_BOOT_SERVICES_FN, offsetof(firmware_interface, exit_boot_services_fn)},
    {"FI_CONSOLE_OUT", FI_CONSOLE_OUT, offsetof(firmware_interface, console_out)},
    {"FI_SERVICE_CALLER", FI_SERVICE_CALLER, offsetof(firmware_interface, service_caller)},
    {"FI_IS_64BIT", FI_IS_64BIT, offsetof(firmware_interface, is_64bit)},
    {"FIRMWARE_PAGING_SIZE", FIRMWARE_PAGING_SIZE, sizeof(firmware_paging)},
    {"FIRMWARE_PAGING_CR0", FIRMWARE_PAGING_CR0, offsetof(firmware_paging, cr0)},
    {"FIRMWARE_PAGING_CR3", FIRMWARE_PAGING_CR3, offsetof(firmware_paging, cr3)},
    {"FIRMWARE_PAGING_CR4", FIRMWARE_PAGING_CR4, offsetof(firmware_paging, cr4)},
    // CR0_PG and MSR_EFER have bit 31 set: neither may come out
    // sign-extended to 64 bits.
    {"CR0_PE", CR0_PE, hw::cr0_protection_enable},
    {"CR0_TS", CR0_TS, hw::cr0_task_switched},
    {"CR0_PG", CR0_PG, hw::cr0_paging},
    {"CR4_PAE", CR4_PAE, hw::cr4_physical_address_extension},
    {"MSR_EFER", MSR_EFER, hw::msr_efer},
    {"EFER_LME_BIT", EFER_LME_BIT, hw::efer_long_mode_enable_bit},
    {"CODE_SELECTOR", CODE_SELECTOR, tovak::code_selector},
    {"DATA_SELECTOR", DATA_SELECTOR, tovak::data_selector},
    {"TASK_SELECTOR", TASK_SELECTOR, tovak::task_selector},
    // Descriptors are 64-bit values: none may lose its upper half.
    {"CODE64_DESCRIPTOR", CODE64_DESCRIPTOR, tovak::code64_descriptor},
    {"DATA_DESCRIPTOR", DATA_DESCRIPTOR, tovak::data_descriptor},
    {"TASK_DESCRIPTOR", TASK_DESCRIPTOR, tovak::task_descriptor},
    {"LOWEST_OUTPUT_ADDRESS", LOWEST_OUTPUT_ADDRESS, tovak::lowest_output_address},
    {"EFLAGS_ID", EFLAGS_ID, hw::eflags_cpuid},
    {"MSR_MISC_ENABLE", MSR_MISC_ENABLE, hw::msr_misc_enable},
    {"FIRMWARE_HANDOVER_OFFSET", FIRMWARE_HANDOVER_OFFSET, tovak::firmware_handover_offset},
    {"IMAGE_LOAD_ALIGNMENT", IMAGE_LOAD_ALIGNMENT, tovak::image_load_alignment},
    {"IMAGE_LOAD_ALIGNMENT_LOG2", IMAGE_LOAD_ALIGNMENT_LOG2, tovak::image_load_alignment_log2},
    // The signature's halves (the high one has bit 30 set, the low one not;
    // neither may pick up the other's bits).
    {"EFI_SYSTEM_TABLE_SIGNATURE_LOW", EFI_SYSTEM_TABLE_SIGNATURE_LOW, 0x20494249},
    {"EFI_SYSTEM_TABLE_SIGNATURE_HIGH", EFI_SYSTEM_TABLE_SIGNATURE_HIGH, 0x54535953},
    {"EFI32_SYSTEM_TABLE_CON_OUT", EFI32_SYSTEM_TABLE_CON_OUT, tovak::uefi::system_table_con_out.at32},
    {"EFI32_SYSTEM_TABLE_BOOT_SERVICES", EFI32_SYSTEM_TABLE_BOOT_SERVICES,
     tovak::uefi::system_table_boot_services.at32},
    {"EFI32_BOOT_ALLOCATE_PAGES", EFI32_BOOT_ALLOCATE_PAGES, tovak::uefi::boot_allocate_pages.at32},
    {"EFI32_TEXT_OUTPUT_STRING", EFI32_TEXT_OUTPUT_STRING, tovak::uefi::text_output_string.at32},
    {"EFI_LOADER_DATA", EFI_LOADER_DATA, tovak::uefi::EfiLoaderData},
    {"EFI_ALLOCATE_MAX_ADDRESS", EFI_ALLOCATE_MAX_ADDRESS, tovak::uefi::AllocateMaxAddress},
};

// The loop goes through the whole table in one test, so adding a row needs no further code.
TEST(AsmOffsets, EveryGeneratedValueIsTheRecordsOwn) {
    // EXPECT carries on after a mismatch, so one run lists all the wrong markers. gtest prints the
    // numbers in decimal: an offset of 0x250 appears as 592.
    for (const value_case& c : cases) EXPECT_EQ(c.generated, c.record) << c.name;
}

} // namespace
