#!/bin/sh
# SPDX-License-Identifier: MIT
# The programs built against the old root of tests/ci/old_root.sh, run on that
# root's own loader and C library in a chroot of it: the newest GLIBC_ symbol
# version each needs is at most the root's, and the reports, exact, and the
# exporter's .prom and JSON forms are byte for byte those of the native build.
#
#   sh tests/ci/check_old_libc.sh OLD_ROOT_DIR TARGET_BUILD NATIVE_BUILD
#
# Needs root, or user namespaces for unshare --map-root-user.
. "$(dirname "$0")/../harness/check_lib.sh"
[ $# -eq 3 ] || { echo "usage: $0 OLD_ROOT_DIR TARGET_BUILD NATIVE_BUILD" >&2; exit 2; }
dir=$(cd "$1" && pwd)
target=$(cd "$2" && pwd)
native=$(cd "$3" && pwd)
root=$dir/sysroot
data=$(cd "$(dirname "$0")/../data" && pwd)
oldest=2.31
need objdump binutils
need unshare util-linux
need chroot coreutils
work=$(mktemp -d "${TMPDIR:-/tmp}/rbv-old-libc.XXXXXX")
trap 'rm -rf "$work" "$root/opt/rbv" "$root/tmp/rbv"' EXIT

# What each program needs of the C library.
for program in "$target/src/read_board_versions" "$target/export/read_board_versions_export" \
    "$root/usr/lib/x86_64-linux-gnu/libqen_mil.so.24"; do
    needs=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
    [ -n "$needs" ] || fail "$program imports no GLIBC_ symbol version"
    echo "${program##*/}: $needs"
    newest=$(printf '%s\n%s\n' "${needs#GLIBC_}" "$oldest" | sort -V | tail -n 1)
    [ "$newest" = "$oldest" ] || fail "$program needs $needs, newer than the root's glibc $oldest"
done

mkdir -p "$root/opt/rbv/bin" "$root/tmp/rbv"
cp "$target/src/read_board_versions" "$target/export/read_board_versions_export" "$root/opt/rbv/bin/"
cp "$data/item-fails.scenario" "$root/tmp/rbv/failing.scenario"

# SCENARIO COMMAND...: runs the command in the root, on that scenario (empty:
# the default board); nothing of the host's C library is reachable. /proc
# lets the exporter find the tool beside itself; /dev/null is the host's.
in_root() {
    scenario=$1
    shift
    as_root=
    [ "$(id -u)" -eq 0 ] || as_root=--map-root-user
    env -u LD_LIBRARY_PATH QEN_MIL_SIM_SCENARIO="$scenario" \
        unshare $as_root --mount --pid --fork sh -c '
        root=$1; shift
        mount -t proc proc "$root/proc"
        [ -c "$root/dev/null" ] || { touch "$root/dev/null"; mount --bind /dev/null "$root/dev/null"; }
        exec chroot "$root" "$@"' sh "$root" "$@"
}

# NAME SCENARIO: the same board on the old root and on the native build.
compare() {
    name=$1
    scenario=$2
    old_scenario=${scenario:+/tmp/rbv/$scenario}
    native_scenario=${scenario:+$root/tmp/rbv/$scenario}
    set +e
    in_root "$old_scenario" /opt/rbv/bin/read_board_versions \
        >"$work/$name.old.out" 2>"$work/$name.old.err"
    echo $? >"$work/$name.old.status"
    QEN_MIL_SIM_SCENARIO=$native_scenario LD_LIBRARY_PATH=$native/sim "$native/src/read_board_versions" \
        >"$work/$name.native.out" 2>"$work/$name.native.err"
    echo $? >"$work/$name.native.status"
    for format in prometheus json; do
        in_root "$old_scenario" /opt/rbv/bin/read_board_versions_export \
            --format=$format --output=/tmp/rbv/$name.$format >/dev/null 2>&1
        QEN_MIL_SIM_SCENARIO=$native_scenario LD_LIBRARY_PATH=$native/sim "$native/export/read_board_versions_export" --tool="$native/src/read_board_versions" \
            --format=$format --output="$work/$name.$format" >/dev/null 2>&1
        cmp "$root/tmp/rbv/$name.$format" "$work/$name.$format" || fail "$name: the $format forms differ"
    done
    set -e
    for part in out err status; do
        cmp "$work/$name.old.$part" "$work/$name.native.$part" || fail "$name: standard $part differs from the native build's"
    done
}

unset QEN_MIL_SIM_TRACE
compare default ""
cmp "$work/default.old.out" "$data/default.report" || fail "the default board's report on the old root"
[ ! -s "$work/default.old.err" ] && [ "$(cat "$work/default.old.status")" = 0 ] || fail "the default board's run on the old root"
grep -qx 'mil_board_report_success 1' "$root/tmp/rbv/default.prometheus" || fail "the default board's .prom"

compare failing failing.scenario
cmp "$work/failing.old.out" "$data/item-fails.report" || fail "the failing board's report on the old root"
cmp "$work/failing.old.err" "$data/item-fails.err" || fail "the failing board's message on the old root"
[ "$(cat "$work/failing.old.status")" = 255 ] || fail "the failing board's exit status on the old root"
grep -qx 'mil_board_report_success 0' "$root/tmp/rbv/failing.prometheus" || fail "the failing board's .prom"
echo "ok: glibc $oldest runs the tool and the exporter as the native build does"
