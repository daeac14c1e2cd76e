# The protected-mode image, linked at address 0 by protected_mode_image.ld
# around one compressed kernel from what the code folders build:
#
#   head.S               decompressor/: the entries, long mode, the image
#                        move, the moved copy's start, and the EFI stub's
#                        entries (efi_stub/firmware_entries.S, expanded in
#                        their slots); assembled here, once per image,
#                        after that image's payload constants, and found
#                        through the include directories of the two folders
#   efi_stub_target      the EFI stub's call routines, records and C++
#   decompressor_target  the decompressor's C++ and cpu_features.S
#   lib_target           the shared routines (lib/)
#   zlib_target          zlib's inflate
#
# It lives in image/ with the payload step that prepares its kernel and
# checks its link, and with the boot image made from it.
#
# tovak_protected_mode_image(<name> KERNEL <elf-path-or-$<TARGET_FILE:tgt>>)
#   makes, in ${CMAKE_CURRENT_BINARY_DIR}:
#     <name>.bin     the image's bytes from offset 0 to the end of the
#                    checksum slot (zero in the slot)
#     <name>.layout  key=0xHEX lines: compressed_offset, compressed_length,
#                    image_size, memory_size, moved_image_offset,
#                    init_area_size, kernel_image_size, kernel_memory_size
#     <name>.elf     the linked image with its symbols (target <name>_elf)
#   and the target <name> for the .bin and the .layout, whose properties
#   TOVAK_IMAGE_BIN, TOVAK_IMAGE_LAYOUT and TOVAK_IMAGE_ELF name the three
#   files. The kernel is checked, compressed and the move offset worked out
#   by tovak_payload at build time; the linked image is checked (layout,
#   relocations) before the .bin and the .layout appear.
#
# The default image, protected_mode_image, is built around TOVAK_KERNEL or,
# when that is empty, the sample kernel (sample_kernel/).

function(tovak_protected_mode_image name)
    cmake_parse_arguments(P "" "KERNEL" "" ${ARGN})
    if(NOT P_KERNEL)
        message(FATAL_ERROR "tovak_protected_mode_image(${name}): KERNEL is missing")
    endif()
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/protected_mode_image.ld)
    set(out ${CMAKE_CURRENT_BINARY_DIR})
    set(gen ${out}/${name}.payload)
    set(gz ${gen}/kernel.gz)
    set(constants ${gen}/payload_constants.h)

    set(kernel_deps ${P_KERNEL})
    if(P_KERNEL MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
        list(APPEND kernel_deps ${CMAKE_MATCH_1})
    endif()
    add_custom_command(OUTPUT ${gz} ${constants}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
        COMMAND tovak_payload prepare --kernel ${P_KERNEL} --gzip ${gz} --constants ${constants}
        DEPENDS tovak_payload ${kernel_deps}
        COMMENT "Compressing the kernel for ${name}"
        VERBATIM)

    # head.S is assembled per image, after that image's constants; it and
    # the stub's entries that it expands come through the include
    # directories of decompressor_target and efi_stub_target. The other
    # objects are the folders' own, in the order the image has always
    # been linked in.
    set(head ${gen}/protected_mode_head.S)
    file(CONFIGURE OUTPUT ${head} CONTENT
        "#include \"${constants}\"\n#include \"head.S\"\n")
    add_executable(${name}_elf ${head})
    set_source_files_properties(${head} PROPERTIES OBJECT_DEPENDS
        "${gz};${constants};${TOVAK_ASM_OFFSETS_HEADER}")
    # An object library's objects join only the links that name it.
    target_link_libraries(${name}_elf PRIVATE flags_target64 efi_stub_target decompressor_target
        lib_target zlib_target)
    # The records' offsets (tovak_asm_offsets.h) for head.S.
    target_include_directories(${name}_elf PRIVATE ${TOVAK_ASM_OFFSETS_DIR})
    add_dependencies(${name}_elf tovak_asm_offsets)
    target_link_options(${name}_elf PRIVATE
        -nostdlib -nostartfiles -static -no-pie
        -Wl,-T,${script} -Wl,--emit-relocs -Wl,--gc-sections -Wl,--build-id=none
        -Wl,--no-dynamic-linker -Wl,-z,norelro -Wl,-z,noexecstack -Wl,-z,noseparate-code
        -Wl,-z,max-page-size=0x1000 -Wl,--no-warn-rwx-segments)
    set_target_properties(${name}_elf PROPERTIES
        OUTPUT_NAME ${name} SUFFIX ".elf"
        RUNTIME_OUTPUT_DIRECTORY ${out}
        LINKER_LANGUAGE CXX
        LINK_DEPENDS ${script})

    set(bin ${out}/${name}.bin)
    set(layout ${out}/${name}.layout)
    add_custom_command(OUTPUT ${bin} ${layout}
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}_elf> ${bin}.unchecked
        COMMAND tovak_payload layout --elf $<TARGET_FILE:${name}_elf> --bin ${bin}.unchecked
                --out ${layout}
        COMMAND ${CMAKE_COMMAND} -E rename ${bin}.unchecked ${bin}
        DEPENDS ${name}_elf tovak_payload
        COMMENT "Checking the protected-mode image ${name}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${bin} ${layout})
    set_target_properties(${name} PROPERTIES
        TOVAK_IMAGE_BIN ${bin}
        TOVAK_IMAGE_LAYOUT ${layout}
        TOVAK_IMAGE_ELF ${out}/${name}.elf)
endfunction()

if(TOVAK_KERNEL)
    tovak_protected_mode_image(protected_mode_image KERNEL ${TOVAK_KERNEL})
elseif(TARGET sample_kernel)
    tovak_protected_mode_image(protected_mode_image KERNEL $<TARGET_FILE:sample_kernel>)
else()
    message(STATUS "protected_mode_image: no kernel (TOVAK_KERNEL empty, no sample kernel): not built")
endif()
