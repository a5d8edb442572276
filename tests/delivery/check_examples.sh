#!/bin/sh
# SPDX-License-Identifier: MIT
# The example outputs that the README and the man pages show are the default
# board's, as tests/data holds it for every test: the report whole, the
# exporter's JSON with its middle left out, and lines of its .prom.
#   check_examples.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
readme=$source/README.md
make_work_dir

# The text block after LINE in FILE.
block_after() { # file, line
    awk -v line="$2" 'found && /^```/ { if (inside) exit; inside = 1; next }
        $0 == line { found = 1 } inside { print }' "$1"
}

block_after "$readme" "Its output, against the simulated default board:" >"$work/readme.report"
cmp "$work/readme.report" "$data_dir/default.report" || fail "the README's example report is not the default board's"

page=$man_dir/read_board_versions.1
sed -n '/^\$ read_board_versions$/,/^\.fi$/p' "$page" | sed -e '1d' -e '$d' -e 's/\\-/-/g' >"$work/page.report"
cmp "$work/page.report" "$data_dir/default.report" || fail "the man page's example report is not the default board's"

# The JSON example leaves out the middle items as "...".
json=$(grep -m 1 '^{"versions":' "$readme") || fail "no JSON example in $readme"
head=${json%%...*}
tail=${json#*...}
whole=$(cat "$data_dir/default.json")
case $whole in
"$head"*"$tail") ;;
*) fail "the README's JSON example is not the default board's: $json" ;;
esac

# Each .prom line the README shows is one of the default board's.
sed -n '/^```text$/,/^```$/p' "$readme" | grep '^mil_board_' >"$work/readme.prom"
[ -s "$work/readme.prom" ] || fail "no .prom lines in $readme"
while IFS= read -r line; do
    grep -qxF "$line" "$data_dir/default.prom" || fail "the README's .prom line is not the default board's: $line"
done <"$work/readme.prom"
echo "ok: the README's and the man page's examples are the default board's"
