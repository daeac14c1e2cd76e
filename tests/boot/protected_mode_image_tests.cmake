# Boots of the protected-mode image (around the sample kernel) through the
# test loader: every placement and both entries, the segment-reload flag,
# the stale-range clearing, a damaged payload, the alignment check and a
# processor without long mode.
if(NOT TARGET protected_mode_image)
    message(WARNING "boot tests: no protected_mode_image target, its boot tests are skipped")
    return()
endif()

get_target_property(pmi_bin protected_mode_image TOVAK_IMAGE_BIN)
get_target_property(pmi_layout protected_mode_image TOVAK_IMAGE_LAYOUT)
get_target_property(pmi_elf protected_mode_image TOVAK_IMAGE_ELF)

# pmi_boot(<name> <loader options> <harness arguments>...)
function(pmi_boot name options)
    tovak_boot_test(NAME pmi_${name}
        ARGS --kernel ${loader} --initrd ${pmi_bin} --append "${options}"
             --layout ${pmi_layout} --symbols ${pmi_elf}
             ${ARGN})
endfunction()

# What the decompressor prints on COM1 on its way to the kernel.
set(progress
    --expect-serial "early console in decompress_kernel\\r\\n"
    --expect-serial "\\r\\nDecompressing Tovak... Parsing ELF... done.\\r\\nBooting the kernel.\\r\\n"
    --expect-serial "tovak-kernel: report=begin")
# Four new lines on the screen from the loader's cursor on.
set(cursor_moved
    --check "(k.cursor_column, k.cursor_row) == (0, min(loader.cursor_row + 4, 24))")

# ------------------------------------------------- placements, both entries
foreach(entry 32 64)
    pmi_boot(entry${entry}_1m "place=0x100000 entry=${entry} cmdline=\"earlyprintk=serial\""
        --expect-exit pass --check-set entry${entry} ${progress} ${cursor_moved}
        --expect-field entry=0x1000000
        --expect-field "command_line=\"earlyprintk=serial\"")
    # Not 2 MiB aligned: the output is the next 2 MiB boundary.
    pmi_boot(entry${entry}_above_16m "place=0x1234000 entry=${entry} cmdline=\"earlyprintk=serial\""
        --expect-exit pass --check-set entry${entry} ${progress}
        --expect-field entry=0x1400000)
    pmi_boot(entry${entry}_above_2g "place=0x80100000 entry=${entry} cmdline=\"earlyprintk=serial\""
        --memory 3G --expect-exit pass --check-set entry${entry} ${progress}
        --expect-field entry=0x80200000)
endforeach()

# At 16 MiB exactly the output address is the image's own start: the
# inflated kernel overwrites the original image while the moved copy runs.
pmi_boot(entry32_16m "place=0x1000000 entry=32"
    --expect-exit pass --check-set entry32 --expect-field entry=0x1000000)

# The loader's own flat data selector stays: slot 0x18 of its table is
# empty, so a reload would fault.
pmi_boot(entry32_noreload "place=0x1234000 entry=32 noreload cmdline=\"earlyprintk=serial\""
    --expect-exit pass --check-set entry32 ${progress}
    --expect-debug "loader: data_selector=0x20"
    --check "k.load_flags & 0x40 == 0x40")

# ------------------------------------------------------ boot_params handling
pmi_boot(stale_ranges_cleared "place=0x100000 entry=32 junk clear_marker=0xff"
    --expect-exit pass --check-set entry32
    --expect-field stale_ranges=zzzzz --expect-field clear_marker=0)
pmi_boot(stale_ranges_kept "place=0x100000 entry=64 junk clear_marker=0"
    --expect-exit pass --check-set entry64
    --expect-field stale_ranges=jjjjj --expect-field clear_marker=0)
# base_randomized_flag is cleared, the other bits stay.
pmi_boot(load_flags "place=0x100000 entry=64 load_flags=0x43"
    --expect-exit pass --check-set entry64 --expect-field load_flags=0x41)

# No text screen in the record: nothing written there, the cursor untouched.
pmi_boot(no_screen "place=0x100000 entry=64 screen=none cmdline=\"earlyprintk=serial\""
    --expect-exit pass --check-set entry64 ${progress}
    --expect-field cursor_column=0 --expect-field cursor_row=0 --expect-field video_mode=0)

# The screen after a sound boot (the kernel halts instead of ending QEMU).
pmi_boot(screen "place=0x100000 entry=32 cursor=0,10"
    --no-debug-exit --expect-halted --expect-debug "tovak-kernel: report=end"
    --expect-screen-line "10:early console in decompress_kernel"
    --expect-screen-line "11:"
    --expect-screen-line "12:Decompressing Tovak... Parsing ELF... done."
    --expect-screen-line "13:Booting the kernel."
    --expect-field cursor_column=0 --expect-field cursor_row=14)

# ---------------------------------------------------------------- failures
# Each prints its framed message on COM1 and the screen and halts for good.
function(pmi_fatal name options message)
    pmi_boot(${name} "${options}" --expect-halted
        --expect-serial "Decompressing Tovak... "
        --expect-serial "\\r\\n\\r\\n${message}\\r\\n\\r\\n -- System halted"
        --expect-screen "${message}" --expect-screen " -- System halted"
        --forbid-debug "tovak-kernel:"
        ${ARGN})
endfunction()
pmi_fatal(bad_deflate_block "place=0x100000 entry=32 cmdline=\"earlyprintk=serial\""
    "uncompression error" --corrupt-initrd bad-block)
pmi_fatal(flipped_deflate_bytes "place=0x1234000 entry=64 cmdline=\"earlyprintk=serial\""
    "uncompression error" --corrupt-initrd flip)
pmi_fatal(bad_gzip_magic "place=0x100000 entry=32 cmdline=\"console=uart8250,io,0x3f8,115200\""
    "Not a gzip file" --corrupt-initrd bad-magic)
# A kernel image whose program headers would have the segment moves
# corrupt memory (damaged inside the built image's payload, so that the
# image tool's own refusals are not in the way): each is refused before the
# first byte moves.
pmi_fatal(elf_segment_moved_up "place=0x100000 entry=32 cmdline=\"earlyprintk=serial\""
    "Kernel segment would be moved up over itself" --corrupt-initrd elf-segment-up)
pmi_fatal(elf_headers_past_end "place=0x1234000 entry=64 cmdline=\"earlyprintk=serial\""
    "Kernel program headers lie outside the kernel image" --corrupt-initrd elf-headers-past-end)
pmi_fatal(elf_memory_past_area "place=0x100000 entry=64 cmdline=\"earlyprintk=serial\""
    "Kernel segment destination lies outside the output area" --corrupt-initrd elf-memory-past-area)
# A loader that left boot_params or the command line where the kernel is
# about to be inflated: refused, naming both ranges, before inflation.
pmi_boot(params_in_output_area
    "place=0x100000 entry=64 params=0x1008000 cmdline_at=0x80000 cmdline=\"earlyprintk=serial\""
    --expect-halted
    --expect-serial "\\r\\n\\r\\nboot_params at 0x0000000001008000-0x0000000001008fff lies inside the output area 0x0000000001000000-0x"
    --expect-serial "\\r\\n\\r\\n -- System halted"
    --forbid-serial "Decompressing" --forbid-debug "tovak-kernel:")
pmi_boot(cmdline_in_output_area "place=0x100000 entry=32 cmdline_at=0x1004000 cmdline=\"earlyprintk=serial\""
    --expect-halted
    --expect-serial "\\r\\n\\r\\nCommand line at 0x0000000001004000-0x0000000001004012 lies inside the output area 0x0000000001000000-0x"
    --expect-serial "\\r\\n\\r\\n -- System halted"
    --expect-screen "Command line at 0x0000000001004000-0x0000000001004012 lies inside the output"
    --forbid-serial "Decompressing" --forbid-debug "tovak-kernel:")
# A 1 MiB load_alignment puts the output at a 1 MiB boundary.
pmi_boot(misaligned_output "place=0x1100000 entry=64 align=0x100000 cmdline=\"earlyprintk=serial\""
    --expect-halted
    --expect-serial "\\r\\n\\r\\nDestination address inappropriately aligned\\r\\n\\r\\n -- System halted"
    --expect-screen "Destination address inappropriately aligned"
    --forbid-serial "Decompressing" --forbid-debug "tovak-kernel:")

# A processor without long mode stops in the image's check: no output at
# all, the CPU halted.
pmi_boot(no_long_mode "place=0x100000 entry=32 cmdline=\"earlyprintk=serial\""
    --cpu qemu64,-lm --expect-halted --expect-no-serial
    --expect-debug "loader: jump entry=0x100000" --forbid-debug "tovak-kernel:"
    --forbid-screen "early console" --check "k.has('report') == False")
# The same for each basic (leaf 1) feature the check requires.
foreach(feature fpu pse msr pae cx8 cmov fxsr sse sse2)
    pmi_boot(no_${feature} "place=0x100000 entry=32 cmdline=\"earlyprintk=serial\""
        --cpu qemu64,-${feature} --expect-halted --expect-no-serial
        --expect-debug "loader: jump entry=0x100000" --forbid-debug "tovak-kernel:"
        --forbid-screen "early console" --check "k.has('report') == False")
endforeach()

# ------------------------------------------------ what real loaders leave
# The memory where the moved copy's zero area (heap, stack, globals) lands
# is all 0xFF bytes at the entry, not QEMU's zeroed RAM: the boot must not
# depend on it. Both entries, the output at 16 MiB and above.
pmi_boot(dirty_output_area_entry32 "place=0x100000 entry=32 dirty=0x2000000 cmdline=\"earlyprintk=serial\""
    --expect-exit pass --check-set entry32 ${progress} --expect-debug "loader: dirty=0x1000000")
pmi_boot(dirty_output_area_entry64 "place=0x1234000 entry=64 dirty=0x2000000 cmdline=\"earlyprintk=serial\""
    --expect-exit pass --check-set entry64 ${progress} --expect-debug "loader: dirty=0x1400000")
# entry_32bit entered with write protection, numeric error, task switched
# and alignment mask set in CR0: the kernel finds them clear.
pmi_boot(entry32_cr0_bits "place=0x100000 entry=32 cr0=0x50028 cmdline=\"earlyprintk=serial\""
    --expect-exit pass --check-set entry32 ${progress})
