# SPDX-License-Identifier: MIT
# The binutils that strip and inspect the built files: `cmake --install --strip`
# and the packages strip with CMAKE_STRIP, and the packages' last step uses
# CMAKE_OBJCOPY and CMAKE_OBJDUMP. CMake names them after the compiler's
# prefix, and takes the host's when the compiler has none (an SDK's wrapper
# named cc); a cross compiler then still knows the ones of its target.
if(CMAKE_CROSSCOMPILING)
    foreach(tool STRIP OBJCOPY OBJDUMP)
        string(TOLOWER "${tool}" name)
        if(CMAKE_${tool} AND NOT CMAKE_${tool} MATCHES "(^|/)${name}$")
            continue() # named for the target already
        endif()
        execute_process(COMMAND "${CMAKE_C_COMPILER}" ${CMAKE_C_COMPILER_ARG1} -print-prog-name=${name}
            OUTPUT_VARIABLE target_tool OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE result)
        if(result EQUAL 0 AND IS_ABSOLUTE "${target_tool}" AND EXISTS "${target_tool}")
            file(REAL_PATH "${target_tool}" target_tool)
            message(STATUS "The target's ${name}: ${target_tool}")
            set(CMAKE_${tool} "${target_tool}" CACHE FILEPATH "The target's ${name}" FORCE)
        endif()
    endforeach()
endif()

# CMake's own strip step of `cmake --install --strip` ignores a strip that
# fails, or leaves the files as they are when there is no strip at all; this
# one strips the TARGETS installed in DESTINATION again and stops the install
# where that fails.
function(rbv_check_strip)
    cmake_parse_arguments(PARSE_ARGV 0 arg "EXCLUDE_FROM_ALL" "COMPONENT;DESTINATION" "TARGETS")
    set(exclude)
    if(arg_EXCLUDE_FROM_ALL)
        set(exclude EXCLUDE_FROM_ALL)
    endif()
    foreach(target IN LISTS arg_TARGETS)
        set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
        if(CMAKE_STRIP)
            set(strip "
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"${file}\" RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR \"${CMAKE_STRIP} cannot strip ${file}: \${errors}\")
    endif()")
        else()
            set(strip "
    message(FATAL_ERROR \"cannot strip ${file}: this build found no strip for its target (set CMAKE_STRIP)\")")
        endif()
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)${strip}\nendif()" COMPONENT ${arg_COMPONENT} ${exclude})
    endforeach()
endfunction()
