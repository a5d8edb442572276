#!/bin/sh
# SPDX-License-Identifier: MIT
# Programs outside the project's build link the installed common unit: a C
# program compiled with the flags pkg-config prints, and a C++ program of its
# own CMake project using find_package. Both are built against a staged install
# (under DESTDIR, so nothing may name the install prefix's real place) with the
# build's own compilers, and run, through the emulator where there is one.
#   check_consumers.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
here=$(cd "$(dirname "$0")" && pwd)
cc=$c_compiler
cxx=$cxx_compiler
toolchain=$toolchain_file
make_work_dir
need pkg-config pkg-config

stage=$work/stage
DESTDIR="$stage" "$cmake" --install "$build" --prefix /usr --component dev >/dev/null

flags=$(PKG_CONFIG_LIBDIR="$stage/usr/$libdir/pkgconfig" pkg-config --cflags --libs read_board_versions_common) ||
    fail "pkg-config does not know read_board_versions_common"
# shellcheck disable=SC2086 # the flags are words
for standard in c99 c11 c17; do
    "$cc" -std=$standard -Wall -Wextra -Werror -pedantic -o "$work/c_consumer" "$here/consumers/c_consumer.c" $flags ||
        fail "the C program does not build as $standard with: $flags"
done
expect_list "the C program writes" "$(timeout "$child_timeout" $emulator "$work/c_consumer")" "C Driver,1.2.3-0.4
C Firmware,24.3.1"

configure_cxx() {
    if [ -n "$toolchain" ]; then
        # A cross build finds the package in the staged root, as in a target's sysroot.
        "$cmake" -S "$here/consumers/cxx" -B "$work/cxx" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_PREFIX_PATH=/usr "$@"
    else
        "$cmake" -S "$here/consumers/cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$stage/usr" "$@"
    fi
}
configure_cxx -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cxx.log" 2>&1 &&
    "$cmake" --build "$work/cxx" >>"$work/cxx.log" 2>&1 || { cat "$work/cxx.log" >&2; fail "the C++ program does not build"; }
expect_list "the C++ program writes" "$(timeout "$child_timeout" $emulator "$work/cxx/cxx_consumer")" "C++ Driver,4294967295.0.7-5.0
C++ Firmware,1.0.0"
echo "ok: C and C++ programs build against the installed library and run"
