#!/bin/sh
# The man page renders without a single groff warning and carries the project version.
set -eu
page=$1
version=$2
warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: groff failed: $warnings" >&2; exit 1; }
if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about $page:" >&2
    echo "$warnings" >&2
    exit 1
fi
grep -q "^\.TH READ_BOARD_VERSIONS 1 .*\"read_board_versions $version\"" "$page" ||
    { echo "FAIL: $page does not carry version $version" >&2; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || { echo "FAIL: $page has no $section section" >&2; exit 1; }
done
echo "ok: $page"
