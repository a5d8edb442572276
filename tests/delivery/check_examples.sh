#!/bin/sh
# SPDX-License-Identifier: MIT
# The example outputs that the README and the man pages show are the default
# board's, as tests/data holds it for every test: the report whole, the
# exporter's JSON with its middle left out, and lines of its .prom; and the
# simulator's README describes that board.
#   check_examples.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
readme=$source/README.md
make_work_dir

# The fixtures follow the simulator, the documents are written by hand.
stale() { # document, what, fixture
    fail "$1: $2 is not the default board's as tests/data/$3 holds it: update $1 (after a change to the board,
cmake --build $build --target update-fixtures rewrites the fixtures from the built programs)"
}

# The text block after LINE in FILE.
block_after() { # file, line
    awk -v line="$2" 'found && /^```/ { if (inside) exit; inside = 1; next }
        $0 == line { found = 1 } inside { print }' "$1"
}

block_after "$readme" "Its output, against the simulated default board:" >"$work/readme.report"
cmp -s "$work/readme.report" "$data_dir/default.report" || stale README.md "the example report" default.report

page=$man_dir/read_board_versions.1
sed -n '/^\$ read_board_versions$/,/^\.fi$/p' "$page" | sed -e '1d' -e '$d' -e 's/\\-/-/g' >"$work/page.report"
cmp -s "$work/page.report" "$data_dir/default.report" ||
    fail "the man page's example report is not tests/data/default.report: man/CMakeLists.txt should put it there"

# The JSON example leaves out the middle items as "...".
json=$(grep -m 1 '^{"versions":' "$readme") || fail "no JSON example in $readme"
head=${json%%...*}
tail=${json#*...}
whole=$(cat "$data_dir/default.json")
case $whole in
"$head"*"$tail") ;;
*) stale README.md "the JSON example $json" default.json ;;
esac

# Each .prom line the README shows is one of the default board's.
sed -n '/^```text$/,/^```$/p' "$readme" | grep '^mil_board_' >"$work/readme.prom"
[ -s "$work/readme.prom" ] || fail "no .prom lines in $readme"
while IFS= read -r line; do
    grep -qxF "$line" "$data_dir/default.prom" || stale README.md "the .prom line $line" default.prom
done <"$work/readme.prom"

# Report lines and version series quoted in the README's prose.
grep -o '`[A-Z][A-Za-z ]*,[^`]*`' "$readme" | tr -d '`' >"$work/prose.lines"
grep -o '`mil_board_version_info{item="[^"]*",version="[^"]*"} 1`' "$readme" |
    sed 's/^`mil_board_version_info{item="\([^"]*\)",version="\([^"]*\)"} 1`$/\1,\2/' >>"$work/prose.lines"
[ -s "$work/prose.lines" ] || fail "no report line quoted in the prose of $readme"
while IFS= read -r line; do
    grep -qxF "$line" "$data_dir/default.report" || stale README.md "the quoted report line or series $line" default.report
done <"$work/prose.lines"

# The simulator's README: a table row for each item the tool reads, in its
# order, with its status, name and version, and the serial number.
simulator_readme=$source/sim/README.md
awk -F ' *[|] *' '/^## / { on = ($0 == "## The default board") } on && /^[|]/ { table = 1 }
    table && !/^[|]/ { exit } table && /^[|] -?[0-9]/ {
    status = $3 == "0" ? 0 : $3 ~ /^0x100F/ ? 4111 : $3
    print "item=" $2 ") = " status >reads
    if (status == 0) print $4 "," $5 }' reads="$work/sim.reads" "$simulator_readme" >"$work/sim.report"
grep -o 'gives the serial number, [0-9]*' "$simulator_readme" | sed 's/.*, /Serial Number,/' >>"$work/sim.report"
sed -n 's/^ApiReadVersion([^,]*, //p' "$data_dir/default.trace" >"$work/trace.reads"
cmp -s "$work/sim.reads" "$work/trace.reads" || stale sim/README.md "the table of the default board's items" default.trace
cmp -s "$work/sim.report" "$data_dir/default.report" ||
    stale sim/README.md "the default board's names, versions or serial number" default.report
echo "ok: the README's and the man page's examples are the default board's, and sim/README.md describes it"
