#!/bin/sh
# SPDX-License-Identifier: MIT
# systemd-analyze verify finds nothing wrong with the shipped service and timer,
# alone and with the example drop-in, checked as installed with the command and
# the man page they name in place; the service's exposure stays within its
# goals. systemd is never started: both checks are offline, and verify's
# manager writes only a /run of its own.
#   check_systemd_units.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
name=read-board-versions-export.service
service=$unit_dir/$name
timer=$source/systemd/read-board-versions-export.timer
drop_in=$source/systemd/board-device.conf
page=$man_dir/read_board_versions_export.1
make_work_dir
need systemd-analyze systemd
need man man-db
grep -q "^ExecStart=$bindir/read_board_versions_export --format=prometheus --output=/var/lib/prometheus/node-exporter/mil_board.prom\$" \
    "$service" || fail "$service does not run the installed exporter into the node exporter's folder"

# The report's folder may be a symbolic link to another partition. The unit
# makes it as the crontab does, with mkdir -p, which follows the link, and
# opens it with ReadWritePaths=, which does too; StateDirectory= would end the
# service (status 238) before the exporter ran and wrote its failed report.
folder=/var/lib/prometheus/node-exporter
! grep -q '^StateDirectory=' "$service" ||
    fail "$service makes a state folder, which systemd refuses where the report's folder is a symbolic link"
grep -qx "ExecStartPre=+/bin/mkdir -p $folder" "$service" && grep -qx "ReadWritePaths=$folder" "$service" ||
    fail "$service does not make $folder with mkdir -p and open it with ReadWritePaths="
grep -q "mkdir -p $folder && exec " "$source/cron/read-board-versions-export.crontab" ||
    fail "the crontab does not make $folder as the service does"

# The service's own limit must let the exporter's bound (timeout and grace, as
# the man page states them) run out first.
bound=$(sed -n 's/^(default \([0-9]*\)): first with SIGTERM.*/\1/p' "$page")
[ -n "$bound" ] || fail "no default timeout in $page"
limit=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)min$/\1/p' "$service")
[ -n "$limit" ] && [ $((limit * 60)) -gt $((bound + 2)) ] ||
    fail "TimeoutStartSec= of $service does not exceed the exporter's ${bound} s and 2 s of grace"

# The installed command and man page stand in the build tree here.
units=$work/etc/systemd/system
mkdir -p "$units/$name.d" "$work/man/man1"
sed "s|^ExecStart=$bindir/|ExecStart=$(dirname "$exporter")/|" "$service" >"$units/$name"
cp "$timer" "$units/"
cp "$page" "$work/man/man1/"
# systemd-analyze verify and security start a manager of their own, which
# marks its load in /run/systemd: they run in a mount namespace with a /run of
# their own, empty before them (or the mark would land on the machine's).
namespace="unshare --mount"
[ "$(id -u)" -eq 0 ] || namespace="unshare --map-root-user --mount"
refused=$($namespace true 2>&1) ||
    skip "systemd-analyze verify needs a private /run (a mount namespace), which is refused here: $refused"
private_run() { # command...
    $namespace sh -c 'mount -t tmpfs tmpfs /run || exit 1
[ -z "$(ls -A /run)" ] || { echo "/run is not private" >&2; exit 1; }
exec "$@"' sh "$@"
}
verify() { # what
    findings=$(cd "$work" && MANPATH="$work/man" private_run systemd-analyze verify \
        "$units/$name" "$units/read-board-versions-export.timer" 2>&1) || fail "systemd-analyze verify ($1) failed:
$findings"
    [ -z "$findings" ] || fail "systemd-analyze verify ($1) reports:
$findings"
}
exposure() { # what, most, how the README quotes the figure (LEVEL stands for it)
    report=$(private_run systemd-analyze security --offline=yes --root="$work" "$name" 2>&1) ||
        fail "systemd-analyze security ($1) failed:
$report"
    level=$(echo "$report" | sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    [ -n "$level" ] || fail "no exposure level ($1) in:
$report"
    set -- "$1" "$2" "$(printf '%s' "$3" | sed "s/LEVEL/$level/")"
    awk -v level="$level" -v most="$2" 'BEGIN { exit !(level <= most) }' ||
        fail "exposure $level ($1) is above $2:
$report"
    # The README quotes the figure.
    grep -qF "$3" "$source/README.md" || fail "the README does not quote the exposure $level ($1) as '$3'"
    echo "ok: exposure $level ($1), at most $2, as the README says"
}
# What the man page says the service may write beyond its folder, the drop-in closes.
grep -q '^\.I /dev/shm$' "$page" && grep -q '^\.IR /dev/mqueue ,$' "$page" ||
    fail "$page does not say that the service may write /dev/shm and /dev/mqueue"
grep -qx 'PrivateIPC=yes' "$drop_in" && grep -qx 'InaccessiblePaths=-/dev/shm -/dev/mqueue' "$drop_in" ||
    fail "$drop_in does not close /dev/shm and /dev/mqueue"
verify "as shipped"
exposure "as shipped" 5.0 '(`systemd-analyze security` exposure LEVEL)'
cp "$drop_in" "$units/$name.d/"
verify "with $(basename "$drop_in")"
exposure "with $(basename "$drop_in")" 2.0 'closes the rest (exposure LEVEL)'
echo "ok: systemd units"
