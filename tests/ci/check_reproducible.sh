#!/bin/sh
# SPDX-License-Identifier: MIT
# Two clones of the checked-out commit, in different folders and at different
# times, built and packaged as the README says with no SOURCE_DATE_EPOCH set,
# give byte-identical packages; a caller's own SOURCE_DATE_EPOCH wins.
#   check_reproducible.sh PRESET...     (default: native armel)
. "$(dirname "$0")/../harness/check_lib.sh"
source=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
[ $# -gt 0 ] || set -- native armel
make_work_dir
unset SOURCE_DATE_EPOCH

build() { # clone folder, preset
    (cd "$1" && cmake --preset "$2" -DBUILD_TESTING=OFF && cmake --build --preset "$2" &&
        cpack --preset "$2") >"$1.log" 2>&1 || { cat "$1.log" >&2; fail "building $1 ($2) failed"; }
}

git clone -q "$source" "$work/first"
git clone -q "$source" "$work/second-clone/elsewhere"
# The clones build side by side, the second started two seconds later.
for preset in "$@"; do
    build "$work/first" "$preset" &
    first=$!
    sleep 2
    build "$work/second-clone/elsewhere" "$preset" &
    second=$!
    wait "$first" || { wait "$second"; exit 1; }
    wait "$second" || exit 1
done
count=0
for deb in "$work"/first/build/packages/*.deb; do
    other=$work/second-clone/elsewhere/build/packages/$(basename "$deb")
    cmp "$deb" "$other" || fail "$(basename "$deb") differs between two builds of one commit"
    count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no packages were built"
echo "ok: $count packages byte-identical across two clones"

(cd "$work/first" && SOURCE_DATE_EPOCH=86400 cmake -S . -B build/epoch -DBUILD_TESTING=OFF >/dev/null)
grep -q '^\.TH READ_BOARD_VERSIONS 1 1970-01-02 ' "$work/first/build/epoch/man/read_board_versions.1" ||
    fail "the man page does not carry the caller's SOURCE_DATE_EPOCH"
echo "ok: a caller's SOURCE_DATE_EPOCH wins"
