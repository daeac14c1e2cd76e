# zlib's raw inflate, built twice from Debian's zlib source (unpacked into
# third_party/zlib by scripts/setup.sh):
#
#   zlib_target  freestanding x86-64, the image code's machine flags
#   zlib_host    the same sources and defines for host programs
#
# Only what inflate links against is built: inflate.c, inffast.c and
# inftrees.c, and adler32.c because inflate.c checks zlib-wrapped streams
# (and preset dictionaries) with adler32(). NO_GZIP drops inflate's gzip
# wrapper and with it every crc32() call; the image parses the gzip
# container itself. Z_SOLO builds zlib without the C library: no default
# allocator (the caller always supplies zalloc/zfree) and no memcpy; zlib
# calls zmemcpy() instead, which decompressor/zlib_support.cpp provides on
# top of copy_bytes. zutil.c is not needed.
#
# Both libraries export an include directory with zlib.h, zconf.h and the
# private headers the decompressor uses to reach into struct inflate_state
# (zutil.h, inflate.h, inftrees.h, inffast.h). Code that includes them must
# see the same defines as the build (they are PUBLIC here) so that the
# records agree.

set(TOVAK_ZLIB_DIR ${CMAKE_SOURCE_DIR}/third_party/zlib)
set(tovak_zlib_sources inflate.c inffast.c inftrees.c adler32.c)
set(tovak_zlib_headers zlib.h zconf.h zutil.h inflate.h inftrees.h inffast.h)

foreach(f .tovak-source ${tovak_zlib_sources} ${tovak_zlib_headers})
    if(NOT EXISTS ${TOVAK_ZLIB_DIR}/${f})
        message(FATAL_ERROR
            "zlib's source is missing (${TOVAK_ZLIB_DIR}/${f} not found): "
            "run scripts/setup.sh, which fetches Debian's zlib source package "
            "into third_party/zlib")
    endif()
endforeach()
file(STRINGS ${TOVAK_ZLIB_DIR}/.tovak-source tovak_zlib_origin LIMIT_COUNT 1)
message(STATUS "zlib: ${tovak_zlib_origin}")

# The exported headers, copied so that zlib's other files (deflate.h,
# crc32.h, gzguts.h, ...) stay off everyone's include path.
set(TOVAK_ZLIB_INCLUDE_DIR ${CMAKE_BINARY_DIR}/zlib/include)
foreach(h ${tovak_zlib_headers})
    configure_file(${TOVAK_ZLIB_DIR}/${h} ${TOVAK_ZLIB_INCLUDE_DIR}/${h} COPYONLY)
endforeach()

list(TRANSFORM tovak_zlib_sources PREPEND ${TOVAK_ZLIB_DIR}/)
set(tovak_zlib_defines
    Z_SOLO        # no C library: no default allocator, no memcpy/memset
    NO_GZIP       # raw and zlib-wrapped streams only: no crc32
    HAVE_HIDDEN)  # zlib's internal symbols (zmemcpy among them) hidden

add_library(zlib_target STATIC ${tovak_zlib_sources})
target_link_libraries(zlib_target PRIVATE flags_target64)
target_compile_definitions(zlib_target PUBLIC ${tovak_zlib_defines})
target_include_directories(zlib_target SYSTEM PUBLIC ${TOVAK_ZLIB_INCLUDE_DIR})

add_library(zlib_host STATIC ${tovak_zlib_sources})
target_link_libraries(zlib_host PUBLIC flags_host)
target_compile_definitions(zlib_host PUBLIC ${tovak_zlib_defines})
target_include_directories(zlib_host SYSTEM PUBLIC ${TOVAK_ZLIB_INCLUDE_DIR})
# zmemcpy lives in the decompressor's host library, which itself links
# this one: name it back so that the static link sees the pair in both
# orders whatever links zlib.
target_link_libraries(zlib_host INTERFACE $<TARGET_NAME_IF_EXISTS:decompressor_host>)
