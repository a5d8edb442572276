#!/bin/sh
# SPDX-License-Identifier: MIT
# Rewrites the fixtures in this folder from the built programs, after a change
# to the simulated default board: the tool's report and its calls, and the
# exporter's two forms, for the default board and for the board that
# item-fails.scenario makes; then the tool harness's regression expectations,
# which stand on the default board too. Nothing is written unless every run
# ended as it must. Read the diff before committing it.
#   cmake --build BUILD --target update-fixtures
#   update_fixtures.sh BUILD/tests/test_config.sh FOLDER_OF_THE_REPLAYS
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
replay_dir=${2:?usage: $0 BUILD/tests/test_config.sh FOLDER_OF_THE_REPLAYS}
make_work_dir
new=$work/new
mkdir "$new"

# One board, by its fixtures' NAME: the tool with its trace, then the exporter
# in both forms, each with the exit status it must have.
board() { # name, scenario or "", tool's status, exporter's status
    scenario=${2:+"QEN_MIL_SIM_SCENARIO=$data_dir/$2"}
    status=0
    with_simulator env $scenario QEN_MIL_SIM_TRACE="$new/$1.trace" $emulator "$tool" \
        >"$new/$1.report" 2>"$new/$1.err" || status=$?
    [ "$status" -eq "$3" ] || fail "the tool on $1 exits $status, not $3: $(cat "$new/$1.err")"
    for format in json prometheus; do
        status=0
        with_simulator env $scenario $emulator "$exporter" --format=$format --tool="$tool_for_exporter" \
            >"$new/$1.$format" 2>"$work/export.err" || status=$?
        [ "$status" -eq "$4" ] || fail "the exporter on $1 ($format) exits $status, not $4: $(cat "$work/export.err")"
    done
    mv "$new/$1.prometheus" "$new/$1.prom"
}
board default "" 0 0
[ ! -s "$new/default.err" ] || fail "the tool on the default board wrote a message: $(cat "$new/default.err")"
rm "$new/default.err"
board item-fails item-fails.scenario 255 1
rm "$new/item-fails.trace"

# The regressions of the harnesses that start from the default board. Each
# harness checks what it got against the board it read, so it writes only an
# outcome it accepts.
for harness in scenario tool; do
    mkdir "$new/$harness"
    $emulator "$replay_dir/${harness}_replay" --write "$new/$harness" "$source/tests/fuzz/regressions/$harness" \
        >/dev/null || fail "the $harness harness refuses one of its regressions"
done

changed=0
for file in "$new"/* "$new"/*/*; do
    [ -f "$file" ] || continue
    case $file in
    "$new"/*/*)
        into=${file#"$new"/}
        into=$source/tests/fuzz/regressions/$into
        ;;
    *) into=$data_dir/${file##*/} ;;
    esac
    if ! cmp -s "$file" "$into"; then
        cp "$file" "$into"
        echo "updated ${into#"$source"/}"
        changed=1
    fi
done
[ "$changed" -eq 1 ] || echo "the fixtures already match the built programs"
