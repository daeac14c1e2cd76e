// Offsets, sizes and flag values of the records, and the processor and
// image constants (tovak/hw/cpu.h, tovak/boot_constants.h), for the
// assembly of both images.
// Never linked: the build compiles this file to assembly text, in which
// each value stands on a marker line "->NAME value", and asm_offsets.cmake
// turns those lines into tovak_asm_offsets.h. Moving a field in the
// records therefore moves it in the assembly too.
//
// boot_header fields are given as offsets in boot_params, which are also
// their offsets in the image and in the setup segment (the header starts
// at 0x1F1 in all three).
#include <stddef.h>

#include "tovak/boot_constants.h"
#include "tovak/boot_params.h"
#include "tovak/firmware_interface.h"
#include "tovak/hw/bios_call.h"
#include "tovak/hw/cpu.h"
#include "uefi_defs.h"

// %P prints the bare constant, as a signed 64-bit decimal, whatever its
// width (%c takes only constants that fit a sign-extended 32-bit
// displacement, so not CR0_PG or a descriptor). A value with bit 63 set
// comes out negative, which asm_offsets.cmake refuses.
#define TOVAK_ASM_VALUE(name, value) \
    asm volatile("\n->" #name " %P0" : : "i"(static_cast<unsigned long>(value)))
#define TOVAK_BP(name, field) TOVAK_ASM_VALUE(name, offsetof(tovak::boot_params, field))
#define TOVAK_HDR(name, field)                                                                   \
    TOVAK_ASM_VALUE(name, offsetof(tovak::boot_params, boot_header) + offsetof(tovak::boot_header, field))
#define TOVAK_FI(name, field) TOVAK_ASM_VALUE(name, offsetof(tovak::firmware_interface, field))
#define TOVAK_FP(name, field) TOVAK_ASM_VALUE(name, offsetof(tovak::firmware_paging, field))

void tovak_asm_offsets() {
    TOVAK_ASM_VALUE(BP_SIZE, sizeof(tovak::boot_params));
    TOVAK_BP(BP_SCREEN_INFO, screen_info);
    TOVAK_BP(BP_INITRD_ADDRESS_HIGH, initrd_address_high);
    TOVAK_BP(BP_INITRD_SIZE_HIGH, initrd_size_high);
    TOVAK_BP(BP_COMMAND_LINE_ADDRESS_HIGH, command_line_address_high);
    TOVAK_BP(BP_FIRMWARE_INFO, firmware_info);
    TOVAK_BP(BP_E801_MEMORY_KIB, e801_memory_kib);
    TOVAK_BP(BP_SCRATCH_WORD, scratch_word);
    TOVAK_BP(BP_ADDRESS_RANGE_COUNT, address_range_count);
    TOVAK_BP(BP_BOOT_HEADER, boot_header);
    TOVAK_BP(BP_ADDRESS_RANGE_TABLE, address_range_table);

    TOVAK_HDR(BP_SETUP_SECTOR_COUNT, setup_sector_count);
    TOVAK_HDR(BP_VIDEO_MODE_REQUEST, video_mode_request);
    TOVAK_HDR(BP_BOOT_SIGNATURE, boot_signature);
    TOVAK_HDR(BP_ENTRY_JUMP, entry_jump);
    TOVAK_HDR(BP_HEADER_MAGIC, header_magic);
    TOVAK_HDR(BP_PROTOCOL_VERSION, protocol_version);
    TOVAK_HDR(BP_LOADER_ID, loader_id);
    TOVAK_HDR(BP_LOAD_FLAGS, load_flags);
    TOVAK_HDR(BP_ENTRY32_ADDRESS, entry32_address);
    TOVAK_HDR(BP_INITRD_ADDRESS, initrd_address);
    TOVAK_HDR(BP_INITRD_SIZE, initrd_size);
    TOVAK_HDR(BP_HEAP_END_OFFSET, heap_end_offset);
    TOVAK_HDR(BP_COMMAND_LINE_ADDRESS, command_line_address);
    TOVAK_HDR(BP_INITRD_ADDRESS_LIMIT, initrd_address_limit);
    TOVAK_HDR(BP_LOAD_ALIGNMENT, load_alignment);
    TOVAK_HDR(BP_RELOCATABLE, relocatable);
    TOVAK_HDR(BP_MIN_ALIGNMENT_LOG2, min_alignment_log2);
    TOVAK_HDR(BP_EXTENDED_LOAD_FLAGS, extended_load_flags);
    TOVAK_HDR(BP_COMMAND_LINE_MAX, command_line_max);
    TOVAK_HDR(BP_COMPRESSED_OFFSET, compressed_offset);
    TOVAK_HDR(BP_COMPRESSED_LENGTH, compressed_length);
    TOVAK_HDR(BP_SETUP_DATA, setup_data);
    TOVAK_HDR(BP_PREFERRED_ADDRESS, preferred_address);
    TOVAK_HDR(BP_INIT_AREA_SIZE, init_area_size);
    TOVAK_HDR(BP_FIRMWARE_HANDOVER_OFFSET, firmware_handover_offset);

    TOVAK_ASM_VALUE(LOAD_FLAG_LOADED_HIGH, tovak::loaded_high_flag);
    TOVAK_ASM_VALUE(LOAD_FLAG_NO_SEGMENT_RELOAD, tovak::no_segment_reload_flag);
    TOVAK_ASM_VALUE(LOAD_FLAG_HEAP_VALID, tovak::heap_valid_flag);

    TOVAK_ASM_VALUE(BIOS_CALL_REGS_SIZE, sizeof(bios_call_regs));

    TOVAK_ASM_VALUE(FI_SIZE, sizeof(tovak::firmware_interface));
    TOVAK_FI(FI_IMAGE_HANDLE, image_handle);
    TOVAK_FI(FI_SYSTEM_TABLE, system_table);
    TOVAK_FI(FI_ALLOCATE_POOL_FN, allocate_pool_fn);
    TOVAK_FI(FI_ALLOCATE_PAGES_FN, allocate_pages_fn);
    TOVAK_FI(FI_GET_MEMORY_MAP_FN, get_memory_map_fn);
    TOVAK_FI(FI_FREE_POOL_FN, free_pool_fn);
    TOVAK_FI(FI_FREE_PAGES_FN, free_pages_fn);
    TOVAK_FI(FI_LOCATE_HANDLE_FN, locate_handle_fn);
    TOVAK_FI(FI_HANDLE_PROTOCOL_FN, handle_protocol_fn);
    TOVAK_FI(FI_EXIT_BOOT_SERVICES_FN, exit_boot_services_fn);
    TOVAK_FI(FI_CONSOLE_OUT, console_out);
    TOVAK_FI(FI_SERVICE_CALLER, service_caller);
    TOVAK_FI(FI_IS_64BIT, is_64bit);

    TOVAK_ASM_VALUE(FIRMWARE_PAGING_SIZE, sizeof(tovak::firmware_paging));
    TOVAK_FP(FIRMWARE_PAGING_CR0, cr0);
    TOVAK_FP(FIRMWARE_PAGING_CR3, cr3);
    TOVAK_FP(FIRMWARE_PAGING_CR4, cr4);

    // The switches to long mode and out of it.
    TOVAK_ASM_VALUE(CR0_PE, hw::cr0_protection_enable);
    TOVAK_ASM_VALUE(CR0_TS, hw::cr0_task_switched);
    TOVAK_ASM_VALUE(CR0_PG, hw::cr0_paging);
    TOVAK_ASM_VALUE(CR4_PAE, hw::cr4_physical_address_extension);
    TOVAK_ASM_VALUE(MSR_EFER, hw::msr_efer);
    TOVAK_ASM_VALUE(EFER_LME_BIT, hw::efer_long_mode_enable_bit);
    // The processor check.
    TOVAK_ASM_VALUE(EFLAGS_ID, hw::eflags_cpuid);
    TOVAK_ASM_VALUE(MSR_MISC_ENABLE, hw::msr_misc_enable);

    TOVAK_ASM_VALUE(CODE_SELECTOR, tovak::code_selector);
    TOVAK_ASM_VALUE(DATA_SELECTOR, tovak::data_selector);
    TOVAK_ASM_VALUE(TASK_SELECTOR, tovak::task_selector);
    TOVAK_ASM_VALUE(CODE64_DESCRIPTOR, tovak::code64_descriptor);
    TOVAK_ASM_VALUE(DATA_DESCRIPTOR, tovak::data_descriptor);
    TOVAK_ASM_VALUE(TASK_DESCRIPTOR, tovak::task_descriptor);

    TOVAK_ASM_VALUE(LOWEST_OUTPUT_ADDRESS, tovak::lowest_output_address);
    TOVAK_ASM_VALUE(FIRMWARE_HANDOVER_OFFSET, tovak::firmware_handover_offset);
    TOVAK_ASM_VALUE(IMAGE_LOAD_ALIGNMENT, tovak::image_load_alignment);
    TOVAK_ASM_VALUE(IMAGE_LOAD_ALIGNMENT_LOG2, tovak::image_load_alignment_log2);

    // What the 32-bit hand-over reads and calls of 32-bit firmware while it
    // still runs in the firmware's own mode, before long mode.
    TOVAK_ASM_VALUE(EFI_SYSTEM_TABLE_SIGNATURE_LOW, uint32_t(tovak::uefi::EFI_SYSTEM_TABLE_SIGNATURE));
    TOVAK_ASM_VALUE(EFI_SYSTEM_TABLE_SIGNATURE_HIGH, tovak::uefi::EFI_SYSTEM_TABLE_SIGNATURE >> 32);
    TOVAK_ASM_VALUE(EFI32_SYSTEM_TABLE_CON_OUT, tovak::uefi::system_table_con_out.at32);
    TOVAK_ASM_VALUE(EFI32_SYSTEM_TABLE_BOOT_SERVICES, tovak::uefi::system_table_boot_services.at32);
    TOVAK_ASM_VALUE(EFI32_BOOT_ALLOCATE_PAGES, tovak::uefi::boot_allocate_pages.at32);
    TOVAK_ASM_VALUE(EFI32_TEXT_OUTPUT_STRING, tovak::uefi::text_output_string.at32);
    TOVAK_ASM_VALUE(EFI_LOADER_DATA, tovak::uefi::EfiLoaderData);
    TOVAK_ASM_VALUE(EFI_ALLOCATE_MAX_ADDRESS, tovak::uefi::AllocateMaxAddress);
}
