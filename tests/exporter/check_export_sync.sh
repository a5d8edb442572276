#!/bin/sh
# SPDX-License-Identifier: MIT
# The exporter's file reaches the disk before it replaces the old one, and its
# new name with it: written to a temporary file, fsynced, renamed over the
# output while still open, fsynced again (FAT writes the renamed entry only with
# the file's inode), closed, and the folder fsynced, as strace shows the calls
# in order; for a bare file name too, whose folder is the working one.
#   check_export_sync.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need strace strace

# The exporter run in $work with --output=OUTPUT: its calls on the file, FOLDER
# being the name it opens the folder by.
check_sync() { # output, folder
    rm -f "$work/trace" "$work/mil_board.prom"
    (cd "$work" && with_simulator strace -o "$work/trace" \
        -e trace=openat,write,fsync,fdatasync,close,rename,renameat,renameat2 \
        "$exporter" --format=prometheus --output="$1" --tool="$tool") || fail "the exporter failed for $1"
    steps=$(awk -v dir="${1%mil_board.prom}" -v out="$1" -v folder_name="$2" '
        function step(s) { if (s != last || s != "write") print s; last = s }
        index($0, "openat(") == 1 && index($0, "\"" dir ".mil_board.prom.") && /O_CREAT/ {
            temp = $NF; name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name); step("create"); next }
        temp != "" && index($0, "write(" temp ",") == 1 { step("write"); next }
        temp != "" && index($0, "fsync(" temp ")") == 1 && / = 0$/ { step("fsync file"); next }
        temp != "" && index($0, "close(" temp ")") == 1 { step("close file"); temp = ""; next }
        /^rename/ && index($0, "\"" name "\", \"" out "\"") && / = 0$/ { renamed = 1; step("rename"); next }
        index($0, "openat(AT_FDCWD, \"" folder_name "\"") == 1 && /O_DIRECTORY/ { folder = $NF; next }
        renamed && folder != "" && index($0, "fsync(" folder ")") == 1 && / = 0$/ { step("fsync folder"); exit }
    ' "$work/trace")
    expect_list "the exporter's calls on its file $1" "$steps" "create
write
fsync file
rename
fsync file
close file
fsync folder"
}

check_sync "$work/mil_board.prom" "$work/"
check_sync mil_board.prom .
echo "ok: written, fsynced, renamed, fsynced again, closed, folder fsynced"
