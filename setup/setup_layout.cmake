# Writes setup.layout for the image tool from the setup link's symbols:
#   version_text, setup_signature   file offsets (= segment offsets)
#   setup_memory_end                end of the zero-filled data in the segment
# and checks that setup.bin ends with setup_signature, as the image tool
# expects (the .reloc block goes behind it).
#
# With -DHEADER=<file> it also writes the same values as #defines
# (TOVAK_LINKED_<NAME>) for the host build, whose stand-ins for the link's
# symbols must be the link's values; that file is rewritten only when a
# value changes, so that the host code which includes it compiles again
# only then.
#
#   cmake -DNM=<nm> -DELF=<setup.elf> -DBIN=<setup.bin> -DOUT=<setup.layout>
#         [-DHEADER=<setup_link_layout.h>] -P setup_layout.cmake

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "setup_layout: ${NM} ${ELF} failed")
endif()

set(text "")
set(header "/* Generated from the setup link by setup_layout.cmake; do not edit. */\n#pragma once\n")
foreach(name version_text setup_signature setup_memory_end)
    if(NOT symbols MATCHES "(^|\n)([0-9a-fA-F]+) [A-Za-z] ${name}(\n|$)")
        message(FATAL_ERROR "setup_layout: no symbol ${name} in ${ELF}")
    endif()
    string(TOUPPER "${CMAKE_MATCH_2}" value)
    string(REGEX REPLACE "^0+([0-9A-F])" "\\1" value "${value}")
    set(${name} ${value})
    string(APPEND text "${name}=0x${value}\n")
    string(TOUPPER "${name}" upper)
    string(APPEND header "#define TOVAK_LINKED_${upper} 0x${value}\n")
endforeach()

file(SIZE ${BIN} bin_size)
math(EXPR signature_end "0x${setup_signature} + 4")
if(NOT bin_size EQUAL signature_end)
    math(EXPR bin_hex "${bin_size}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR end_hex "${signature_end}" OUTPUT_FORMAT HEXADECIMAL)
    message(FATAL_ERROR "setup_layout: setup.bin is ${bin_hex} bytes; it must end with "
        "setup_signature (at ${end_hex})")
endif()

file(WRITE ${OUT} "${text}")
if(HEADER)
    include(TovakWriteIfChanged)
    tovak_write_if_changed(${HEADER} "${header}")
endif()
