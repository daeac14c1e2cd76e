# The decompressor's serial console on the emulated 16550s: the command
# line picks COM1, COM2 or neither, and the chosen port carries the whole
# set of messages, byte for byte ("\n" goes out as CR LF). Boots of the
# protected-mode image through the test loader into entry_32bit.
#
# COM2 is captured to its own file. The sample kernel reports on COM1 (and
# the debug port) once it runs, so on COM1 only the bytes before its first
# line are the decompressor's (--expect-serial-head).
if(NOT TARGET protected_mode_image)
    message(WARNING "boot tests: no protected_mode_image target, the serial console boots are skipped")
    return()
endif()

get_target_property(serial_image_bin protected_mode_image TOVAK_IMAGE_BIN)
get_target_property(serial_image_layout protected_mode_image TOVAK_IMAGE_LAYOUT)
get_target_property(serial_image_elf protected_mode_image TOVAK_IMAGE_ELF)

# serial_boot(<name> <kernel command line> <harness arguments>...)
# An empty command line means none at all in boot_params.
function(serial_boot name command_line)
    set(options "place=0x100000 entry=32")
    if(NOT command_line STREQUAL "")
        string(APPEND options " cmdline=\"${command_line}\"")
    endif()
    tovak_boot_test(NAME serial_${name}
        ARGS --kernel ${loader} --initrd ${serial_image_bin} --append "${options}"
             --layout ${serial_image_layout} --symbols ${serial_image_elf}
             --serial2 ${ARGN})
endfunction()

set(early "early console in decompress_kernel\\r\\n")
set(all_messages "${early}\\r\\nDecompressing Tovak... Parsing ELF... done.\\r\\nBooting the kernel.\\r\\n")

# ------------------------------------------------------- sound boots
# serial_sound_boot(<name> <command line> com1|com2|none)
function(serial_sound_boot name command_line port)
    if(port STREQUAL "com1")
        set(on_com1 "${all_messages}")
        set(on_com2 "")
    elseif(port STREQUAL "com2")
        set(on_com1 "")
        set(on_com2 "${all_messages}")
    else()
        set(on_com1 "")
        set(on_com2 "")
    endif()
    serial_boot(${name} "${command_line}"
        --expect-exit pass --check-set entry32
        --expect-serial "tovak-kernel: report=begin"
        "--expect-serial-head=${on_com1}"
        "--expect-serial2-exact=${on_com2}")
endfunction()

serial_sound_boot(earlyprintk_ttyS1 "earlyprintk=serial,ttyS1,115200" com2)
serial_sound_boot(earlyprintk_port_com2 "earlyprintk=serial,0x2f8,38400" com2)
serial_sound_boot(console_uart8250_com1 "console=uart8250,io,0x3f8,115200" com1)
# No rate: it follows from the divisor that the UART already holds.
serial_sound_boot(console_uart_latch_com2 "console=uart,io,0x2f8" com2)
# "earlyprintk" names a port, so "console" is never read.
serial_sound_boot(earlyprintk_wins "earlyprintk=ttyS1 console=uart8250,io,0x3f8,115200" com2)
# A later console word hides the serial one.
serial_sound_boot(console_last_word "console=uart8250,io,0x3f8,115200 console=tty0" none)
serial_sound_boot(no_serial_option "root=/dev/sda1 quiet" none)
serial_sound_boot(no_command_line "" none)

# ----------------------------------------------------------- a failure
# A reserved block type in the DEFLATE data: the framed message follows the
# early lines on COM2, and the kernel never runs (COM1 stays silent).
serial_boot(fatal_on_com2 "earlyprintk=serial,ttyS1,115200"
    --corrupt-initrd bad-block --expect-halted --expect-no-serial
    "--expect-serial2-exact=${early}\\r\\nDecompressing Tovak... \\r\\n\\r\\nuncompression error\\r\\n\\r\\n -- System halted"
    --forbid-debug "tovak-kernel:")
