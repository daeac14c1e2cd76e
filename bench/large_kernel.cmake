# The UEFI image path by kernel size (efi_kernel_size_cost): the sample
# kernel and a large sample kernel, each booted from the UEFI shell on OVMF
# x64 with no initial RAM disk to a passing self check, the PE entry to the
# kernel's entry split as in efi_boot_cost, and the share of the path
# outside inflate, placement and file reads.
#
# The large sample kernel is the sample kernel's own code with 20 MiB of
# generated bulk data (kernel_bulk.py) after its code, linked by
# large_sample_kernel.ld, so that the gzip member, the stored image and
# every copy of it grow as with a real kernel of that size. It, its
# protected-mode image and its boot image are built only when this
# benchmark runs: none of them is part of the default build.
if(TARGET sample_kernel AND TARGET setup_binary AND TARGET efi_stub_target AND TARGET boot_image
   AND TARGET protected_mode_image AND NOT TOVAK_KERNEL AND EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(large_kernel_bulk_bytes 0x1400000)     # 20 MiB
    set(large_kernel_dir ${CMAKE_CURRENT_BINARY_DIR}/large_kernel)
    set(large_kernel_bulk ${large_kernel_dir}/bulk.bin)
    set(large_kernel_bulk_asm ${large_kernel_dir}/bulk.S)

    add_custom_command(OUTPUT ${large_kernel_bulk}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${large_kernel_dir}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bulk.py
                --bytes ${large_kernel_bulk_bytes} --out ${large_kernel_bulk}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bulk.py
        COMMENT "Generating the large sample kernel's bulk data"
        VERBATIM)
    # Kept by the link's --gc-sections through the retain flag.
    file(CONFIGURE OUTPUT ${large_kernel_bulk_asm} CONTENT
        "    .section .bulk, \"aR\", @progbits\n    .incbin \"${large_kernel_bulk}\"\n    .section .note.GNU-stack, \"\", @progbits\n")
    set_source_files_properties(${large_kernel_bulk_asm} PROPERTIES OBJECT_DEPENDS ${large_kernel_bulk})

    # The sample kernel's sources, compile and link options and libraries,
    # with this kernel's linker script for the sample kernel's.
    set(large_kernel_script ${CMAKE_CURRENT_SOURCE_DIR}/large_sample_kernel.ld)
    get_target_property(sample_kernel_sources sample_kernel SOURCES)
    get_target_property(sample_kernel_source_dir sample_kernel SOURCE_DIR)
    set(large_kernel_sources ${large_kernel_bulk_asm})
    foreach(source ${sample_kernel_sources})
        if(NOT IS_ABSOLUTE ${source})
            set(source ${sample_kernel_source_dir}/${source})
        endif()
        list(APPEND large_kernel_sources ${source})
    endforeach()
    add_executable(large_sample_kernel ${large_kernel_sources})
    foreach(property COMPILE_OPTIONS LINK_LIBRARIES)
        get_target_property(value sample_kernel ${property})
        if(value)
            set_target_properties(large_sample_kernel PROPERTIES ${property} "${value}")
        endif()
    endforeach()
    get_target_property(large_kernel_link_options sample_kernel LINK_OPTIONS)
    list(FILTER large_kernel_link_options EXCLUDE REGEX "^-Wl,-T,")
    set_target_properties(large_sample_kernel PROPERTIES SUFFIX ""
        LINK_OPTIONS "${large_kernel_link_options};-Wl,-T,${large_kernel_script}"
        LINK_DEPENDS ${large_kernel_script}
        RUNTIME_OUTPUT_DIRECTORY ${large_kernel_dir})

    tovak_protected_mode_image(large_kernel_pm_image KERNEL $<TARGET_FILE:large_sample_kernel>)
    get_target_property(large_pm_bin large_kernel_pm_image TOVAK_IMAGE_BIN)
    get_target_property(large_pm_layout large_kernel_pm_image TOVAK_IMAGE_LAYOUT)
    get_target_property(large_pm_elf large_kernel_pm_image TOVAK_IMAGE_ELF)
    tovak_boot_image(large_kernel_boot_image
        SETUP_BIN ${CMAKE_BINARY_DIR}/setup/setup.bin SETUP_LAYOUT ${CMAKE_BINARY_DIR}/setup/setup.layout
        PM_BIN ${large_pm_bin} PM_LAYOUT ${large_pm_layout}
        OUT ${CMAKE_CURRENT_BINARY_DIR}/large_kernel_boot_image
        DEPENDS setup_binary large_kernel_pm_image)
    get_target_property(large_image large_kernel_boot_image TOVAK_BOOT_IMAGE_FILE)
    # Built when the benchmark runs, never by a plain build.
    set_target_properties(large_sample_kernel large_kernel_pm_image_elf large_kernel_pm_image
        large_kernel_boot_image PROPERTIES EXCLUDE_FROM_ALL TRUE)

    get_target_property(sample_image boot_image TOVAK_BOOT_IMAGE_FILE)
    get_target_property(sample_layout protected_mode_image TOVAK_IMAGE_LAYOUT)
    get_target_property(sample_elf protected_mode_image TOVAK_IMAGE_ELF)
    add_custom_target(efi_kernel_size_cost)
    add_dependencies(efi_kernel_size_cost boot_image large_kernel_boot_image)
    set_target_properties(efi_kernel_size_cost PROPERTIES TOVAK_BENCH_COMMAND
        "${Python3_EXECUTABLE};${CMAKE_CURRENT_SOURCE_DIR}/efi_boot_cost.py;--kernel;sample kernel=${sample_image},${sample_layout},${sample_elf};--kernel;20 MiB kernel=${large_image},${large_pm_layout},${large_pm_elf}")
    tovak_bench(efi_kernel_size_cost)
endif()
