#!/bin/sh
# SPDX-License-Identifier: MIT
# Without /proc the exporter runs the tool from the configured bindir, so a
# configuration whose bindir is relative (a relative install prefix, kept as
# a string) is refused at configure time with a message that says why; an
# absolute bindir below a relative-looking CMAKE_INSTALL_BINDIR is taken.
#   check_install_prefix.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir

if [ -n "$toolchain_file" ]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain_file"
else
    set -- -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler"
fi
configure() { # folder, settings...
    folder=$work/$1
    shift
    (cd "$work" && "$cmake" -S "$source" -B "$folder" -DBUILD_TESTING=OFF "$@") >"$folder.log" 2>&1
}

case=0
for prefix in usr ./usr; do
    case=$((case + 1))
    ! configure "relative$case" -DCMAKE_INSTALL_PREFIX:STRING="$prefix" "$@" ||
        fail "a relative install prefix ($prefix) was taken"
    grep -q "The bindir '$prefix/bin' is relative" "$work/relative$case.log" ||
        fail "the refusal of prefix $prefix does not say why: $(cat "$work/relative$case.log")"
done
echo "ok: a relative install prefix is refused at configure time"

configure absolute -DCMAKE_INSTALL_PREFIX:STRING=/opt/rbv -DCMAKE_INSTALL_BINDIR=bin "$@" ||
    fail "an absolute install prefix was refused: $(cat "$work/absolute.log")"
echo "ok: an absolute one is taken"
