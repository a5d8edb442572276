# SPDX-License-Identifier: MIT
# Measurements of one run of a program, shared by the footprint benchmark and
# the footprint test: sourced, never run. Each takes the program and its
# arguments; the caller sets measure_library (the simulator's folder) and, for
# a board other than the default one, measure_scenario. Every program runs with
# the same small environment, those two alone, so the caller's environment
# moves no figure.

# Fails, naming the package, unless every measuring tool is here.
require_measuring_tools() {
    for measuring_tool in valgrind:valgrind strace:strace readelf:binutils; do
        command -v "${measuring_tool%%:*}" >/dev/null 2>&1 || {
            echo "$0: ${measuring_tool%%:*} is needed (apt-get install ${measuring_tool#*:})" >&2
            exit 1
        }
    done
}

fixed_env() {
    env -i LD_LIBRARY_PATH="$measure_library" ${measure_scenario:+QEN_MIL_SIM_SCENARIO="$measure_scenario"} "$@"
}

# Instructions of the program and of every program it starts, summed; each
# process reports to a file of its own, since a child's standard error may be
# a pipe its parent reads.
instructions() {
    measure_logs=$(mktemp -d)
    fixed_env valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null \
        --log-file="$measure_logs/%p" "$@" >/dev/null 2>&1
    cat "$measure_logs"/* | sed -n 's/.*Collected : //p' | awk '{ total += $1 } END { print total }'
    rm -rf "$measure_logs"
}

heap_allocations() {
    fixed_env valgrind --tool=memcheck "$@" 2>&1 >/dev/null |
        sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
}

syscalls() { # stdout on a pipe
    measure_trace=$(mktemp)
    fixed_env strace -o "$measure_trace" "$@" | cat >/dev/null
    grep -cv -e '^+++' -e '^---' "$measure_trace"
    rm -f "$measure_trace"
}

stdout_writes() { # pipe|file, program...
    measure_to=$1
    shift
    measure_trace=$(mktemp)
    measure_out=$(mktemp)
    if [ "$measure_to" = pipe ]; then
        fixed_env strace -e trace=write -o "$measure_trace" "$@" | cat >/dev/null
    else
        fixed_env strace -e trace=write -o "$measure_trace" "$@" >"$measure_out"
    fi
    grep -c '^write(1,' "$measure_trace" || true
    rm -f "$measure_trace" "$measure_out"
}

needed() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' -
}
