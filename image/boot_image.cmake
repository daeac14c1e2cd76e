# tovak_boot_image(<target> SETUP_BIN <file> SETUP_LAYOUT <file>
#                  PM_BIN <file> PM_LAYOUT <file> OUT <file>
#                  [DEPENDS <targets or files>...])
#
# Assembles the image with `tovak_image build` and checks it with
# `tovak_image check` as the last step, into this directory's <target>
# (the file appears under that name only once the check has passed), and
# keeps OUT a copy of it. The copy is a step of the target rather than the
# command's output because OUT may be named like the target itself in the
# top build directory, which make would take for the target.
function(tovak_boot_image name)
    cmake_parse_arguments(B "" "SETUP_BIN;SETUP_LAYOUT;PM_BIN;PM_LAYOUT;OUT" "DEPENDS" ${ARGN})
    foreach(arg SETUP_BIN SETUP_LAYOUT PM_BIN PM_LAYOUT OUT)
        if(NOT B_${arg})
            message(FATAL_ERROR "tovak_boot_image(${name}): ${arg} is missing")
        endif()
    endforeach()
    set(checked ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(unchecked ${checked}.unchecked)
    add_custom_command(OUTPUT ${checked}
        COMMAND tovak_image build --setup ${B_SETUP_BIN} --setup-layout ${B_SETUP_LAYOUT}
                --pm ${B_PM_BIN} --pm-layout ${B_PM_LAYOUT} --out ${unchecked}
        COMMAND tovak_image check ${unchecked}
        COMMAND ${CMAKE_COMMAND} -E rename ${unchecked} ${checked}
        DEPENDS tovak_image ${B_SETUP_BIN} ${B_SETUP_LAYOUT} ${B_PM_BIN} ${B_PM_LAYOUT}
                ${B_DEPENDS}
        COMMENT "Assembling and checking the boot image ${name}"
        VERBATIM)
    if(B_OUT STREQUAL checked)
        add_custom_target(${name} ALL DEPENDS ${checked})
    else()
        add_custom_target(${name} ALL
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${checked} ${B_OUT}
            DEPENDS ${checked}
            VERBATIM)
        set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${B_OUT})
    endif()
    set_target_properties(${name} PROPERTIES TOVAK_BOOT_IMAGE_FILE ${checked})
endfunction()

# The boot image of this build, once the setup link and the protected-mode
# image are part of it; both name their files on their targets.
if(TARGET setup_binary AND TARGET protected_mode_image)
    tovak_boot_image(boot_image
        SETUP_BIN $<TARGET_PROPERTY:setup_binary,TOVAK_IMAGE_BIN>
        SETUP_LAYOUT $<TARGET_PROPERTY:setup_binary,TOVAK_IMAGE_LAYOUT>
        PM_BIN $<TARGET_PROPERTY:protected_mode_image,TOVAK_IMAGE_BIN>
        PM_LAYOUT $<TARGET_PROPERTY:protected_mode_image,TOVAK_IMAGE_LAYOUT>
        OUT ${CMAKE_BINARY_DIR}/boot_image
        DEPENDS setup_binary protected_mode_image)
    if(TOVAK_IMAGE_OUT)
        # Checked at every build, so that OUT holds this image even when
        # something else has written it since.
        add_custom_target(boot_image_user
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_BINARY_DIR}/boot_image
                    ${TOVAK_IMAGE_OUT}
            VERBATIM)
        add_dependencies(boot_image_user boot_image)
    endif()
elseif(TOVAK_IMAGE_OUT)
    add_custom_target(boot_image_user
        COMMAND ${CMAKE_COMMAND} -E echo
            "boot_image_user: this tree does not build the setup code and the protected-mode image yet"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()
