# SPDX-License-Identifier: MIT
# Measurements of one run of a binary, shared by the footprint benchmark and the
# footprint test: sourced, never run. Each takes the binary as its first word;
# the caller sets LD_LIBRARY_PATH and the simulator's variables.

# Fails, naming the package, unless every measuring tool is here.
require_measuring_tools() {
    for measuring_tool in valgrind strace readelf; do
        command -v "$measuring_tool" >/dev/null 2>&1 || {
            echo "$0: $measuring_tool is needed (apt-get install valgrind strace binutils)" >&2
            exit 1
        }
    done
}

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}

heap_allocations() {
    valgrind --tool=memcheck "$1" 2>&1 >/dev/null | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' |
        tr -d ,
}

syscalls() { # stdout on a pipe
    measure_trace=$(mktemp)
    strace -o "$measure_trace" "$1" | cat >/dev/null
    grep -cv -e '^+++' -e '^---' "$measure_trace"
    rm -f "$measure_trace"
}

stdout_writes() { # binary, pipe|file
    measure_trace=$(mktemp)
    measure_out=$(mktemp)
    if [ "$2" = pipe ]; then
        strace -e trace=write -o "$measure_trace" "$1" | cat >/dev/null
    else
        strace -e trace=write -o "$measure_trace" "$1" >"$measure_out"
    fi
    grep -c '^write(1,' "$measure_trace" || true
    rm -f "$measure_trace" "$measure_out"
}

needed() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -
}
