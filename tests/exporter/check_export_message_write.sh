#!/bin/sh
# SPDX-License-Identifier: MIT
# Each of the exporter's messages leaves in one write(2), so that no other
# writer's output lands inside it: also the longest, a tool's message of more
# than 4 KiB whose every byte the exporter escapes to four, as strace shows.
#   check_export_message_write.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need strace strace

# 5000 bytes of U+0001, which the exporter keeps 4096 of and shows as \x01.
printf '#!/bin/sh\nhead -c 5000 /dev/zero | tr "\\\\000" "\\\\001" >&2\nexit 3\n' >"$work/tool"
chmod 755 "$work/tool"
status=0
# LeakSanitizer cannot work under ptrace and says so on standard error.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export ASAN_OPTIONS
with_simulator strace -o "$work/trace" -e trace=write -e signal=none \
    "$exporter" --format=json --tool="$work/tool" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "the exporter exits $status for a failed report: $(cat "$work/err")"
writes=$(grep -c '^write(2, ' "$work/trace") || true
expected_length=$(printf 'read_board_versions_export: the report failed: \n' | wc -c)
expected_length=$((expected_length + 4096 * 4))
length=$(wc -c <"$work/err")
[ "$length" -eq "$expected_length" ] || fail "the message is $length bytes, not $expected_length: $(head -c 200 "$work/err")"
[ "$writes" -eq 1 ] || fail "the message of $length bytes left in $writes writes"
echo "ok: a message of $length bytes leaves in one write"
