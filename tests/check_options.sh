#!/bin/sh
# SPDX-License-Identifier: MIT
# The exporter's --help, its man page's OPTIONS and the README's section on it
# name the same options.
#   check_options.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/check_lib.sh"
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
echo "ok: --help, the man page and the README name the same options"
