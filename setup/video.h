// Text video modes of the setup code: the mode-number scheme, the three
// drivers (built-in VGA modes, VESA BIOS Extension text modes, a scan of
// the BIOS's own mode numbers), the selection with its interactive menu,
// and the screen state handed to the decompressor in screen_info.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tovak/hw/segment_mem.h"

// ------------------------------------------------------------ mode numbers
inline constexpr uint16_t MODE_NORMAL = 0xFFFF;   // 0x0F00, 80x25
inline constexpr uint16_t MODE_EXTENDED = 0xFFFE; // 0x0F01, 8-point font
inline constexpr uint16_t MODE_ASK = 0xFFFD;      // show the menu
inline constexpr uint16_t MODE_CURRENT = 0x0F04;  // keep the mode that is set
inline constexpr uint16_t MODE_RECALC = 0x8000;   // program the vertical display end
inline constexpr uint32_t MODE_SCAN = 0x1CCB7;    // the menu answer "scan"

inline constexpr uint16_t vga_mode_first = 0x0F00;
inline constexpr uint16_t bios_mode_base = 0x0100;
inline constexpr uint16_t vesa_mode_base = 0x0200;

// One mode that a driver offers. Shown in the menu (and counted for menu
// indices) only when both counts are nonzero.
struct video_mode_entry {
    uint16_t mode_id;
    uint16_t mode_columns;
    uint16_t mode_rows;
    uint16_t mode_depth; // 0: text; every entry made here is text
};
static_assert(sizeof(video_mode_entry) == 8);
static_assert(offsetof(video_mode_entry, mode_rows) == 4);

// One video driver. In the setup code pointers are 32-bit offsets within
// the setup segment.
struct video_driver {
    const char* driver_name;
    int (*enter_mode)(const video_mode_entry* entry); // 0 = set, nonzero = refused
    int (*probe_modes)();                             // builds mode_list, returns the count
    const video_mode_entry* mode_list;
    int32_t mode_count;  // 0 until probed
    int32_t needs_scan;  // probe class: 0 at the start, 1 on "scan"
    uint16_t extra_first; // ids accepted without being listed
    uint16_t extra_count;
};
#if !defined(TOVAK_HOST)
static_assert(sizeof(video_driver) == 28);
#endif

inline constexpr int video_driver_count = 3;
inline constexpr int video_driver_vga = 0;
inline constexpr int video_driver_vesa = 1;
inline constexpr int video_driver_bios = 2;
extern video_driver video_drivers[video_driver_count];

// The VGA driver's built-in lists, by adapter.
extern const video_mode_entry vga_modes_cga[1];
extern const video_mode_entry vga_modes_ega[2];
extern const video_mode_entry vga_modes_vga[7];

inline constexpr int32_t adapter_cga = 0; // CGA, MDA or Hercules: no EGA BIOS
inline constexpr int32_t adapter_ega = 1;
inline constexpr int32_t adapter_vga = 2;

// ------------------------------------------------------------------ state
// All in the setup code's zero-filled data.
extern int32_t forced_columns;       // 0: take the BIOS's count
extern int32_t forced_rows;          // 0: take the BIOS's count
extern int32_t screen_restore_pending; // a mode has been set
extern int32_t display_adapter;      // adapter_cga/ega/vga
extern uint16_t text_video_segment;  // 0xB000 in mode 7, else 0xB800
extern uint8_t drivers_probed[2];    // per probe class

struct screen_backup_record {
    int32_t backup_columns;
    int32_t backup_rows;
    int32_t backup_cursor_column;
    int32_t backup_cursor_row;
    uint32_t backup_cells; // setup-segment offset in the heap; 0 = nothing saved
};
extern screen_backup_record screen_backup;

inline constexpr uint16_t blank_text_cell = 0x0720; // space, light grey on black

// BIOS data area (segment 0) values.
inline constexpr uint16_t bda_screen_columns = 0x44A; // word
inline constexpr uint16_t bda_screen_rows_minus_1 = 0x484; // byte, EGA/VGA only
inline constexpr uint16_t bda_char_height = 0x485; // word

static inline uint8_t bios_data_byte(uint16_t offset) {
    hw::set_fs(0);
    return hw::fs_read8(offset);
}
static inline uint16_t bios_data_word(uint16_t offset) {
    hw::set_fs(0);
    return hw::fs_read16(offset);
}

// ----------------------------------------------------- selection and menu
void select_video_mode();
int video_mode_apply(uint16_t request);
void video_drivers_probe(int probe_class);
int video_mode_listed(uint16_t mode_id);
void record_cursor();
void record_screen_state();
// Steps of select_video_mode.
uint16_t ask_video_mode();
void backup_screen();
void restore_screen_backup();
// The mode id that the last successful video_mode_apply entered, or
// MODE_CURRENT when it set nothing.
extern uint16_t video_mode_entered;

// Keyboard and clock.
int key_waiting();
int read_key();
uint8_t rtc_seconds();
int read_key_timeout();
void drain_keys();
inline constexpr int menu_wait_seconds = 30;

// --------------------------------------------------------------- drivers
int vga_crtc_port();
int vga_detect();
int vga_mode_enter(const video_mode_entry* entry);
void vga_font_8x8();
void vga_font_8x14();
void vga_480_line_timing();

int vesa_detect();
int vesa_mode_enter(const video_mode_entry* entry);

int bios_detect();
int bios_mode_enter(const video_mode_entry* entry);
int bios_mode_try(uint8_t mode);

inline constexpr uint16_t vga_misc_output_read = 0x3CC;
inline constexpr uint16_t vga_misc_output_write = 0x3C2;
inline constexpr uint16_t vga_attribute_index = 0x3C0;
inline constexpr uint16_t vga_attribute_read = 0x3C1;
inline constexpr uint16_t vga_graphics_index = 0x3CE;
inline constexpr uint16_t vga_graphics_data = 0x3CF;
inline constexpr uint16_t vga_crtc_colour = 0x3D4;
inline constexpr uint16_t vga_crtc_mono = 0x3B4;

// VESA BIOS Extension records, in the published layouts (256 bytes each,
// the first 256-byte forms).
struct __attribute__((packed)) vbe_far_pointer {
    uint16_t offset;
    uint16_t segment;
};

struct __attribute__((packed)) vbe_info_block {
    char VbeSignature[4];          // 0x00 "VESA"
    uint16_t VbeVersion;           // 0x04
    vbe_far_pointer OemStringPtr;  // 0x06
    uint32_t Capabilities;         // 0x0A
    vbe_far_pointer VideoModePtr;  // 0x0E list of u16, ends with 0xFFFF
    uint16_t TotalMemory;          // 0x12 64 KiB blocks
    uint16_t OemSoftwareRev;       // 0x14
    vbe_far_pointer OemVendorNamePtr;  // 0x16
    vbe_far_pointer OemProductNamePtr; // 0x1A
    vbe_far_pointer OemProductRevPtr;  // 0x1E
    uint8_t Reserved[222];         // 0x22
};
static_assert(sizeof(vbe_info_block) == 256);
static_assert(offsetof(vbe_info_block, VbeVersion) == 0x04);
static_assert(offsetof(vbe_info_block, VideoModePtr) == 0x0E);
static_assert(offsetof(vbe_info_block, TotalMemory) == 0x12);
static_assert(offsetof(vbe_info_block, Reserved) == 0x22);

struct __attribute__((packed)) vbe_mode_info_block {
    uint16_t ModeAttributes;       // 0x00
    uint8_t WinAAttributes;        // 0x02
    uint8_t WinBAttributes;        // 0x03
    uint16_t WinGranularity;       // 0x04
    uint16_t WinSize;              // 0x06
    uint16_t WinASegment;          // 0x08
    uint16_t WinBSegment;          // 0x0A
    vbe_far_pointer WinFuncPtr;    // 0x0C
    uint16_t BytesPerScanLine;     // 0x10
    uint16_t XResolution;          // 0x12 characters in a text mode
    uint16_t YResolution;          // 0x14
    uint8_t XCharSize;             // 0x16
    uint8_t YCharSize;             // 0x17
    uint8_t NumberOfPlanes;        // 0x18
    uint8_t BitsPerPixel;          // 0x19
    uint8_t NumberOfBanks;         // 0x1A
    uint8_t MemoryModel;           // 0x1B
    uint8_t BankSize;              // 0x1C
    uint8_t NumberOfImagePages;    // 0x1D
    uint8_t ReservedPage;          // 0x1E
    uint8_t RedMaskSize;           // 0x1F
    uint8_t RedFieldPosition;      // 0x20
    uint8_t GreenMaskSize;         // 0x21
    uint8_t GreenFieldPosition;    // 0x22
    uint8_t BlueMaskSize;          // 0x23
    uint8_t BlueFieldPosition;     // 0x24
    uint8_t RsvdMaskSize;          // 0x25
    uint8_t RsvdFieldPosition;     // 0x26
    uint8_t DirectColorModeInfo;   // 0x27
    uint32_t PhysBasePtr;          // 0x28
    uint8_t Reserved[212];         // 0x2C
};
static_assert(sizeof(vbe_mode_info_block) == 256);
static_assert(offsetof(vbe_mode_info_block, XResolution) == 0x12);
static_assert(offsetof(vbe_mode_info_block, YResolution) == 0x14);
static_assert(offsetof(vbe_mode_info_block, PhysBasePtr) == 0x28);

inline constexpr uint16_t vbe_success = 0x004F;
inline constexpr uint16_t vbe_attr_supported = 0x01;
inline constexpr uint16_t vbe_attr_bios_text = 0x04;
inline constexpr uint16_t vbe_attr_graphics = 0x10;
inline constexpr uint16_t vbe_text_mask = vbe_attr_supported | vbe_attr_bios_text | vbe_attr_graphics;
inline constexpr uint16_t vbe_text_wanted = vbe_attr_supported | vbe_attr_bios_text;

extern vbe_info_block vesa_info_buffer;
extern vbe_mode_info_block vesa_mode_buffer;
