# Installs the build tree BUILD_DIR into a fresh prefix under WORK_DIR and sets `prefix` to it;
# shared by the checks of the installed package.
set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
    message(FATAL_ERROR "Installing failed: ${result}")
endif()
