#!/bin/sh
# SPDX-License-Identifier: MIT
# Installed under a prefix other than the configured one, into a staging root,
# the exporter runs the tool that stands beside it and its service names where
# it lies; the README's Ansible local fact, run exactly as printed, gives JSON
# and exit status 0 for a good and for a failing board.
#   check_installed_exporter.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
readme=$source/README.md
make_work_dir
need python3 python3

prefix=/opt/rbv-moved
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix "$prefix" --component tool >/dev/null
root=$work/stage$prefix
grep -q "^ExecStart=$prefix/bin/read_board_versions_export " "$root/lib/systemd/system/read-board-versions-export.service" ||
    fail "the installed service does not run $prefix/bin/read_board_versions_export"

# Under emulation each program starts through the emulator, the tool beside the
# exporter too.
mkdir "$work/bin"
if [ -n "$emulator" ]; then
    mv "$root/bin/read_board_versions" "$root/bin/read_board_versions.target"
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$root/bin/read_board_versions.target" >"$root/bin/read_board_versions"
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$root/bin/read_board_versions_export" >"$work/bin/read_board_versions_export"
    chmod 755 "$root/bin/read_board_versions" "$work/bin/read_board_versions_export"
else
    ln -s "$root/bin/read_board_versions_export" "$work/bin/read_board_versions_export"
fi

run() { # scenario, command...
    scenario=$1
    shift
    if [ -n "$scenario" ]; then
        printf '%s\n' "$scenario" >"$work/scenario"
        set -- env QEN_MIL_SIM_SCENARIO="$work/scenario" "$@"
    fi
    PATH="$work/bin:$PATH" with_simulator "$@"
}

got=$(run "" read_board_versions_export --format=json) || fail "the installed exporter failed: $got"
expect_list "the installed exporter, without --tool, writes" "$got" "$(cat "$data_dir/default.json")"
echo "ok: the installed exporter runs the tool beside it"

# The block after the marker, as the README prints it, with the facts folder
# moved into the scratch folder.
sed -n '/^<!-- ansible-fact -->$/,/^```$/p' "$readme" | sed -e '1,2d' -e '$d' |
    sed "s|/etc/ansible/facts.d|$work/facts.d|g" >"$work/fact-example.sh"
[ -s "$work/fact-example.sh" ] || fail "no Ansible fact example after <!-- ansible-fact --> in $readme"
sh -e "$work/fact-example.sh" || fail "the README's Ansible fact example failed"
fact=$work/facts.d/mil_board.fact
[ -x "$fact" ] || fail "the README's example made no executable $fact"
check_fact() { # what, scenario, python check
    output=$(run "$2" "$fact" 2>/dev/null) || fail "the fact exits non-zero on $1"
    printf '%s' "$output" |
        python3 -c "import json, sys; fact = json.load(sys.stdin); default = json.load(open(sys.argv[1])); assert $3, fact" \
            "$data_dir/default.json" ||
        fail "the fact on $1 is not the expected JSON: $output"
    echo "ok: the fact on $1"
}
check_fact "a good board" "" 'fact == default'
check_fact "a failing board" "open.status 0x1002" \
    'fact["error"] == "ApiOpenEx: no such board" and fact["exit_status"] == 255'
