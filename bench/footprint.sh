#!/usr/bin/env bash
# Footprint of one run of read_board_versions against the simulated default board,
# next to a minimal C program that makes the same board-library calls and writes
# the same report. Needs valgrind, strace and GNU time; the armel columns need
# g++-arm-linux-gnueabi.
#
#   bench/footprint.sh [build-dir]      (default: build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # name, extra configure arguments...
    local name=$1
    shift
    cmake -S "$root" -B "$out/$name" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DRBV_BUILD_BENCHMARK=ON \
        "$@" >"$work/$name.log" 2>&1 && cmake --build "$out/$name" -j "$(nproc)" >>"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; exit 1; }
}

build native
tool=$out/native/src/read_board_versions
minimal=$out/native/bench/minimal_report
export LD_LIBRARY_PATH=$out/native/sim
unset QEN_MIL_SIM_SCENARIO QEN_MIL_SIM_TRACE

armel=
if command -v arm-linux-gnueabi-g++ >/dev/null 2>&1; then
    build armel --toolchain "$root/cmake/arm926ejs-linux-gnueabi.cmake"
    armel=$out/armel
fi

# The binaries must write the same report, or the comparison means nothing.
"$tool" >"$work/tool.out"
"$minimal" >"$work/minimal.out"
cmp -s "$work/tool.out" "$work/minimal.out" || { echo "the two reports differ" >&2; exit 1; }

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}
allocations() {
    valgrind --tool=memcheck "$1" 2>&1 >/dev/null | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}
syscalls() { # stdout on a pipe
    strace -o "$work/strace" "$1" | cat >/dev/null
    grep -cv -e '^+++' -e '^---' "$work/strace"
}
stdout_writes() { # binary, pipe|file
    if [ "$2" = pipe ]; then
        strace -e trace=write -o "$work/strace" "$1" | cat >/dev/null
    else
        strace -e trace=write -o "$work/strace" "$1" >"$work/report"
    fi
    grep -c '^write(1,' "$work/strace" || true
}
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
needed() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -
}
ratio() {
    case "$1$2" in *[!0-9]*) echo - ;; *) awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b == 0 ? 0 : a / b) }' ;; esac
}
row() { # label, tool, minimal, goal
    printf '%-36s %12s %12s %8s   %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}

printf '%-36s %12s %12s %8s   %s\n' "one run, simulated default board" tool minimal ratio goal
row "instructions (callgrind)" "$(instructions "$tool")" "$(instructions "$minimal")" "ratio <= 1.02"
row "heap allocations (memcheck)" "$(allocations "$tool")" "$(allocations "$minimal")" "0 for the tool"
row "syscalls, stdout on a pipe" "$(syscalls "$tool")" "$(syscalls "$minimal")" ""
row "write(2) to stdout, pipe" "$(stdout_writes "$tool" pipe)" "$(stdout_writes "$minimal" pipe)" "1"
row "write(2) to stdout, file" "$(stdout_writes "$tool" file)" "$(stdout_writes "$minimal" file)" "1"
row "peak resident memory (KiB)" "$(peak_kib "$tool")" "$(peak_kib "$minimal")" ""
row "stripped size, native (bytes)" "$(stripped_size "$tool" strip)" "$(stripped_size "$minimal" strip)" \
    "ratio <= 1.20"
if [ -n "$armel" ]; then
    row "stripped size, armel (bytes)" "$(stripped_size "$armel/src/read_board_versions" arm-linux-gnueabi-strip)" \
        "$(stripped_size "$armel/bench/minimal_report" arm-linux-gnueabi-strip)" "ratio <= 1.20"
fi
echo
echo "NEEDED, native: $(needed "$tool")"
if [ -n "$armel" ]; then
    echo "NEEDED, armel:  $(needed "$armel/src/read_board_versions")"
fi
