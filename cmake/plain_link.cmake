# SPDX-License-Identifier: MIT
# The tool, the exporter and the simulator are plain procedural code: built
# without exceptions and RTTI they need no C++ run-time support, neither
# libstdc++ nor, on ARM EABI, the unwinder in libgcc_s, and a small root file
# system may carry neither. -fno-exceptions -fno-rtti is the language mode the
# code is written in, not a tuning flag; everything else comes from the caller.
add_library(rbv_plain_cxx INTERFACE)
target_compile_options(rbv_plain_cxx INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU,Clang>>:-fno-exceptions -fno-rtti>)

# Builds TARGET in that mode, and links only the libraries it needs: the C++
# run-time libraries that CMake adds for C++ objects (-lstdc++ -lm, and the
# driver's libgcc_s) then drop out, whatever the toolchain, and the elf.*
# tests catch one that stays.
function(rbv_link_without_cxx_runtime target)
    target_link_libraries(${target} PRIVATE rbv_plain_cxx)
    target_link_options(${target} PRIVATE "LINKER:--as-needed")
endfunction()
