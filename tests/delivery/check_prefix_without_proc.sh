#!/bin/sh
# SPDX-License-Identifier: MIT
# Without /proc the exporter runs the tool in the bindir it was configured
# for: built here for a prefix of the check's own, not /usr, it names and runs
# that prefix's tool, with an empty /proc in a private mount namespace.
#   check_prefix_without_proc.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
[ -z "$emulator" ] || skip "the emulator needs /proc itself"
refused=$(unshare --map-root-user --mount sh -c 'mount -t tmpfs none /proc' 2>&1) ||
    skip "an empty /proc needs a private mount namespace, which is refused here: $refused"

prefix=$work/prefix
if [ -n "$toolchain_file" ]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain_file"
else
    set -- -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler"
fi
("$cmake" -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    "$cmake" --build "$work/build" --target read_board_versions_export -j 2) >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the build for $prefix failed"; }
mkdir -p "$prefix/bin"

without_proc() {
    with_simulator unshare --map-root-user --mount sh -c 'mount -t tmpfs none /proc && exec "$0" --format=json' \
        "$work/build/export/read_board_versions_export"
}
out=$(without_proc 2>"$work/err") && fail "the exporter without its tool exits 0"
expect_list "without /proc and without the tool, the exporter writes" "$out" \
    "{\"error\":\"cannot start $prefix/bin/read_board_versions: No such file or directory\",\"exit_status\":127,\"versions\":[]}"
cp "$tool" "$prefix/bin/read_board_versions"
out=$(without_proc) || fail "the exporter without /proc failed with its tool in place: $out"
expect_list "without /proc, the exporter built for $prefix writes" "$out" "$(cat "$data_dir/default.json")"
echo "ok: without /proc, the exporter runs the tool of the prefix it was built for"
