#!/bin/sh
# SPDX-License-Identifier: MIT
# The tool package's maintainer scripts where systemd runs, each run as dpkg
# runs it for an install, an upgrade (with the timer enabled, then disabled), a
# remove and purges, with stand-in systemctl, deb-systemd-invoke,
# deb-systemd-helper and dpkg-query that log their calls: the exact calls, a
# failing start that leaves dpkg's run good, a root without init-system-helpers
# that hears nothing, and what a purge leaves of the node exporter's folder.
# /run/systemd/system and /var/lib are private tmpfs mounts of a mount
# namespace of their own, so neither the host's systemd nor its files are
# touched; systemd itself is never started.
#   check_maintainer_scripts.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"

timer=read-board-versions-export.timer
service=read-board-versions-export.service
textfile=/var/lib/prometheus/node-exporter

# Inside the namespace: SCRIPTS WORK.
if [ "${1:-}" = --private ]; then
    scripts=$2
    work=$3
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /var/lib
    mkdir -p /run/systemd/system
    [ -z "$(ls -A /var/lib)" ] || fail "/var/lib is not the namespace's own"

    # A maintainer script as dpkg runs it: from /, with the stand-ins first
    # on PATH, and standard input open for writing as a terminal is. Its
    # status must be 0 whatever the stand-ins answer.
    run() { # script, arguments...
        script=$1
        shift
        (cd / && PATH=$path /bin/sh "$scripts/$script" "$@") 2>>"$work/stderr" 0<>"$work/terminal" ||
            fail "$script $* exits $? (dpkg would fail): $(cat "$work/stderr")"
    }
    expect_calls() { # what, calls
        expect_list "$1: the calls" "$(cat "$work/calls")" "$2"
        : >"$work/calls"
    }
    quiet() { # what
        [ ! -s "$work/stderr" ] || fail "$1: the scripts wrote to standard error: $(cat "$work/stderr")"
        [ ! -s "$work/terminal" ] || fail "$1: the scripts wrote to standard input: $(cat "$work/terminal")"
    }
    path=$work/bin:/usr/bin:/bin
    : >"$work/calls"
    : >"$work/stderr"

    run postinst configure ""
    expect_calls "install" "deb-systemd-helper unmask $timer
deb-systemd-helper --quiet was-enabled $timer
deb-systemd-helper enable $timer
systemctl --system daemon-reload
deb-systemd-invoke start $timer"
    quiet "install"
    echo "ok: install: the timer is enabled and started"

    # dpkg's order: the old prerm and postrm, then the new postinst.
    for disabled in no yes; do
        if [ "$disabled" = yes ]; then
            touch "$work/disabled"
            keep="deb-systemd-helper update-state $timer"
        else
            keep="deb-systemd-helper enable $timer"
        fi
        run prerm upgrade 1.0.1
        run postrm upgrade 1.0.1
        run postinst configure 1.0.0
        expect_calls "upgrade (disabled: $disabled)" "deb-systemd-helper unmask $timer
deb-systemd-helper --quiet was-enabled $timer
$keep
systemctl --system daemon-reload
deb-systemd-invoke restart $timer"
        quiet "upgrade (disabled: $disabled)"
    done
    rm "$work/disabled"
    echo "ok: upgrade: the timer is restarted, never stopped, and a disable is kept"

    # A start, a restart, a reload or a helper that fails is systemd's
    # trouble, not dpkg's.
    touch "$work/fail"
    run postinst configure ""
    run postinst configure 1.0.0
    touch "$work/disabled"
    run postinst configure 1.0.0
    rm "$work/disabled"
    run prerm remove
    run postrm remove
    run postrm purge
    rm "$work/fail"
    [ "$(grep -c ' failed' "$work/stderr")" -eq "$(grep -vc -e ' was-enabled ' -e '^dpkg-query ' "$work/calls")" ] ||
        fail "the failing calls were not all made: $(cat "$work/stderr")"
    : >"$work/calls"
    : >"$work/stderr"
    echo "ok: failing starts, restarts, reloads and helpers leave every step good"

    run prerm remove
    run postrm remove
    expect_calls "remove" "deb-systemd-invoke stop $timer $service
systemctl --system daemon-reload
deb-systemd-helper mask $timer"
    quiet "remove"
    echo "ok: remove: the timer and the service stop, the timer is masked"

    # Purges: what the node exporter's folder holds, what dpkg-query says
    # owns it, and what is left. A purge always ends well.
    purge() { # what, owned folders, then what stays (find's list, may be empty)
        # shellcheck disable=SC2086 # a list of folders
        printf '%s\n' $2 >"$work/owned"
        run postrm purge
        left=$(find /var/lib -mindepth 1 | sort)
        expect_list "purge $1: left" "$left" "$3"
        rm -rf /var/lib/prometheus
    }
    report() {
        mkdir -p $textfile
        echo 'mil_board_report_success 1' >$textfile/mil_board.prom
    }

    report
    purge "of the report in folders made for it" "" ""
    expect_calls "purge" "deb-systemd-helper purge $timer
deb-systemd-helper unmask $timer
dpkg-query -S $textfile
dpkg-query -S /var/lib/prometheus"
    quiet "purge"
    echo "ok: purge: link, mask, state, report and the empty folders no package ships are gone"

    report
    purge "with the node exporter's package installed" "$textfile /var/lib/prometheus" "/var/lib/prometheus
$textfile"
    report
    echo 'node_other 1' >$textfile/other.prom
    purge "beside another collector's file" "" "/var/lib/prometheus
$textfile
$textfile/other.prom"
    # What runs cut short left goes, but only the exporter's own names for the
    # report, and only files.
    report
    for name in .mil_board.prom.a1B2c3 .mil_board.prom.Zz9900 .mil_board.prom.a1B2c .mil_board.prom.a1-2c3 \
        .other.prom.a1B2c3; do
        echo '# HELP' >"$textfile/$name"
    done
    mkdir $textfile/.mil_board.prom.d1r2e3
    ln -s /var/lib/kept $textfile/.mil_board.prom.q1w2e3
    echo kept >/var/lib/kept
    purge "of what runs cut short left" "" "/var/lib/kept
/var/lib/prometheus
$textfile
$textfile/.mil_board.prom.a1-2c3
$textfile/.mil_board.prom.a1B2c
$textfile/.mil_board.prom.d1r2e3
$textfile/.mil_board.prom.q1w2e3
$textfile/.other.prom.a1B2c3"
    rm /var/lib/kept
    : >"$work/calls"
    quiet "purges that keep folders"
    echo "ok: purge: a folder a package ships, or that holds another file, stays; only the exporter's temporary files go"

    # A container runtime's folder where the report would be.
    mkdir -p $textfile/mil_board.prom
    purge "of a folder named as the report" "" "/var/lib/prometheus
$textfile
$textfile/mil_board.prom"
    grep -q "mil_board.prom is a folder" "$work/stderr" || fail "the purge did not say what it left: $(cat "$work/stderr")"
    : >"$work/calls"
    : >"$work/stderr"
    echo "ok: purge: a folder in the report's place is left, with a warning, and the purge ends well"

    # A report that cannot be removed (a read-only mount): rm says why, and
    # the purge goes on.
    report
    mount --bind $textfile $textfile
    mount -o remount,bind,ro $textfile
    run postrm purge
    grep -q "cannot remove.*Read-only file system" "$work/stderr" || fail "rm did not say why: $(cat "$work/stderr")"
    umount $textfile
    rm -rf /var/lib/prometheus
    : >"$work/calls"
    : >"$work/stderr"
    echo "ok: purge: a report on a read-only mount is left, and the purge ends well"

    # A root without init-system-helpers: systemd's own daemon-reload where
    # it runs, else nothing; and not a word.
    path=$work/bare
    reload="systemctl --system daemon-reload"
    for where in "systemd runs" "systemd does not run"; do
        run postinst configure ""
        run postinst configure 1.0.0
        run prerm remove
        run postrm remove
        run postrm purge
        if [ "$where" = "systemd runs" ]; then
            expect_calls "without init-system-helpers, where $where" "$reload
$reload
$reload"
            rmdir /run/systemd/system
        else
            expect_calls "without init-system-helpers, where $where" ""
        fi
        quiet "without init-system-helpers, where $where"
    done
    echo "ok: without init-system-helpers the scripts ask for nothing and say nothing"
    exit 0
fi

load_config "$1"
make_work_dir
case $work in
/run/* | /var/lib/*) fail "the scratch folder $work would be hidden by the private /run and /var/lib" ;;
esac

# The stand-ins: each logs its name and arguments. deb-systemd-helper answers
# was-enabled as for a fresh install unless the timer is disabled, and
# dpkg-query -S finds the folders named in owned; asked to, every other call
# fails, as a unit that does not start or a busy systemd does.
mkdir "$work/bin" "$work/bare"
cat >"$work/stand-in" <<EOF
#!/bin/sh
work='$work'
EOF
cat >>"$work/stand-in" <<'EOF'
name=${0##*/}
PATH=/usr/bin:/bin
echo "$name $*" >>"$work/calls"
case "$name $*" in
"deb-systemd-helper --quiet was-enabled "*) [ ! -e "$work/disabled" ] ;;
"dpkg-query -S "*)
    if grep -qxF "$2" "$work/owned"; then
        echo "prometheus-node-exporter: $2"
    else
        echo "dpkg-query: no path found matching pattern $2" >&2
        exit 1
    fi
    ;;
*)
    if [ -e "$work/fail" ]; then
        echo "$name $*: failed" >&2
        exit 1
    fi
    ;;
esac
EOF
chmod 755 "$work/stand-in"
: >"$work/owned"
for name in systemctl deb-systemd-invoke deb-systemd-helper dpkg-query; do
    ln -s ../stand-in "$work/bin/$name"
done
# What a root without init-system-helpers has of them, and the tools the
# scripts take from the system.
for name in systemctl dpkg-query; do
    ln -s ../stand-in "$work/bare/$name"
done
for name in rm rmdir; do
    ln -s "$(command -v "$name")" "$work/bare/$name"
done

namespace="unshare --mount"
[ "$(id -u)" -eq 0 ] || namespace="unshare --map-root-user --mount"
if ! refused=$($namespace true 2>&1); then
    skip "the maintainer scripts need a private mount namespace, which is refused here: $refused"
fi
$namespace sh "$0" --private "$source/packaging" "$work"
