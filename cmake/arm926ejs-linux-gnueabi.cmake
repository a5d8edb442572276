# SPDX-License-Identifier: MIT
# Cross build for the boards' computers: 32-bit ARM926EJ-S, Linux, soft-float EABI,
# with Debian's arm-linux-gnueabi (armel) compiler. The caller's own flags are kept:
# only the *_INIT variables are set here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RBV_CROSS_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${RBV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RBV_CROSS_TRIPLE}-g++)

set(CMAKE_C_FLAGS_INIT "-mcpu=arm926ej-s -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm926ej-s -mfloat-abi=soft")

# Debian installs the armel C library and headers here. A target root file system
# (for the real board library) can be added with -DCMAKE_FIND_ROOT_PATH=<dir>.
set(RBV_CROSS_LIBC_ROOT /usr/${RBV_CROSS_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${RBV_CROSS_LIBC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# This machine runs ARM binaries only through user-mode emulation, on the
# target's own core, so an ARMv6+ instruction traps here as it would there.
find_program(RBV_QEMU_ARM qemu-arm)
if(RBV_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RBV_QEMU_ARM} -cpu arm926 -L ${RBV_CROSS_LIBC_ROOT})
endif()
