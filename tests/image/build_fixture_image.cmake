# Writes the synthetic inputs into DIR and runs `tovak_image build` and
# `tovak_image check` on them, as the image build step does.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
foreach(step
        "${WRITER};${DIR};reference"
        "${TOOL};build;--setup;${DIR}/setup.bin;--setup-layout;${DIR}/setup.layout;--pm;${DIR}/pm.bin;--pm-layout;${DIR}/pm.layout;--out;${DIR}/boot_image"
        "${TOOL};check;${DIR}/boot_image")
    execute_process(COMMAND ${step} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "step failed (${status}): ${step}")
    endif()
endforeach()
