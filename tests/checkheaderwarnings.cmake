# Installs the build tree into a scratch prefix and compiles one file that includes every installed
# header, with the flags pkg-config gives an application, under GXX and CLANGXX with
# -Wall -Wextra -Woverloaded-virtual -Werror: an application that builds with warnings on sees
# none from Korvi.
include("${CMAKE_CURRENT_LIST_DIR}/installscratchprefix.cmake")

file(GLOB headers RELATIVE "${prefix}/include/Korvi" "${prefix}/include/Korvi/*.h")
list(LENGTH headers header_count)
if(header_count EQUAL 0)
    message(FATAL_ERROR "No header was installed into ${prefix}/include/Korvi")
endif()
set(source "${WORK_DIR}/allheaders.cpp")
set(content "")
foreach(header IN LISTS headers)
    string(APPEND content "#include <Korvi/${header}>\n")
endforeach()
string(APPEND content "\nint main()\n{\n    return 0;\n}\n")
file(WRITE "${source}" "${content}")

set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
execute_process(COMMAND pkg-config --cflags korvicore korviomemo
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "pkg-config found no korvicore or korviomemo under ${prefix}: ${result}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")

set(failed "")
foreach(compiler IN ITEMS "${GXX}" "${CLANGXX}")
    if(NOT compiler OR NOT EXISTS "${compiler}")
        message(FATAL_ERROR "Compiler not found: '${compiler}' (tools/debian-packages.txt lists it)")
    endif()
    execute_process(COMMAND "${compiler}" -std=c++20 -fsyntax-only -Wall -Wextra
                            -Woverloaded-virtual -Werror ${pc_flags} "${source}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result)
        message("${compiler} warns about the installed headers:\n${output}")
        list(APPEND failed "${compiler}")
    else()
        message("${compiler}: ${header_count} installed headers compile without warnings")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "Warnings from the installed headers with: ${failed}")
endif()
