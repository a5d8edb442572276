#!/bin/sh
# SPDX-License-Identifier: MIT
# The footprint goals that do not depend on the machine, for the default report
# and for the longest report the tool can write (every text filling its field):
# the report leaves in one write(2), to a pipe and to a file, and the tool takes
# nothing from the heap. The items are the report's, as its contract has them
# ($report_items).
#   check_footprint.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
. "$(dirname "$0")/../../bench/measure.sh"
load_config "$1"
make_work_dir
require_measuring_tools
measure_library=$simulator_dir

[ -n "$report_items" ] || fail "no report_items in $1"
{
    # Every item present, those the default board lacks too.
    for item in $report_items; do
        echo "item.$item.status 0"
    done
    for item in $report_items; do
        echo "item.$item.name.fill N"
        echo "item.$item.version.fill V"
    done
    echo "serial 4294967295"
} >"$work/longest"

for scenario in default longest; do
    measure_scenario=
    [ $scenario = default ] || measure_scenario=$work/longest
    fixed_env "$tool" >/dev/null || fail "$scenario report: the tool failed"
    for mode in pipe file; do
        writes=$(stdout_writes $mode "$tool")
        [ "$writes" = 1 ] || fail "$scenario report to a $mode took $writes write(2) calls, expected 1"
    done
    allocations=$(heap_allocations "$tool")
    [ "$allocations" = 0 ] || fail "$scenario report: $allocations heap allocations, expected 0"
    echo "ok: $scenario report, one write and no heap allocation"
done
