#!/bin/sh
# SPDX-License-Identifier: MIT
# The kind of textfile collector users write by hand, which the benchmark
# compares the exporter with: run the tool, turn its lines into series with
# sed, replace the file with mv. (It escapes less and checks less than the
# exporter; it is a yardstick, not a tool.)
# SERIAL_NAME is the serial-number line's name, as src/report_contract.h has it.
#   shell_collector.sh TOOL OUTPUT SERIAL_NAME
tool=$1
out=$2
serial=$3
if report=$("$tool" 2>/dev/null); then success=1; else success=0; fi
{
    echo "mil_board_report_success $success"
    printf '%s\n' "$report" | sed -e 's/\\/\\\\/g; s/"/\\"/g' \
        -e "s/^$serial,\\(.*\\)\$/mil_board_info{serial_number=\"\\1\"} 1/" \
        -e 's/^\([^,]*\),\(.*\)$/mil_board_version_info{item="\1",version="\2"} 1/'
} >"$out.tmp" && mv "$out.tmp" "$out"
