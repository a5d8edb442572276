# SPDX-License-Identifier: MIT
# The tool, the exporter and the simulator are plain procedural code: built
# without exceptions and RTTI they need no C++ run-time support, neither
# libstdc++ nor, on ARM EABI, the unwinder in libgcc_s, and a small root file
# system may carry neither. -fno-exceptions -fno-rtti is the language mode the
# code is written in, not a tuning flag; everything else comes from the caller.
add_library(rbv_plain_cxx INTERFACE)
target_compile_options(rbv_plain_cxx INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU,Clang>>:-fno-exceptions -fno-rtti>)

# Builds TARGET in that mode and links it with the C driver, without the C++
# run-time libraries that CMake adds for C++ objects (-lstdc++ -lm) whatever the
# toolchain. CMake takes those from CMAKE_CXX_IMPLICIT_LINK_LIBRARIES of the
# target's folder, so the variable is cleared there; to keep that from reaching
# any other target, configuring stops if the folder links anything else.
function(rbv_link_without_cxx_runtime target)
    target_link_libraries(${target} PRIVATE rbv_plain_cxx)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)
    set_property(DIRECTORY APPEND PROPERTY RBV_PLAIN_LINKED ${target})
    get_property(checked DIRECTORY PROPERTY RBV_PLAIN_LINK_CHECKED)
    if(NOT checked)
        set_property(DIRECTORY PROPERTY RBV_PLAIN_LINK_CHECKED ON)
        cmake_language(DEFER CALL rbv_check_plain_folder)
    endif()
endfunction()

# At the end of a folder that calls the function: every target it links is one
# of those named.
function(rbv_check_plain_folder)
    get_property(plain DIRECTORY PROPERTY RBV_PLAIN_LINKED)
    get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT target IN_LIST plain)
            message(FATAL_ERROR "${target} is linked in a folder where rbv_link_without_cxx_runtime() "
                "leaves out the C++ run-time libraries; define it in a folder of its own.")
        endif()
    endforeach()
endfunction()
