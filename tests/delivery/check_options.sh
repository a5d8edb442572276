#!/bin/sh
# SPDX-License-Identifier: MIT
# The exporter's --help, its man page's OPTIONS and the README's section on it
# name the same options, and give the timeout's default, its longest value and
# the grace before SIGKILL as --help does, which prints them from the constants
# the run uses; so does the comment in the service unit.
#   check_options.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
# Long options, and short ones standing alone ("-h,").
options() { grep -o -E '(^|[^a-zA-Z0-9-])--?[a-zA-Z][a-z-]*' | sed 's/^[^-]*//' | grep -v -e '--collector' | sort -u; }
# shellcheck disable=SC2086 # the emulator is a list of words
help=$($emulator "$exporter" --help | options)
page=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$man_dir/read_board_versions_export.1" | sed 's/\\-/-/g' | options)
readme=$(sed -n '/^| option | default |/,/^$/p' "$source/README.md" | options)
[ -n "$help" ] || fail "--help names no option"
expect_list "the man page's OPTIONS name" "$page" "$help"
expect_list "the README's option table names" "$readme" "$help"
make_work_dir
# shellcheck disable=SC2086
$emulator "$exporter" --help >"$work/help"
sed 's/\\-/-/g' "$man_dir/read_board_versions_export.1" >"$work/page"
number() { # what, file, sed expression
    value=$(sed -n "$3" "$2" | head -n 1)
    [ -n "$value" ] || fail "$1: not found in $2"
    echo "$value"
}
default=$(number "the default timeout in --help" "$work/help" 's/.*(default \([0-9]*\)).*/\1/p')
longest=$(number "the longest timeout in --help" "$work/help" 's/.*, 1 to \([0-9]*\)$/\1/p')
grace=$(number "the grace in --help" "$work/help" 's/.*SIGKILL \([0-9]*\) s later.*/\1/p')
same() { # what, file, sed expression, expected
    [ "$(number "$1" "$2" "$3")" = "$4" ] || fail "$1 is not $4, as --help says"
}
same "the man page's default" "$work/page" 's/^(default \([0-9]*\)): first with SIGTERM.*/\1/p' "$default"
same "the man page's longest timeout" "$work/page" 's/.*this many seconds, 1 to \([0-9]*\)$/\1/p' "$longest"
same "the man page's grace" "$work/page" 's/.*SIGTERM, \([0-9]*\) seconds later with SIGKILL.*/\1/p' "$grace"
same "the man page's bound of a run" "$work/page" 's/^plus \([0-9]*\) seconds, and the time.*/\1/p' "$grace"
same "the README's default" "$source/README.md" 's/^| `--timeout=SECONDS` | \([0-9]*\) |.*/\1/p' "$default"
same "the README's grace" "$source/README.md" 's/^| `--timeout=SECONDS` |.*SIGKILL \([0-9]*\) s later |$/\1/p' "$grace"
unit=$unit_dir/read-board-versions-export.service
same "the unit's timeout" "$unit" 's/.*bound (a \([0-9]*\) s timeout and.*/\1/p' "$default"
same "the unit's grace" "$unit" 's/.* s timeout and \([0-9]*\) s of grace.*/\1/p' "$grace"
echo "ok: --help, the man page and the README name the same options, with the same timeout facts"
