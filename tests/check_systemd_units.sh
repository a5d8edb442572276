#!/bin/sh
# SPDX-License-Identifier: MIT
# systemd-analyze verify finds nothing wrong with the shipped service and timer:
# checked as installed, with the command and the man page they name in place.
#   check_systemd_units.sh UNIT_DIR TIMER EXPORTER MAN_PAGE INSTALLED_BINDIR
. "$(dirname "$0")/check_lib.sh"
service=$1/read-board-versions-export.service
timer=$2
exporter=$3
page=$4
bindir=$5
make_work_dir
for tool in systemd-analyze man; do
    command -v $tool >/dev/null || fail "$tool is needed for this check (apt-get install systemd man-db)"
done
grep -q "^ExecStart=$bindir/read_board_versions_export --format=prometheus --output=/var/lib/prometheus/node-exporter/mil_board.prom\$" \
    "$service" || fail "$service does not run the installed exporter into the node exporter's folder"
# The installed command and man page stand in the build tree here.
sed "s|^ExecStart=$bindir/|ExecStart=$(dirname "$exporter")/|" "$service" >"$work/$(basename "$service")"
cp "$timer" "$work/"
mkdir -p "$work/man/man1"
cp "$page" "$work/man/man1/"
findings=$(cd "$work" && MANPATH="$work/man" systemd-analyze verify \
    "$work/read-board-versions-export.service" "$work/read-board-versions-export.timer" 2>&1) ||
    fail "systemd-analyze verify failed:
$findings"
[ -z "$findings" ] || fail "systemd-analyze verify reports:
$findings"
echo "ok: systemd units"
