#!/bin/sh
# SPDX-License-Identifier: MIT
# What `cmake --install` puts where: the tool and its man page (component tool)
# and the common unit's development files (component dev) by default, the
# simulator only as its own component and never beside the system's libraries.
#   check_install.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir

listing() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
}

DESTDIR="$work/default" "$cmake" --install "$build" --prefix /usr >/dev/null
actual=$(listing "$work/default")
tool_files=$(printf '%s\n' usr/bin/read_board_versions usr/bin/read_board_versions_export \
    usr/lib/systemd/system/read-board-versions-export.service usr/lib/systemd/system/read-board-versions-export.timer \
    usr/share/doc/read-board-versions/changelog.gz usr/share/doc/read-board-versions/copyright \
    usr/share/doc/read-board-versions/examples/board-device.conf \
    usr/share/doc/read-board-versions/examples/read-board-versions-export.crontab \
    usr/share/man/man1/read_board_versions.1.gz usr/share/man/man1/read_board_versions_export.1.gz)
package=usr/$libdir/cmake/read_board_versions_common/read_board_versions_common
dev_files=$(printf '%s\n' usr/include/read_board_versions_common.h \
    "$package-config-version.cmake" "$package-config.cmake" "$package-targets.cmake" \
    "$package-targets-$(echo "${build_type:-noconfig}" | tr 'A-Z' 'a-z').cmake" \
    "usr/$libdir/libread_board_versions_common.a" "usr/$libdir/pkgconfig/read_board_versions_common.pc" \
    usr/share/doc/libread-board-versions-common-dev/changelog.gz \
    usr/share/doc/libread-board-versions-common-dev/copyright)
expect_list "default install holds" "$actual" "$(printf '%s\n%s\n' "$tool_files" "$dev_files" | sort)"

DESTDIR="$work/tool" "$cmake" --install "$build" --prefix /usr --component tool >/dev/null
expect_list "tool install holds" "$(listing "$work/tool")" "$tool_files"

# Installs side by side, as the tests and cpack run them, share no file.
for copy in 1 2 3 4 5 6 7 8; do
    DESTDIR="$work/side-$copy" "$cmake" --install "$build" --prefix /usr --component tool >"$work/side-$copy.log" 2>&1 &
done
wait
for copy in 1 2 3 4 5 6 7 8; do
    expect_list "install $copy of 8 side by side holds" "$(listing "$work/side-$copy")" "$tool_files"
done

# Nothing in the CMake package or the .pc file names the build machine's folders.
for file in "$work/default/$package"*.cmake "$work/default/usr/$libdir/pkgconfig/read_board_versions_common.pc"; do
    if grep -n -e "$work" -e "$build" -e "$source" "$file"; then
        fail "$file names a folder of the build machine"
    fi
done

# Installed, the tool finds the board library where the system keeps it.
for binary in read_board_versions read_board_versions_export; do
    if readelf -d "$work/default/usr/bin/$binary" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "the installed $binary still carries a run path"
    fi
done

DESTDIR="$work/monitoring" "$cmake" --install "$build" --prefix /usr --component monitoring >/dev/null
expect_list "monitoring install holds" "$(listing "$work/monitoring")" "$(printf '%s\n' \
    usr/bin/read_board_versions_approved \
    usr/share/doc/read-board-versions-prometheus-rules/changelog.gz \
    usr/share/doc/read-board-versions-prometheus-rules/copyright \
    usr/share/doc/read-board-versions-prometheus-rules/README.md \
    usr/share/lintian/overrides/read-board-versions-prometheus-rules \
    usr/share/man/man1/read_board_versions_approved.1.gz \
    usr/share/read-board-versions/alertmanager/alertmanager.yml \
    usr/share/read-board-versions/grafana/mil_board.dashboard.json \
    usr/share/read-board-versions/prometheus/consoles/mil_board.html \
    usr/share/read-board-versions/prometheus/consoles/mil_board_runbook.html \
    usr/share/read-board-versions/prometheus/consoles/mil_board_sites.html \
    usr/share/read-board-versions/prometheus/mil_board.global.rules.yml \
    usr/share/read-board-versions/prometheus/mil_board.rules.yml | sort)"

DESTDIR="$work/simulator" "$cmake" --install "$build" --prefix /usr --component simulator >/dev/null
actual=$(listing "$work/simulator")
expected=$(printf '%s\n' "usr/$libdir/qen_mil-simulator/libqen_mil.so.24" \
    usr/share/doc/read-board-versions/simulator/README.md | sort)
expect_list "simulator install holds" "$actual" "$expected"
echo "ok: install layout"
