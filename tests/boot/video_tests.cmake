# Boots of the whole image through QEMU's own loader on SeaBIOS and its VGA
# BIOS, with the text mode requested by the loader's "vga=" option (which
# the loader turns into video_mode_request): every built-in VGA mode, BIOS
# and VESA ids, an undefined id, and the menu ("vga=ask") answered through
# the monitor, with and without the BIOS scan.
#
# The screen the loader left (SeaBIOS's two lines) is put back after the
# switch, so the decompressor's messages land on the same rows in every
# mode; the sample kernel reports the screen_info fields.
if(NOT TARGET boot_image)
    message(WARNING "video boot tests: not registered (no boot image)")
    return()
endif()

set(video_image ${CMAKE_BINARY_DIR}/boot_image)
set(video_screen_rows
    --expect-screen-line "2:early console in decompress_kernel"
    --expect-screen-line "4:Decompressing Tovak... Parsing ELF... done."
    --expect-screen-line "5:Booting the kernel."
    --expect-field cursor_row=6)

# mode id, columns, rows
set(video_vga_modes
    "0x0F00 80 25" "0x0F01 80 50" "0x0F02 80 43" "0x0F03 80 28"
    "0x0F05 80 30" "0x0F06 80 34" "0x0F07 80 60")
foreach(mode ${video_vga_modes})
    separate_arguments(mode)
    list(GET mode 0 id)
    list(GET mode 1 columns)
    list(GET mode 2 rows)
    string(TOLOWER ${id} name)
    math(EXPR last_row "${rows} - 1")
    tovak_boot_test(NAME video_vga_${name} TIMEOUT 60 LABELS video
        ARGS --kernel ${video_image} --append "vga=${id}"
             --no-debug-exit --expect-halted --screen-rows ${rows}
             --expect-screen "SeaBIOS (version" ${video_screen_rows}
             --expect-screen-line "${last_row}:"
             --expect-field video_mode=3 --expect-field text_columns=${columns}
             --expect-field text_rows=${rows} --expect-field video_mode_request=${id}
             --expect-field display_kind=1 --expect-field self_check=pass)
endforeach()

# A BIOS mode and a VESA mode by id: 40 columns, from the BIOS data area;
# the saved rows come back cut to 40 cells and the messages wrap there.
set(video_40_column_rows
    --screen-cols 40
    --expect-screen-line "4:Decompressing Tovak... Parsing ELF... do"
    --expect-screen-line "5:ne."
    --expect-screen-line "6:Booting the kernel."
    --expect-field cursor_row=7 --expect-field text_columns=40 --expect-field text_rows=25)
tovak_boot_test(NAME video_bios_id TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=0x101" --no-debug-exit --expect-halted
         ${video_40_column_rows} --expect-field video_mode=1 --expect-field video_mode_request=0x101)
tovak_boot_test(NAME video_vesa_id TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=0x200" --no-debug-exit --expect-halted
         ${video_40_column_rows} --expect-field video_mode=0 --expect-field video_mode_request=0x200)

# The loader's aliases.
tovak_boot_test(NAME video_normal TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=normal" --no-debug-exit --expect-halted
         ${video_screen_rows} --expect-field text_rows=25 --expect-field video_mode_request=0xf00)
tovak_boot_test(NAME video_extended TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=ext" --no-debug-exit --expect-halted --screen-rows 50
         ${video_screen_rows} --expect-field text_rows=50 --expect-field font_height=8
         --expect-field video_mode_request=0xf01)
tovak_boot_test(NAME video_current TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=0x0f04" --no-debug-exit --expect-halted
         ${video_screen_rows} --expect-field text_rows=25 --expect-field video_mode_request=0xf04)

# An id no driver takes: its number, then the menu; a space keeps the mode.
tovak_boot_test(NAME video_undefined TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=0x0f08 earlyprintk=serial"
         --sendkey "serial:or wait 30 sec" spc
         --expect-exit pass
         --expect-serial "Undefined video mode number: f08"
         --expect-serial "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
         --expect-serial "Decompressing Tovak..."
         --forbid-serial "Mode: Resolution:"
         --expect-field video_mode_request=0xf04 --expect-field text_rows=25)

# The menu: the built-in VGA modes and the VESA text modes of QEMU's VGA
# BIOS, answered by a menu key.
set(video_menu_list
    --expect-serial "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
    --expect-serial "Mode: Resolution:  Type: "
    --expect-serial "0 F00   80x25      VGA   "
    --expect-serial "1 F01   80x50      VGA   "
    --expect-serial "2 F02   80x43      VGA   "
    --expect-serial "3 F03   80x28      VGA   "
    --expect-serial "4 F05   80x30      VGA   "
    --expect-serial "5 F06   80x34      VGA   "
    --expect-serial "6 F07   80x60      VGA   "
    --expect-serial "7 200   40x25      VESA  ")
set(video_menu_prompt "Enter a video mode or \"scan\" to scan for additional modes: ")
tovak_boot_test(NAME video_menu TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=ask earlyprintk=serial"
         --sendkey "serial:or wait 30 sec" ret
         --sendkey "serial:to scan for additional modes: " "1 ret"
         --expect-exit pass ${video_menu_list}
         --expect-serial "${video_menu_prompt}1"
         --expect-field text_rows=50 --expect-field video_mode_request=0xf01)

# "scan" runs the BIOS scan (its trial modes clear the screen, so the saved
# screen is put back although the mode is kept) and lists again; an empty
# answer keeps the mode. Without the scan the menu stays on the screen.
tovak_boot_test(NAME video_menu_scan TIMEOUT 90 LABELS video
    ARGS --kernel ${video_image} --append "vga=ask earlyprintk=serial"
         --sendkey "serial:or wait 30 sec" ret
         --sendkey "serial:to scan for additional modes: " "s c a n ret"
         --sendkey "serial:additional modes: scan" ret
         --no-debug-exit --expect-halted ${video_menu_list}
         --expect-serial "${video_menu_prompt}scan"
         --expect-serial "Mode: Resolution:  Type: "
         --expect-serial "7 200   40x25      VESA  "
         --expect-serial "${video_menu_prompt}"
         --expect-serial "Decompressing Tovak..."
         ${video_screen_rows} --forbid-screen "Press <ENTER>"
         --expect-field video_mode_request=0xf04 --expect-field text_rows=25)
tovak_boot_test(NAME video_menu_keep TIMEOUT 60 LABELS video
    ARGS --kernel ${video_image} --append "vga=ask earlyprintk=serial"
         --sendkey "serial:or wait 30 sec" ret
         --sendkey "serial:to scan for additional modes: " ret
         --no-debug-exit --expect-halted ${video_menu_list} --expect-serial "${video_menu_prompt}"
         --expect-screen "Press <ENTER> to see video modes available"
         --expect-screen "Decompressing Tovak..."
         --expect-field video_mode_request=0xf04)

# No key: the menu gives up after 30 seconds of the BIOS clock.
tovak_boot_test(NAME video_menu_timeout TIMEOUT 120 LABELS video
    ARGS --kernel ${video_image} --append "vga=ask earlyprintk=serial"
         --expect-exit pass
         --expect-serial "or wait 30 sec" --forbid-serial "Mode: Resolution:"
         --expect-serial "Decompressing Tovak..."
         --expect-field video_mode_request=0xf04)
