# tovak_write_if_changed(<file> <text>): writes <text> to <file> unless the
# file holds exactly that text already, so that what a generated header
# feeds is built again only when the header's content changes. For the
# scripts that run with `cmake -P` at build time; they find this module
# through -DCMAKE_MODULE_PATH=<source>/cmake.
function(tovak_write_if_changed path text)
    set(old "")
    if(EXISTS ${path})
        file(READ ${path} old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE ${path} "${text}")
    endif()
endfunction()
