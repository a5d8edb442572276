#!/bin/sh
# SPDX-License-Identifier: MIT
# The example outputs that the READMEs and the man pages show are the default
# board's, as tests/data holds it for every test: the report whole, the item
# order and the items that get no line, the exporter's JSON with its middle
# left out, lines of its .prom and the report lines and version series quoted
# in prose; and the simulator's README describes that board. Every stale
# document is named in one run, each with what in it is stale.
#   check_examples.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
readme=$source/README.md
make_work_dir
: >"$work/stale"

# The fixtures follow the simulator, the documents are written by hand.
stale() { # document, what, fixture
    echo "$1: $2 is not the default board's as tests/data/$3 holds it" >>"$work/stale"
}

# The text block after LINE in FILE.
block_after() { # file, line
    awk -v line="$2" 'found && /^```/ { if (inside) exit; inside = 1; next }
        $0 == line { found = 1 } inside { print }' "$1"
}

block_after "$readme" "Its output, against the simulated default board:" >"$work/readme.report"
cmp -s "$work/readme.report" "$data_dir/default.report" || stale README.md "the example report" default.report

# The items the tool reads, in its order, and those of them the board does not
# carry, from the trace: a read that fails leaves its item out of the report.
sed -n 's/^ApiReadVersion([^,]*, item=\([0-9]*\)) = .*/\1/p' "$data_dir/default.trace" | paste -sd ' ' >"$work/trace.order"
sed -n 's/^ApiReadVersion([^,]*, item=\([0-9]*\)) = [^0].*/\1/p' "$data_dir/default.trace" | paste -sd ' ' >"$work/trace.missing"
[ -s "$work/trace.order" ] || fail "no version read in tests/data/default.trace"
# The README's prose as one line, its sentences wrapped anywhere.
{ tr '\n' ' ' <"$readme"; echo; } >"$work/readme.line"
sed -n 's/.*come in the fixed order \([0-9, ]*[0-9]\);.*/\1/p' "$work/readme.line" | tr -d ',' >"$work/readme.order"
cmp -s "$work/readme.order" "$work/trace.order" || stale README.md "the item order it states" default.trace
# "an item the board does not carry (here 14) gets no line", without "(here
# ...)" when the board carries every item.
grep -q 'an item the board does not carry.*gets no line' "$work/readme.line" ||
    fail "README.md no longer says which item gets no line; update this check"
sed -n 's/.*an item the board does not carry (here \([0-9, and]*\)) gets no line.*/\1/p' "$work/readme.line" |
    sed 's/,* and /, /' | tr -d ',' | paste -sd ' ' >"$work/readme.missing"
cmp -s "$work/readme.missing" "$work/trace.missing" ||
    stale README.md "the item it says gets no line ($(cat "$work/readme.missing")), where the board leaves out ($(cat "$work/trace.missing"))," default.trace

page=$man_dir/read_board_versions.1
sed -n '/^\$ read_board_versions$/,/^\.fi$/p' "$page" | sed -e '1d' -e '$d' -e 's/\\-/-/g' >"$work/page.report"
cmp -s "$work/page.report" "$data_dir/default.report" ||
    echo "the man page's example report is not tests/data/default.report: man/CMakeLists.txt should put it there" >>"$work/stale"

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

# Report lines quoted in the prose and version series anywhere, of the README
# and of the fleet's (whose PromQL example asks for the default version).
for document in README.md monitoring/README.md; do
    grep -o '`[A-Z][A-Za-z ]*,[^`]*`' "$source/$document" | tr -d '`' >"$work/prose.lines" || true
    grep -o 'mil_board_version_info{item="[^"]*",version="[^"]*"}' "$source/$document" |
        sed 's/^mil_board_version_info{item="\([^"]*\)",version="\([^"]*\)"}$/\1,\2/' >>"$work/prose.lines" || true
    [ -s "$work/prose.lines" ] || fail "no report line or version series quoted in $document"
    while IFS= read -r line; do
        grep -qxF "$line" "$data_dir/default.report" ||
            stale "$document" "the quoted report line or series $line" default.report
    done <"$work/prose.lines"
done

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

if [ -s "$work/stale" ]; then
    fail "$(sort -u "$work/stale")
Stale: $(sed -n 's/^\([^ :]*\.md\): .*/\1/p' "$work/stale" | sort -u | paste -sd ' '). Update each by hand (after a change to the board,
cmake --build $build --target update-fixtures rewrites the fixtures from the built programs)"
fi
echo "ok: the READMEs' and the man page's examples are the default board's, and sim/README.md describes it"
