# Every compile-flag set of the tree, as interface libraries that targets
# link against (and, for the programs that another compiler builds, as
# lists):
#
#   flags_target64  freestanding x86-64 image code (decompressor, EFI stub):
#                   no exceptions, no RTTI, no hosted library, no red zone,
#                   general registers only (the 32-bit entry turns long mode
#                   on with only CR4.PAE set, so SSE instructions would
#                   fault), no stack protector (no thread pointer), and
#                   position-independent code.
#   flags_target16  the 16-bit setup code (setup/), for an i386.
#   flags_host      the same sources built for the host, for unit tests,
#                   with the hardware seam replaced by fakes (TOVAK_HOST).
#   flags_loader    the freestanding test programs (tests/loaders/) that
#                   gcc builds; each names its machine (-m32 -march=i586,
#                   -m64 -mno-red-zone). TOVAK_LOADER_FLAGS and
#                   TOVAK_LOADER_CXX_FLAGS are the part that clang takes
#                   too, for the hand-over loader's PE targets.
#   TOVAK_FUZZER_FLAGS  the libFuzzer targets, built by clang++ (tests/fuzz/).
#   TOVAK_ASM_OFFSETS_FLAGS  the compile of lib/tovak_asm_offsets.cpp to
#                   assembly text, from which the records' offsets for the
#                   assembly are read (lib/CMakeLists.txt).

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

add_library(flags_target64 INTERFACE)
target_include_directories(flags_target64 INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_options(flags_target64 INTERFACE
    -m64 ${TOVAK_FREESTANDING_COMMON} -isystem ${TOVAK_COMPILER_INCLUDE}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_compile_definitions(flags_target64 INTERFACE TOVAK_TARGET=1)

# 16-bit code with 32-bit operands that runs on an i386: gcc -m16. Every
# function passes its first three arguments in EAX, EDX and ECX
# (bios_call.S and protected_mode_switch.S rely on it).
add_library(flags_target16 INTERFACE)
target_include_directories(flags_target16 INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_options(flags_target16 INTERFACE
    -m16 -march=i386 -mregparm=3 -mpreferred-stack-boundary=2
    -ffreestanding -fno-builtin -nostdinc -isystem ${TOVAK_COMPILER_INCLUDE}
    -fno-pic -fno-pie -fno-stack-protector -fno-stack-check -fcf-protection=none
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
    -fno-jump-tables -Os -g0 -Wall -Wextra
    # Fixed low addresses (FS/GS offsets, the header at 0x1F1) are not the
    # null page that gcc 12 warns about.
    --param=min-pagesize=0
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_compile_definitions(flags_target16 INTERFACE TOVAK_TARGET=1 TOVAK_SETUP=1)

set(TOVAK_SANITIZER_FLAGS)
if(TOVAK_SANITIZE)
    set(TOVAK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
endif()

add_library(flags_host INTERFACE)
target_include_directories(flags_host INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_definitions(flags_host INTERFACE TOVAK_HOST=1)
target_compile_options(flags_host INTERFACE -g -Wall -Wextra ${TOVAK_SANITIZER_FLAGS})
target_link_options(flags_host INTERFACE ${TOVAK_SANITIZER_FLAGS})

# The test loaders and probes: freestanding, no library, no stack
# protector, general registers only, no unwind tables; what both gcc and
# clang take.
set(TOVAK_LOADER_FLAGS
    -ffreestanding -fno-builtin -fno-stack-protector -fcf-protection=none
    -mgeneral-regs-only -fno-asynchronous-unwind-tables -O2 -g0 -Wall -Wextra)
set(TOVAK_LOADER_CXX_FLAGS -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
# gcc's build of them: fixed addresses, gcc's own freestanding headers, and
# no loop turned into a call of memcpy or memset (the programs link the
# shared memory routines, whose memcpy and memset are such loops).
add_library(flags_loader INTERFACE)
target_include_directories(flags_loader INTERFACE ${TOVAK_INCLUDE_DIR})
target_compile_options(flags_loader INTERFACE
    ${TOVAK_LOADER_FLAGS} -nostdinc -isystem ${TOVAK_COMPILER_INCLUDE} -fno-pic -fno-pie
    -fno-tree-loop-distribute-patterns
    "$<$<COMPILE_LANGUAGE:CXX>:${TOVAK_LOADER_CXX_FLAGS}>")
target_compile_definitions(flags_loader INTERFACE TOVAK_TARGET=1)

# libFuzzer with the sanitizers; a finding ends the run.
set(TOVAK_FUZZER_FLAGS -std=gnu++20 -g -O2 -Wall -Wextra
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# The records' offsets for the assembly: the records and constants as the
# 64-bit freestanding build sees them; never linked.
set(TOVAK_ASM_OFFSETS_FLAGS -std=gnu++20 -m64 -ffreestanding -nostdinc
    -isystem ${TOVAK_COMPILER_INCLUDE} -I${TOVAK_INCLUDE_DIR} -I${CMAKE_SOURCE_DIR}/efi_stub)
