#!/bin/sh
# SPDX-License-Identifier: MIT
# What `cmake --install` puts where: the tool and its man page by default, the
# simulator only as its own component and never beside the system's libraries.
. "$(dirname "$0")/check_lib.sh"
build=$1
libdir=$2
cmake=${3:-cmake}
make_work_dir

listing() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
}

DESTDIR="$work/default" "$cmake" --install "$build" --prefix /usr >/dev/null
actual=$(listing "$work/default")
expected=$(printf '%s\n' usr/bin/read_board_versions usr/share/doc/read-board-versions/changelog.gz \
    usr/share/doc/read-board-versions/copyright usr/share/man/man1/read_board_versions.1.gz)
expect_list "default install holds" "$actual" "$expected"

# Installed, the tool finds the board library where the system keeps it.
if readelf -d "$work/default/usr/bin/read_board_versions" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "the installed tool still carries a run path"
fi

DESTDIR="$work/simulator" "$cmake" --install "$build" --prefix /usr --component simulator >/dev/null
actual=$(listing "$work/simulator")
expected=$(printf '%s\n' "usr/$libdir/qen_mil-simulator/libqen_mil.so.24" \
    usr/share/doc/read_board_versions/simulator/README.md | sort)
expect_list "simulator install holds" "$actual" "$expected"
echo "ok: install layout"
