# Writes tovak_asm_offsets.h from the assembly text that the compiler made
# of tovak_asm_offsets.cpp: every marker line "->NAME value" becomes
# "#define NAME 0xVALUE".
#
#   cmake -DIN=<tovak_asm_offsets.s> -DOUT=<tovak_asm_offsets.h> -P asm_offsets.cmake

file(STRINGS ${IN} markers REGEX "^->")
if(NOT markers)
    message(FATAL_ERROR "asm_offsets: no marker lines in ${IN}")
endif()

set(text "/* Generated from tovak_asm_offsets.cpp by asm_offsets.cmake; do not edit. */\n")
string(APPEND text "#pragma once\n\n")
foreach(line ${markers})
    if(NOT line MATCHES "^->([A-Z][A-Z0-9_]*) ([0-9]+)$")
        message(FATAL_ERROR "asm_offsets: malformed marker line '${line}' in ${IN}")
    endif()
    set(name ${CMAKE_MATCH_1})
    math(EXPR value "${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
    if(DEFINED seen_${name})
        message(FATAL_ERROR "asm_offsets: ${name} is given twice in ${IN}")
    endif()
    set(seen_${name} 1)
    string(APPEND text "#define ${name} ${value}\n")
endforeach()

# Written only when a value changes: the assembly that includes it is
# assembled again only then.
include(TovakWriteIfChanged)
tovak_write_if_changed(${OUT} "${text}")
