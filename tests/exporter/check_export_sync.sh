#!/bin/sh
# SPDX-License-Identifier: MIT
# The exporter's file reaches the disk before it replaces the old one: written
# to a temporary file, fsynced, renamed over the output, and the folder fsynced
# after the rename, as strace shows the calls in order.
#   check_export_sync.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need strace strace
output=$work/mil_board.prom
with_simulator strace -o "$work/trace" -e trace=openat,write,fsync,fdatasync,close,rename,renameat,renameat2 \
    "$exporter" --format=prometheus --output="$output" --tool="$tool" || fail "the exporter failed"
steps=$(awk -v dir="$work/" -v out="$output" '
    index($0, "openat(") == 1 && index($0, "\"" dir ".mil_board.prom.") && /O_CREAT/ {
        temp = $NF; name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name); print "create"; next }
    temp != "" && index($0, "write(" temp ",") == 1 && !renamed { if (!wrote++) print "write"; next }
    temp != "" && index($0, "fsync(" temp ")") == 1 && !renamed { print "fsync file"; next }
    temp != "" && index($0, "close(" temp ")") == 1 && !renamed { print "close file"; temp_closed = 1; next }
    /^rename/ && index($0, "\"" name "\", \"" out "\"") && / = 0$/ { renamed = 1; print "rename"; next }
    renamed && index($0, "openat(") == 1 && index($0, "\"" dir "\"") && /O_DIRECTORY/ { folder = $NF; next }
    renamed && folder != "" && index($0, "fsync(" folder ")") == 1 && / = 0$/ { print "fsync folder"; exit }
' "$work/trace")
expect_list "the exporter's calls on its file" "$steps" "create
write
fsync file
close file
rename
fsync folder"
echo "ok: written, fsynced, renamed, folder fsynced"
