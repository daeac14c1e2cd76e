# QEMU boots of the image's real-mode side (SeaBIOS): the first sector as a
# boot sector, the setup code entered by QEMU's own loader, and a load with
# the last setup sector missing.
if(NOT TARGET boot_image)
    return()
endif()
include(${CMAKE_SOURCE_DIR}/tests/boot/tovak_boot_test.cmake)
# The include is guarded: this comes from it only in the first directory.
set(TOVAK_BOOT_HARNESS ${CMAKE_SOURCE_DIR}/tests/boot/boot_test.py)

get_target_property(setup_boot_image boot_image TOVAK_BOOT_IMAGE_FILE)
# One disk image per boot: QEMU locks the file of a running boot.
set(setup_disk_refuses ${CMAKE_CURRENT_BINARY_DIR}/boot_image.refuses.disk)
set(setup_disk_waits ${CMAKE_CURRENT_BINARY_DIR}/boot_image.waits.disk)
set(setup_short_image ${CMAKE_CURRENT_BINARY_DIR}/boot_image.short)
add_custom_command(OUTPUT ${setup_disk_refuses} ${setup_disk_waits} ${setup_short_image}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_boot_test_images.py
            ${setup_boot_image} --disk ${setup_disk_refuses} --disk ${setup_disk_waits}
            --short ${setup_short_image}
    DEPENDS boot_image ${setup_boot_image} ${CMAKE_CURRENT_SOURCE_DIR}/make_boot_test_images.py
    COMMENT "Disk image and short image for the setup code's boots"
    VERBATIM)
add_custom_target(setup_boot_test_images ALL
    DEPENDS ${setup_disk_refuses} ${setup_disk_waits} ${setup_short_image})

# Booted as a disk's boot sector: the refusal (its blank line between the
# two lines included), a key, and int 19h, after which SeaBIOS starts its
# boot order again from the same disk.
tovak_boot_test(NAME setup_boot_sector_refuses
    ARGS --drive ${setup_disk_refuses}
         --sendkey "screen:Remove disk and press any key to reboot..." ret
         --stop-when "screen:press any key to reboot...\\nBooting from Hard Disk..."
         --expect-screen "Booting from Hard Disk...\\nUse a boot loader.\\n\\nRemove disk and press any key to reboot...\\nBooting from Hard Disk...\\nUse a boot loader."
         --forbid-screen "early console" --forbid-screen "No setup signature"
         --expect-no-serial)

# Without a key the stub waits (in the BIOS's keyboard wait): no second
# boot within the settle time.
tovak_boot_test(NAME setup_boot_sector_waits_for_a_key
    ARGS --drive ${setup_disk_waits} --expect-halted --settle 3
         --expect-screen "Remove disk and press any key to reboot..."
         --forbid-screen "reboot...\\nBooting from Hard Disk")

# QEMU's own loader reads the header and starts the setup code: it finds its
# signature, sets up COM1 from the command line, says so on both outputs
# because of "debug", and hands over to the protected-mode image, whose
# kernel then reports what it got.
tovak_boot_test(NAME setup_entered_by_the_loader
    ARGS --kernel ${setup_boot_image} --append "earlyprintk=serial debug"
         --no-debug-exit --expect-halted --expect-debug "tovak-kernel: report=end"
         "--expect-serial-head=early console in setup code\\r\\nearly console in decompress_kernel\\r\\n\\r\\nDecompressing Tovak... Parsing ELF... done.\\r\\nBooting the kernel.\\r\\n"
         --expect-screen "Booting from ROM...\\nearly console in setup code\\nearly console in decompress_kernel"
         --expect-field self_check=pass
         --check "k.address_range_count > 0"
         --check "k.extended_memory_kib > 0 and k.e801_memory_kib > 0x3C00")

# The last setup sector missing: BEL and the message on the screen alone
# (no serial port yet, whatever the command line says), then the halt.
tovak_boot_test(NAME setup_missing_signature
    ARGS --kernel ${setup_short_image} --append "earlyprintk=serial debug"
         --expect-halted --expect-screen "Booting from ROM...\\nNo setup signature found..."
         --expect-no-serial --forbid-screen "early console")
