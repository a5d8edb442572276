#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Footprint of one run of read_board_versions against the simulated default
# board, next to a minimal C program that makes the same board-library calls and
# writes the same report, both built with the release presets' flags; and the
# cost of one collection by the exporter, next to a minimal C collector that
# makes the same system calls and writes the same file, and to a shell script
# of the kind users write. Every program runs from a folder of fixed
# name with a fixed, small environment (LD_LIBRARY_PATH alone), so the figures
# do not move with the checkout's path or the caller's environment. Exits
# non-zero, after the table, when a goal is missed; stops at once, naming the
# package, when a measuring tool or the cross compiler is missing.
#
#   bench/footprint.sh [build-dir]      (default: build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/bench}
. "$root/bench/measure.sh"
require_measuring_tools
for needed_tool in /usr/bin/time:time arm-linux-gnueabi-g++:g++-arm-linux-gnueabi arm-linux-gnueabi-strip:binutils-arm-linux-gnueabi; do
    command -v "${needed_tool%%:*}" >/dev/null 2>&1 || {
        echo "$0: ${needed_tool%%:*} is needed (apt-get install ${needed_tool#*:})" >&2
        exit 1
    }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/rbv-bench.XXXXXX")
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
build armel --preset armel
armel=$out/armel

# The measured programs, in a folder whose name has the same length every run.
mkdir "$work/bin" "$work/unhardened" "$work/lib"
cp "$out/native/src/read_board_versions" "$out/native/bench/minimal_report" "$out/native/bench/minimal_collector" \
    "$out/native/export/read_board_versions_export" "$root/bench/shell_collector.sh" "$work/bin/"
cp "$out/unhardened/src/read_board_versions" "$out/unhardened/bench/minimal_report" "$work/unhardened/"
cp "$out/native/sim/libqen_mil.so.24" "$work/lib/"
tool=$work/bin/read_board_versions
minimal=$work/bin/minimal_report
exporter=$work/bin/read_board_versions_export
collector=$work/bin/minimal_collector
measure_library=$work/lib
measure_scenario=

# The binaries must write the same report, or the comparison means nothing.
fixed_env "$tool" >"$work/tool.out"
fixed_env "$minimal" >"$work/minimal.out"
cmp -s "$work/tool.out" "$work/minimal.out" || { echo "the two reports differ" >&2; exit 1; }

# Without address-space randomisation, which otherwise moves it by pages.
peak_kib() {
    fixed_env setarch -R /usr/bin/time -f %M "$1" 2>&1 >/dev/null | tail -n 1
}
stripped_size() { # binary, strip command
    "$2" -o "$work/stripped" "$1"
    stat -c %s "$work/stripped"
}
loaded_size() { # binary, size command: text + data + bss, what the loader maps
    "$2" "$1" | awk 'NR == 2 { print $4 }'
}
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b == 0 ? 0 : a / b) }'
}
missed=
goal() { # what, holds (0 or 1), shown goal
    [ "$2" = 1 ] || missed="$missed
  $1: goal $3"
}
at_most() { # a, b: 1 if a <= b
    awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? 1 : 0 }'
}
row() { # label, tool, minimal, goal text, holds (empty: no goal)
    printf '%-38s %12s %12s %8s   %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
    [ -z "${5:-}" ] || goal "$1" "$5" "$4"
}

tool_instructions=$(instructions "$tool")
minimal_instructions=$(instructions "$minimal")
tool_allocations=$(heap_allocations "$tool")
pipe_writes=$(stdout_writes pipe "$tool")
file_writes=$(stdout_writes file "$tool")
native_stripped=$(stripped_size "$tool" strip)
native_minimal_stripped=$(stripped_size "$minimal" strip)
armel_stripped=$(stripped_size "$armel/src/read_board_versions" arm-linux-gnueabi-strip)
armel_minimal_stripped=$(stripped_size "$armel/bench/minimal_report" arm-linux-gnueabi-strip)

printf '%-38s %12s %12s %8s   %s\n' "one run, simulated default board" tool minimal ratio goal
row "instructions (callgrind)" "$tool_instructions" "$minimal_instructions" "ratio <= 1.02" \
    "$(at_most "$(ratio "$tool_instructions" "$minimal_instructions")" 1.02)"
row "instructions, without hardening" "$(instructions "$work/unhardened/read_board_versions")" \
    "$(instructions "$work/unhardened/minimal_report")" ""
row "heap allocations (memcheck)" "$tool_allocations" "$(heap_allocations "$minimal")" "0 for the tool" \
    "$([ "$tool_allocations" = 0 ] && echo 1 || echo 0)"
row "syscalls, stdout on a pipe" "$(syscalls "$tool")" "$(syscalls "$minimal")" ""
row "write(2) to stdout, pipe" "$pipe_writes" "$(stdout_writes pipe "$minimal")" "1 for the tool" \
    "$([ "$pipe_writes" = 1 ] && echo 1 || echo 0)"
row "write(2) to stdout, file" "$file_writes" "$(stdout_writes file "$minimal")" "1 for the tool" \
    "$([ "$file_writes" = 1 ] && echo 1 || echo 0)"
row "peak resident memory (KiB, no ASLR)" "$(peak_kib "$tool")" "$(peak_kib "$minimal")" ""
row "stripped size, native (bytes)" "$native_stripped" "$native_minimal_stripped" "ratio <= 1.20" \
    "$(at_most "$(ratio "$native_stripped" "$native_minimal_stripped")" 1.20)"
row "text+data+bss, native (bytes)" "$(loaded_size "$tool" size)" "$(loaded_size "$minimal" size)" ""
# Full RELRO aligns the read-only relocations of the ARM binary to a page.
row "stripped size, armel (bytes)" "$armel_stripped" "$armel_minimal_stripped" "<= minimal + 4096" \
    "$(at_most "$armel_stripped" $((armel_minimal_stripped + 4096)))"
row "text+data+bss, armel (bytes)" "$(loaded_size "$armel/src/read_board_versions" arm-linux-gnueabi-size)" \
    "$(loaded_size "$armel/bench/minimal_report" arm-linux-gnueabi-size)" ""

# One collection into a .prom file: the exporter running the tool, the minimal
# collector and a shell script running it, each counted with every program it
# starts. The exporter and the collector must write the same file.
exporter_instructions=$(instructions "$exporter" --format=prometheus --output="$work/exporter.prom" --tool="$tool")
collector_instructions=$(instructions "$collector" "$tool" "$work/collector.prom")
cmp -s "$work/exporter.prom" "$work/collector.prom" || { echo "the two collections' files differ" >&2; exit 1; }
serial_name=$(sed -n 's/^#define RBV_SERIAL_NAME "\(.*\)"$/\1/p' "$root/src/report_contract.h")
[ -n "$serial_name" ] || { echo "no RBV_SERIAL_NAME in $root/src/report_contract.h" >&2; exit 1; }
script_instructions=$(instructions /bin/sh "$work/bin/shell_collector.sh" "$tool" "$work/script.prom" "$serial_name")
echo
printf '%-38s %12s %12s %8s   %s\n' "one collection, instructions" exporter minimal ratio goal
row "the collection, tool included" "$exporter_instructions" "$collector_instructions" "ratio <= 1.10" \
    "$(at_most "$(ratio "$exporter_instructions" "$collector_instructions")" 1.10)"
row "the collection less the tool alone" "$((exporter_instructions - tool_instructions))" \
    "$((collector_instructions - tool_instructions))" ""
echo
printf '%-38s %12s %12s %8s\n' "one collection, instructions" exporter "shell+sed" ratio
printf '%-38s %12s %12s %8s\n' "the collection, tool included" "$exporter_instructions" "$script_instructions" \
    "$(ratio "$exporter_instructions" "$script_instructions")"
printf '%-38s %12s %12s %8s\n' "the collection less the tool alone" "$((exporter_instructions - tool_instructions))" \
    "$((script_instructions - tool_instructions))" \
    "$(ratio $((exporter_instructions - tool_instructions)) $((script_instructions - tool_instructions)))"
printf '%-38s %12s %12s %8s\n' "the collection against the tool alone" \
    "$(ratio "$exporter_instructions" "$tool_instructions")" "$(ratio "$script_instructions" "$tool_instructions")" ""

echo
native_needed=$(needed "$tool")
armel_needed=$(needed "$armel/src/read_board_versions")
echo "NEEDED, native: $native_needed"
echo "NEEDED, armel:  $armel_needed"
goal "NEEDED, native" "$([ "$native_needed" = "libqen_mil.so.24 libc.so.6" ] && echo 1 || echo 0)" \
    "libqen_mil.so.24 libc.so.6"
goal "NEEDED, armel" "$([ "$armel_needed" = "libqen_mil.so.24 libc.so.6 ld-linux.so.3" ] && echo 1 || echo 0)" \
    "libqen_mil.so.24 libc.so.6 ld-linux.so.3"
if [ -n "$missed" ]; then
    echo "footprint goals missed:$missed" >&2
    exit 1
fi
