# Installs the build tree into a scratch prefix, then configures, builds and runs a project that
# uses the installed package through find_package(Korvi) (where OpenSSL's CMake files cannot be
# found: the package must not need them), the same project with Korvi::Core alone where
# libomemo-c's pkg-config file cannot be found, the demo built from its sources against the installed
# package alone, the installed demo, and a program built with the flags of pkg-config that finds
# the libraries through its run path.
include("${CMAKE_CURRENT_LIST_DIR}/installscratchprefix.cmake")
set(consumer_build "${WORK_DIR}/consumer")

# Configures and builds a project against the installed package alone.
function(build_against_package what source build)
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${build}"
                            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
                            "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}" ${ARGN}
                    RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "Configuring ${what} failed: ${result}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "Building ${what} failed: ${result}")
    endif()
endfunction()

build_against_package("the consumer" "${CONSUMER_DIR}" "${consumer_build}"
                      -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
execute_process(COMMAND "${consumer_build}/consumer" RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "The consumer failed: ${result}")
endif()

# A program of Korvi::Core alone configures and builds where libomemo-c's development files are
# out of pkg-config's reach: the system's .pc files but that one.
execute_process(COMMAND pkg-config --variable=pc_path pkg-config
                OUTPUT_VARIABLE system_pc_path OUTPUT_STRIP_TRAILING_WHITESPACE)
set(pc_without_omemo "${WORK_DIR}/pc-without-omemo")
file(MAKE_DIRECTORY "${pc_without_omemo}")
string(REPLACE ":" ";" system_pc_dirs "${system_pc_path}")
foreach(dir IN LISTS system_pc_dirs)
    file(GLOB pc_files "${dir}/*.pc")
    foreach(pc IN LISTS pc_files)
        get_filename_component(pc_name "${pc}" NAME)
        if(NOT pc_name STREQUAL "libomemo-c.pc")
            file(COPY "${pc}" DESTINATION "${pc_without_omemo}")
        endif()
    endforeach()
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${pc_without_omemo}")
execute_process(COMMAND pkg-config --exists libomemo-c RESULT_VARIABLE omemo_found)
if(omemo_found EQUAL 0)
    message(FATAL_ERROR "libomemo-c is still in pkg-config's reach through ${pc_without_omemo}")
endif()
build_against_package("the Korvi::Core consumer" "${CONSUMER_DIR}" "${WORK_DIR}/consumer-core"
                      -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DKORVI_CONSUMER_CORE_ONLY=ON)
unset(ENV{PKG_CONFIG_LIBDIR})
execute_process(COMMAND "${WORK_DIR}/consumer-core/consumer" RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "The Korvi::Core consumer failed: ${result}")
endif()

# The demo from its sources, against the installed package, in its embedded mode.
if(DEMO_DIR)
    set(demo_build "${WORK_DIR}/demo")
    build_against_package("the demo" "${DEMO_DIR}" "${demo_build}")
    foreach(demo "${demo_build}/korvi-demo" "${prefix}/bin/korvi-demo")
        execute_process(COMMAND "${demo}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                        ERROR_VARIABLE output)
        if(result)
            message(FATAL_ERROR "${demo} failed: ${result}\n${output}")
        endif()
    endforeach()
    if(NOT EXISTS "${prefix}/bin/korvi-server")
        message(FATAL_ERROR "korvi-server was not installed")
    endif()
endif()

# The same program built without CMake, from the installed pkg-config files.
set(pc_path "${prefix}/${LIBDIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "${pc_path}")
execute_process(COMMAND pkg-config --cflags --libs korvicore korviomemo
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "pkg-config found no korvicore or korviomemo in ${pc_path}: ${result}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(COMMAND pkg-config --variable=libdir korvicore
                OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(pc_consumer "${WORK_DIR}/consumer-pkgconfig")
# As the README says: the run path from pkg-config's libdir, so that the program starts from a
# prefix the dynamic linker does not search.
execute_process(COMMAND "${CXX_COMPILER}" -std=c++20 ${extra_flags} "${CONSUMER_DIR}/main.cpp"
                        ${pc_flags} "-Wl,-rpath,${pc_libdir}" -o "${pc_consumer}"
                RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "Building the consumer with pkg-config failed: ${result}")
endif()
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND "${pc_consumer}" RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "The consumer built with pkg-config failed: ${result}")
endif()
