#!/bin/sh
# SPDX-License-Identifier: MIT
# The example crontab for a board without systemd: its two entries, every 15
# minutes and at boot, run exactly as cron runs them (sh -c, cron's minimal
# environment, working directory /, no terminal, standard input from
# /dev/null) by a cron started under a hardened umask (077), against the staged
# install, write the default board's report, which a node exporter running as
# an unprivileged user serves; two runs at once still leave one whole report
# and nothing else; and, where BusyBox has crond, it loads the 15-minute entry
# with the minutes it names.
#   check_cron.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
crontab=$source/cron/read-board-versions-export.crontab
expected=$data_dir/default.prom

DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr --component tool >/dev/null
cmp "$work/stage/usr/share/doc/read-board-versions/examples/read-board-versions-export.crontab" "$crontab" ||
    fail "the crontab is not installed among the examples"

# The entries, without comments and blank lines: the schedule, then the command.
entries=$(grep -v -e '^#' -e '^$' "$crontab")
[ "$(printf '%s\n' "$entries" | wc -l)" -eq 2 ] || fail "the crontab should hold two entries: $entries"
every_15=$(printf '%s\n' "$entries" | sed -n '1s|^\*/15 \* \* \* \* ||p')
at_boot=$(printf '%s\n' "$entries" | sed -n '2s|^@reboot ||p')
[ -n "$every_15" ] || fail "the first entry does not run every 15 minutes: $entries"
[ -n "$at_boot" ] || fail "the second entry does not run at boot: $entries"
[ "$every_15" = "$at_boot" ] || fail "the two entries run different commands"

# The installed paths, moved into the staging folder.
textfile=/var/lib/prometheus/node-exporter
case $every_15 in
*/usr/bin/read_board_versions_export*"$textfile/mil_board.prom"*) ;;
*) fail "the entry does not run /usr/bin/read_board_versions_export into $textfile: $every_15" ;;
esac
command=$(printf '%s' "$every_15" | sed -e "s|/usr/bin/|$work/stage/usr/bin/|g" -e "s|$textfile|$work/stage$textfile|g")

# As cron runs a job. Only LD_LIBRARY_PATH is added: it names the simulator,
# which stands in for the board library where the system keeps it. The job's
# own session has no terminal, and no one to end it if this script is ended,
# so it is bounded inside it (SIGKILL 5 s after the limit, should the job hold
# SIGTERM off).
as_cron() {
    (cd / && umask 077 && env -i PATH=/usr/bin:/bin HOME="$work" SHELL=/bin/sh LOGNAME=root LD_LIBRARY_PATH="$simulator_dir" \
        setsid timeout -k 5 "$child_timeout" /bin/sh -c "$command" </dev/null >"$work/job.$1" 2>&1)
}
check_report() { # what
    cmp "$work/stage$textfile/mil_board.prom" "$expected" || fail "$1: the report is not the default board's"
    left=$(cd "$work/stage$textfile" && ls -A)
    [ "$left" = mil_board.prom ] || fail "$1: the folder holds $left"
}

# The first run makes the node exporter's folder, open to the node exporter's
# user whatever cron's umask. The scratch folders stand for / and are as open.
[ ! -e "$work/stage$textfile" ] || fail "the staged install already has $textfile"
chmod 755 "$work" "$work/stage"
as_cron first || fail "the cron job exits non-zero: $(cat "$work/job.first")"
[ ! -s "$work/job.first" ] || fail "the cron job wrote output, which cron would mail: $(cat "$work/job.first")"
check_report "a run as cron"
modes=$(cd "$work/stage" && stat -c '%A %n' var var/lib var/lib/prometheus ".$textfile" ".$textfile/mil_board.prom")
expect_list "under umask 077, the job makes" "$modes" "drwxr-xr-x var
drwxr-xr-x var/lib
drwxr-xr-x var/lib/prometheus
drwxr-xr-x .$textfile
-rw-r--r-- .$textfile/mil_board.prom"
echo "ok: the cron entry, run as cron runs it under umask 077, writes the report for every user"

# A node exporter as an unprivileged user serves it, as Debian's runs as
# prometheus.
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: the scrape by a node exporter of another user needs root, to start it as nobody"
else
    need prometheus-node-exporter prometheus-node-exporter
    need setpriv util-linux
    need python3 python3
    support=$(dirname "$0")/../../pysupport
    port=$(PYTHONPATH=$support python3 -B -c 'from rbv_support.ports import free_port; print(free_port())')
    setpriv --reuid=nobody --regid=nogroup --clear-groups prometheus-node-exporter \
        --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$work/stage$textfile" >"$work/node-exporter.log" 2>&1 &
    node_exporter=$!
    trap 'kill "$node_exporter" 2>/dev/null || true; rm -rf "$work"' EXIT
    # The metrics, once it listens (within 20 s).
    scraped=$(PYTHONPATH=$support python3 -B - "$port" <<'EOF'
import sys
from rbv_support import http
from rbv_support.waiting import until
sys.stdout.write(until(20, lambda: http.get(http.url(sys.argv[1], "/metrics"), timeout=5), 0.1) or "")
EOF
)
    kill "$node_exporter"
    wait "$node_exporter" || true
    [ -n "$scraped" ] || fail "the node exporter did not answer: $(cat "$work/node-exporter.log")"
    # Labels left out: the node exporter serves them in an order of its own.
    served() {
        grep -e '^node_textfile_scrape_error' -e '^mil_board_report_success' -e '^mil_board_info' \
            -e '^mil_board_version_info' | sed 's/{.*}/{...}/' | LC_ALL=C sort
    }
    board=$(printf '%s\n' "$scraped" | served)
    expect_list "a node exporter running as nobody serves" "$board" \
        "$({ cat "$expected" && echo 'node_textfile_scrape_error 0'; } | served)"
    echo "ok: a node exporter running as nobody serves the report"
fi

# A previous run still going: the tool is slowed down so that two overlap.
tool=$work/stage/usr/bin/read_board_versions
mv "$tool" "$tool.real"
printf '#!/bin/sh\nsleep 1\nexec "%s" "$@"\n' "$tool.real" >"$tool"
chmod 755 "$tool"
rm -f "$work/stage$textfile/mil_board.prom"
as_cron one &
one=$!
as_cron two &
two=$!
wait "$one" || fail "the first of two overlapping runs exits non-zero: $(cat "$work/job.one")"
wait "$two" || fail "the second of two overlapping runs exits non-zero: $(cat "$work/job.two")"
check_report "two overlapping runs"
echo "ok: two overlapping runs leave one whole report"

# BusyBox crond reads the 15-minute entry (the @reboot one it does not take).
# It writes its pid file into /run: a private /run keeps the host's untouched.
need busybox busybox-static
busybox --list | grep -qx crond || fail "this BusyBox has no crond (apt-get install busybox-static)"
mkdir "$work/crontabs"
printf '*/15 * * * * %s\n' "$command" >"$work/crontabs/root"
as_root=
[ "$(id -u)" -eq 0 ] || as_root=--map-root-user
# A chroot, a container or the kernel's settings may refuse the namespaces.
refused=$(unshare $as_root --mount sh -c 'mount -t tmpfs tmpfs /run' 2>&1) ||
    skip "BusyBox crond needs a private /run: unshare${as_root:+ $as_root} --mount is refused here: $refused"
status=0
timeout 2 unshare $as_root --mount sh -c 'mount -t tmpfs tmpfs /run && exec busybox crond -f -l 0 -L "$1" -c "$2"' \
    sh "$work/crond.log" "$work/crontabs" || status=$?
[ "$status" -eq 124 ] || fail "BusyBox crond ended with $status on the entry: $(cat "$work/crond.log")"
# Its debug log shows the minutes of an hour the entry runs at: 0, 15, 30 and 45.
minutes=100000000000000100000000000000100000000000000100000000000000
grep -qx "$minutes" "$work/crond.log" || fail "BusyBox crond did not load the entry: $(cat "$work/crond.log")"
echo "ok: BusyBox crond loads the 15-minute entry"
