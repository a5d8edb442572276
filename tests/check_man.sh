#!/bin/sh
# SPDX-License-Identifier: MIT
# The man page renders without a single groff warning and carries the project version.
. "$(dirname "$0")/check_lib.sh"
page=$1
version=$2
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:
$warnings"
grep -q "^\.TH READ_BOARD_VERSIONS 1 .*\"read_board_versions $version\"" "$page" ||
    fail "$page does not carry version $version"
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || fail "$page has no $section section"
done
echo "ok: $page"
