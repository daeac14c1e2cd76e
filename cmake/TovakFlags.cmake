# Compile-flag sets, as interface libraries that targets link against.
#
#   tovak_target64  freestanding x86-64 image code (decompressor, EFI stub):
#                   no exceptions, no RTTI, no hosted library, no red zone,
#                   general registers only (the 32-bit entry turns long mode
#                   on with only CR4.PAE set, so SSE instructions would
#                   fault), no stack protector (no thread pointer), and
#                   position-independent code.
#   tovak_host      the same sources built for the host, for unit tests,
#                   with the hardware seam replaced by fakes (TOVAK_HOST).

set(TOVAK_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)

set(TOVAK_FREESTANDING_COMMON
    -ffreestanding -fno-builtin -nostdinc
    -fno-stack-protector -fno-stack-check -fcf-protection=none
    -mno-red-zone -mgeneral-regs-only
    -fpie -fvisibility=hidden -fno-plt
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
    -O2 -g0 -Wall -Wextra)
# gcc's own freestanding headers (stdint.h, stddef.h, ...) without libc's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE TOVAK_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

add_library(tovak_target64 INTERFACE)
target_include_directories(tovak_target64 INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_options(tovak_target64 INTERFACE
    -m64 ${TOVAK_FREESTANDING_COMMON} -isystem ${TOVAK_COMPILER_INCLUDE}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_compile_definitions(tovak_target64 INTERFACE TOVAK_TARGET=1)

set(TOVAK_SANITIZER_FLAGS)
if(TOVAK_SANITIZE)
    set(TOVAK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
endif()

add_library(tovak_host INTERFACE)
target_include_directories(tovak_host INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_definitions(tovak_host INTERFACE TOVAK_HOST=1)
target_compile_options(tovak_host INTERFACE -g -Wall -Wextra ${TOVAK_SANITIZER_FLAGS})
target_link_options(tovak_host INTERFACE ${TOVAK_SANITIZER_FLAGS})
