// The payload step of the protected-mode image build: checks the kernel
// ELF, compresses it into the gzip member that the image carries at offset
// 0x3B4, works out how far above the output address the image must move so
// that inflating in place never overwrites input it has yet to read, and,
// once the image is linked, checks the link and writes its layout record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel_elf.h"
#include "pm_image_layout.h"
#include "tovak/firmware_interface.h"

namespace tovak::payload {

using bytes::byte_span;

using tovak::kernel_elf::kernel_link_address;                // first PT_LOAD's p_paddr
inline constexpr uint64_t compressed_offset = 0x3B4;         // compressed_kernel in the image
inline constexpr uint64_t interface_service_caller =          // in a firmware_interface record
    offsetof(tovak::firmware_interface, service_caller);
inline constexpr uint64_t moved_offset_alignment = 0x1000;
// run_moved_image follows the payload at the next 16-byte boundary (or later).
inline constexpr uint64_t run_moved_image_alignment = 16;
// Bytes that zlib's inflate may hold beyond what it reports as consumed:
// its fast decoder reads whole bytes ahead into its bit buffer (fewer than
// 32 bits) and hands back the unused ones when it returns, to be read
// again. Eight is a round bound above that.
inline constexpr uint64_t inflate_lookahead = 8;

uint64_t align_up(uint64_t value, uint64_t alignment);

// ------------------------------------------------------------------ kernel

// The kernel's rules are shared with the image checker (../kernel_elf.h).
using tovak::kernel_elf::check_kernel;
using tovak::kernel_elf::kernel_check;
using tovak::kernel_elf::max_program_headers;

// ------------------------------------------------------------ compression

// One gzip member of `data` at level 9: no name, no time stamp.
std::vector<uint8_t> gzip_compress(byte_span data);

// Length of the gzip member header as the decompressor reads it: 10 bytes,
// then the stored name when FNAME is set (no other flag is honoured).
// 0 when the member is too short or not a deflate gzip member.
uint64_t gzip_header_length(byte_span member);

// --------------------------------------------------------- in-place margin

struct stream_lead {
    bool ok = false;
    std::string error;
    uint64_t inflated = 0;   // bytes the member inflates to
    // Bound on (bytes written - bytes of the member consumed) at any moment
    // of the inflation, inflate_lookahead included.
    uint64_t max_lead = 0;
};
// Inflates the member (raw DEFLATE after its header, zlib's inflate with
// its normal window) in steps of `step` input bytes and bounds the lead of
// the output over the input: over one inflate call, bytes written never
// exceed the count after the call and bytes consumed never fall below the
// count before it.
stream_lead measure_lead(byte_span member, uint64_t step = 16);

struct offset_plan {
    uint64_t formula_offset = 0;   // align4096(inflated - compressed - 0x3B4 + inflated/4096 + 64 KiB)
    uint64_t stream_offset = 0;    // least offset the measured stream needs
    uint64_t code_offset = 0;      // least offset that keeps the output below run_moved_image
    uint64_t moved_image_offset = 0;  // the largest of the three
    bool raised = false;           // the formula alone was not enough
};
// compressed: the member's length; inflated: its inflated size; max_lead:
// measure_lead's bound; written_end: the highest output offset that the
// segment moves write or the segments' memory reaches.
offset_plan plan_moved_image_offset(uint64_t compressed, uint64_t inflated, uint64_t max_lead,
                                    uint64_t written_end = 0);

// Offset of run_moved_image when the payload of `compressed` bytes is
// followed directly by the code.
uint64_t least_run_moved_image_offset(uint64_t compressed);

// ------------------------------------------------------------ the whole step

struct prepared_payload {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> member;   // the gzip member for .incbin
    uint64_t kernel_image_size = 0;
    uint64_t kernel_memory_size = 0;
    stream_lead lead;
    offset_plan plan;
};
prepared_payload prepare_payload(byte_span kernel_elf);

// The header that head.S is assembled with.
std::string constants_header(const prepared_payload& p, const std::string& payload_path);

// ---------------------------------------------------------- the linked image

struct image_check {
    std::vector<std::string> errors;   // empty: the image is sound
    tovak::image::pm_layout layout;    // written out with pm_layout_text()
};
// Checks the linked image (its ELF, with symbols and the relocations that
// --emit-relocs keeps) against the raw bytes cut from it: fixed offsets,
// sizes, the order of the parts, that the inflated kernel stays below the
// moved copy's run_moved_image, and that no absolute relocation survives
// outside entry_32bit and decompressor_gdt's self-pointer.
image_check check_linked_image(byte_span elf, byte_span bin);

} // namespace tovak::payload
