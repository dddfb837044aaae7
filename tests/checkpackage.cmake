# Installs the build tree into a scratch prefix, then configures, builds and runs a project that
# uses the installed package through find_package(Korvi).
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(result)
    message(FATAL_ERROR "Installing failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${consumer_build}"
                        "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                        "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}"
                RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "Configuring the consumer failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${consumer_build}" RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "Building the consumer failed: ${result}")
endif()
execute_process(COMMAND "${consumer_build}/consumer" RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "The consumer failed: ${result}")
endif()
