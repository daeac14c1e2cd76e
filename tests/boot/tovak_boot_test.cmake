# tovak_boot_test(NAME <name> [TIMEOUT <seconds>] [WILL_FAIL] [LABELS ...]
#                 [FIRMWARE bios|uefi64|uefi32]
#                 ARGS <boot_test.py arguments>...)
#
# One QEMU boot checked by boot_test.py, registered with CTest as
# boot.<name>. TIMEOUT (default 60) is the harness's hard limit, after which
# QEMU is killed; CTest's own limit lies 30 s above it. FIRMWARE (default
# bios: SeaBIOS) passes --firmware and labels the test with it; uefi64 is
# OVMF x64 and uefi32 OVMF ia32, each on -machine q35 with a fresh copy of
# the variable store (boot_test.py --help: the FAT volume options
# --fat-dir, --fat-file, --fat-text). Logs go to
# <build>/boot-logs/<name> and stay there when the test fails. ARGS may hold
# generator expressions ($<TARGET_FILE:test_loader>, ...).
#
# Include this file from any test area that boots something:
#   include(${CMAKE_SOURCE_DIR}/tests/boot/tovak_boot_test.cmake)
include_guard(GLOBAL)

set(TOVAK_BOOT_HARNESS ${CMAKE_CURRENT_LIST_DIR}/boot_test.py)
# The include guard is global, the variable above is not: test areas in
# other directories set it themselves. Python comes from the top directory.

function(tovak_boot_test)
    cmake_parse_arguments(B "WILL_FAIL" "NAME;TIMEOUT;FIRMWARE" "ARGS;LABELS" ${ARGN})
    if(NOT B_NAME)
        message(FATAL_ERROR "tovak_boot_test: NAME is required")
    endif()
    if(NOT B_TIMEOUT)
        set(B_TIMEOUT 60)
    endif()
    if(NOT B_FIRMWARE)
        set(B_FIRMWARE bios)
    endif()
    if(NOT B_FIRMWARE MATCHES "^(bios|uefi64|uefi32)$")
        message(FATAL_ERROR "tovak_boot_test(${B_NAME}): FIRMWARE is bios, uefi64 or uefi32, not ${B_FIRMWARE}")
    endif()
    math(EXPR ctest_limit "${B_TIMEOUT} + 30")
    add_test(NAME boot.${B_NAME}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/boot_test.py
            --name ${B_NAME}
            --workdir ${CMAKE_BINARY_DIR}/boot-logs/${B_NAME}
            --timeout ${B_TIMEOUT}
            --firmware ${B_FIRMWARE}
            ${B_ARGS})
    set(will_fail OFF)
    if(B_WILL_FAIL)
        set(will_fail ON)
    endif()
    set_tests_properties(boot.${B_NAME} PROPERTIES
        TIMEOUT ${ctest_limit}
        WILL_FAIL ${will_fail}
        LABELS "boot;${B_FIRMWARE};${B_LABELS}")
endfunction()
