#!/bin/sh
# SPDX-License-Identifier: MIT
# The tool's package through its whole life in a fresh Debian 12 root made by
# mmdebstrap, with dpkg in a chroot and systemd not running, as on a board
# whose packages are installed offline: install, reinstall, an upgrade, an
# upgrade after the administrator disabled the timer, remove, purge and an
# install after the purge. At
# each step, the timer's enablement link, its mask and deb-systemd-helper's
# state file are what debhelper's scripts would leave. Purges also take the
# node exporter's folders when nothing else is in them and no package ships
# them, keep them when one does, and end well with a folder in the report's
# place.
#   check_package_life.sh PACKAGE.deb   (as root; needs the package mirror)
. "$(dirname "$0")/../harness/check_lib.sh"
[ $# -eq 1 ] || { echo "usage: $0 read-board-versions_VERSION_amd64.deb" >&2; exit 2; }
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ "$(id -u)" -eq 0 ] || fail "dpkg in a chroot needs root"
need mmdebstrap mmdebstrap
need dpkg-deb dpkg
need chroot coreutils
work=$(mktemp -d "${TMPDIR:-/tmp}/rbv-package-life.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mmdebstrap --quiet --variant=essential bookworm "$root" "${RBV_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

# The same package at a higher version, for the upgrades.
dpkg-deb -R "$deb" "$work/next"
version=$(dpkg-deb -f "$deb" Version)
sed -i "s/^Version: .*/Version: $version+1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$root/next.deb" >/dev/null
cp "$deb" "$root/this.deb"

timer=read-board-versions-export.timer
link=$root/etc/systemd/system/timers.target.wants/$timer
mask=$root/etc/systemd/system/$timer
state=$root/var/lib/systemd/deb-systemd-helper-enabled/$timer.dsh-also
report=$root/var/lib/prometheus/node-exporter/mil_board.prom
in_root() { chroot "$root" "$@" >"$work/log" 2>&1 || fail "$*: $(cat "$work/log")"; }

enabled() { # step
    [ "$(readlink "$link")" = "/lib/systemd/system/$timer" ] ||
        [ "$(readlink "$link")" = "/usr/lib/systemd/system/$timer" ] ||
        fail "$1: the timer is not enabled: $(ls -l "$link" 2>&1)"
    grep -qx "/etc/systemd/system/timers.target.wants/$timer" "$state" || fail "$1: the state file does not list the link"
    [ ! -e "$mask" ] && [ ! -L "$mask" ] || fail "$1: the timer is masked"
    echo "ok: $1: the timer is enabled"
}
disabled() { # step
    [ ! -L "$link" ] || fail "$1: the timer is enabled again"
    [ -f "$state" ] || fail "$1: the state file is gone"
    [ ! -L "$mask" ] || fail "$1: the timer is masked"
    echo "ok: $1: the timer stays disabled"
}

in_root dpkg -i /this.deb
enabled "install"
unit=$(readlink "$link")
[ ! -e "$root/run/systemd/system" ] || fail "systemd seems to run in the root"

in_root dpkg -i /this.deb
enabled "reinstall"

in_root dpkg -i /next.deb
enabled "upgrade"

# The administrator disables it, as systemctl disable does offline.
rm "$link"
sed -i "s/^Version: .*/Version: $version+2/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$root/next.deb" >/dev/null
in_root dpkg -i /next.deb
disabled "upgrade after a disable"

# Enabled again (as systemctl enable does offline), then removed: the mask covers the link that stays.
ln -s "$unit" "$link"
enabled "enabled by the administrator"
mkdir -p "$(dirname "$report")"
echo 'mil_board_report_success 1' >"$report"
in_root dpkg -r read-board-versions
[ "$(readlink "$mask")" = /dev/null ] || fail "remove: the timer is not masked: $(ls -l "$mask" 2>&1)"
[ -L "$link" ] && [ -f "$state" ] || fail "remove: the enablement, kept for a reinstall, is gone"
[ -f "$report" ] || fail "remove: the report went with the package; only a purge removes it"
[ ! -e "$root/usr/bin/read_board_versions_export" ] || fail "remove: the exporter is still there"
echo "ok: remove: the timer is masked, its enablement and the report kept"

in_root dpkg -P read-board-versions
[ ! -L "$link" ] || fail "purge: the enablement link is left"
[ ! -L "$mask" ] || fail "purge: the mask is left"
[ ! -e "$state" ] || fail "purge: the state file is left"
[ ! -e "$report" ] || fail "purge: $report is left for the node exporter"
[ ! -e "$root/var/lib/prometheus" ] || fail "purge: the empty folders made for the report are left"
echo "ok: purge: link, mask, state, report and the folders made for it are gone"

# Reinstalled after a purge, it is a fresh install again.
in_root dpkg -i /this.deb
enabled "install after a purge"

# A container runtime's folder where the report would be: the purge leaves it,
# says so, and ends with the package gone.
mkdir -p "$report"
in_root dpkg -P read-board-versions
grep -q "mil_board.prom is a folder" "$work/log" || fail "purge over a folder: no warning: $(cat "$work/log")"
[ -d "$report" ] || fail "purge over a folder: the folder went"
! chroot "$root" dpkg-query -W read-board-versions >/dev/null 2>&1 || fail "purge over a folder: the package is still known"
rm -r "$root/var/lib/prometheus"
echo "ok: purge over a folder named as the report: the folder stays, with a warning, the package goes"

# With a package that ships the node exporter's folder (as the node
# exporter's does), the folders stay; only the report goes.
mkdir -p "$work/owner/DEBIAN" "$work/owner/var/lib/prometheus/node-exporter"
printf '%s\n' "Package: node-exporter-folder" "Version: 1" "Architecture: all" \
    "Maintainer: tester <tester@example.com>" "Description: ships the node exporter's folder" \
    >"$work/owner/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/owner" "$root/owner.deb" >/dev/null
in_root dpkg -i /owner.deb
in_root dpkg -i /this.deb
echo 'mil_board_report_success 1' >"$report"
in_root dpkg -P read-board-versions
[ ! -e "$report" ] || fail "purge beside the folder's package: the report is left"
[ -d "$root/var/lib/prometheus/node-exporter" ] || fail "purge beside the folder's package: its folder went"
in_root dpkg -P node-exporter-folder
echo "ok: purge beside a package that ships the folder: the report goes, the folder stays"
