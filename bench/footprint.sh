#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Footprint of one run of read_board_versions against the simulated default board,
# next to a minimal C program that makes the same board-library calls and writes
# the same report, both built with the release presets' flags (hardened). Needs
# valgrind, strace and binutils; the armel rows need g++-arm-linux-gnueabi.
# Exits non-zero when a goal that does not depend on the machine is missed.
#
#   bench/footprint.sh [build-dir]      (default: build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/bench}
. "$root/bench/measure.sh"
require_measuring_tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # name, configure arguments...
    local name=$1
    shift
    (cd "$root" && cmake "$@" -B "$out/$name" -DBUILD_TESTING=OFF -DRBV_BUILD_BENCHMARK=ON) \
        >"$work/$name.log" 2>&1 && cmake --build "$out/$name" -j "$(nproc)" >>"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; exit 1; }
}

build native --preset native
# The same build without the hardening flags, for what hardening costs.
CFLAGS=-O2 CXXFLAGS=-O2 LDFLAGS= build unhardened -S . -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
tool=$out/native/src/read_board_versions
minimal=$out/native/bench/minimal_report
export LD_LIBRARY_PATH=$out/native/sim
unset QEN_MIL_SIM_SCENARIO QEN_MIL_SIM_TRACE

armel=
if command -v arm-linux-gnueabi-g++ >/dev/null 2>&1; then
    build armel --preset armel
    armel=$out/armel
fi

# The binaries must write the same report, or the comparison means nothing.
"$tool" >"$work/tool.out"
"$minimal" >"$work/minimal.out"
cmp -s "$work/tool.out" "$work/minimal.out" || { echo "the two reports differ" >&2; exit 1; }

peak_kib() {
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -f %M "$1" 2>&1 >/dev/null | tail -n 1
    else
        echo n/a
    fi
}
stripped_size() { # binary, strip command
    "$2" -o "$work/stripped" "$1"
    stat -c %s "$work/stripped"
}
loaded_size() { # binary, size command: text + data + bss, what the loader maps
    "$2" "$1" | awk 'NR == 2 { print $4 }'
}
ratio() {
    case "$1$2" in *[!0-9]*) echo - ;; *) awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b == 0 ? 0 : a / b) }' ;; esac
}
row() { # label, tool, minimal, goal
    printf '%-36s %12s %12s %8s   %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}
missed=
goal() { # what, actual, expected
    [ "$2" = "$3" ] || missed="$missed
  $1: $2, expected $3"
}

tool_allocations=$(heap_allocations "$tool")
pipe_writes=$(stdout_writes "$tool" pipe)
file_writes=$(stdout_writes "$tool" file)
goal "heap allocations of the tool" "$tool_allocations" 0
goal "write(2) to stdout on a pipe" "$pipe_writes" 1
goal "write(2) to stdout on a file" "$file_writes" 1

printf '%-36s %12s %12s %8s   %s\n' "one run, simulated default board" tool minimal ratio goal
row "instructions (callgrind)" "$(instructions "$tool")" "$(instructions "$minimal")" "ratio <= 1.02"
row "instructions, without hardening" "$(instructions "$out/unhardened/src/read_board_versions")" \
    "$(instructions "$out/unhardened/bench/minimal_report")" ""
row "heap allocations (memcheck)" "$tool_allocations" "$(heap_allocations "$minimal")" "0 for the tool"
row "syscalls, stdout on a pipe" "$(syscalls "$tool")" "$(syscalls "$minimal")" ""
row "write(2) to stdout, pipe" "$pipe_writes" "$(stdout_writes "$minimal" pipe)" "1"
row "write(2) to stdout, file" "$file_writes" "$(stdout_writes "$minimal" file)" "1"
row "peak resident memory (KiB, noisy)" "$(peak_kib "$tool")" "$(peak_kib "$minimal")" ""
row "stripped size, native (bytes)" "$(stripped_size "$tool" strip)" "$(stripped_size "$minimal" strip)" \
    "ratio <= 1.20"
row "text+data+bss, native (bytes)" "$(loaded_size "$tool" size)" "$(loaded_size "$minimal" size)" ""
if [ -n "$armel" ]; then
    row "stripped size, armel (bytes)" "$(stripped_size "$armel/src/read_board_versions" arm-linux-gnueabi-strip)" \
        "$(stripped_size "$armel/bench/minimal_report" arm-linux-gnueabi-strip)" "ratio <= 1.20"
    row "text+data+bss, armel (bytes)" "$(loaded_size "$armel/src/read_board_versions" arm-linux-gnueabi-size)" \
        "$(loaded_size "$armel/bench/minimal_report" arm-linux-gnueabi-size)" ""
fi
echo
native_needed=$(needed "$tool")
echo "NEEDED, native: $native_needed"
goal "NEEDED, native" "$native_needed" "libqen_mil.so.24 libc.so.6"
if [ -n "$armel" ]; then
    armel_needed=$(needed "$armel/src/read_board_versions")
    echo "NEEDED, armel:  $armel_needed"
    goal "NEEDED, armel" "$armel_needed" "libqen_mil.so.24 libc.so.6 ld-linux.so.3"
fi
if [ -n "$missed" ]; then
    echo "footprint goals missed:$missed" >&2
    exit 1
fi
