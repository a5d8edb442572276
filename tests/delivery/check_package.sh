#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build tree, under a strict umask, and checks
# each as a user would get it: contents and modes, control fields, the C library
# version in Depends against the binary itself, lintian, hardening-check, and the
# packaged tool run from an unpacked root against the simulator; cpack's log
# names each package's Depends; and a build for a board library that has a
# package of its own puts that package beside the C library in the tool's
# Depends.
#   check_package.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir

need lintian lintian
need hardening-check devscripts
need dpkg-deb dpkg
need readelf binutils

(umask 077 && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }

# The architecture is read off the packaged binary.
elf_arch() {
    header=$(readelf -h "$1")
    case $header in
    *"X86-64"*) echo amd64 ;;
    *"AArch64"*) echo arm64 ;;
    *"Machine:"*" ARM"*)
        case $header in
        *"soft-float"*) echo armel ;;
        *) echo armhf ;;
        esac
        ;;
    *) fail "unexpected machine in $(echo "$header" | grep Machine)" ;;
    esac
}

# The highest GLIBC_ version among the symbols the binary imports.
glibc_needed() {
    readelf -V -W "$1" | sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\).*/\1/p' | sort -V | tail -n 1
}

# Exactly the packages of the tool and of the common unit: the simulator is never packaged.
arch=$(dpkg-deb -f "$work/out"/read-board-versions_*.deb Architecture)
expect_list "cpack made" "$(cd "$work/out" && ls -- *.deb)" "$(printf '%s\n' \
    "libread-board-versions-common-dev_${version}_$arch.deb" \
    "read-board-versions-prometheus-rules_${version}_all.deb" \
    "read-board-versions_${version}_$arch.deb")"

check_package() { # package, install component
    package=$1
    deb=$(ls "$work/out/$package"_*.deb 2>/dev/null) || fail "no package $package in: $(ls "$work/out")"
    field() { dpkg-deb -f "$deb" "$1"; }

    # A package holds what its component installs, nothing more or less.
    DESTDIR="$work/stage-$2" "$cmake" --install "$build" --prefix /usr --component "$2" >/dev/null
    installed=$(cd "$work/stage-$2" && find . \( -type f -o -type l \) | sort)
    listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $6 }' | sort -k 2)
    files=$(echo "$listing" | awk '$1 !~ /^d/ { print $2 }')
    expect_list "$package holds" "$files" "$installed"
    modes=$(echo "$listing" | awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/')
    [ -z "$modes" ] || fail "$package has files or folders not 0755/0644:
$modes"

    root=$work/root-$package
    dpkg-deb -x "$deb" "$root"
    [ "$(field Package)" = "$package" ] || fail "Package is '$(field Package)'"
    [ "$(field Version)" = "$version" ] || fail "$package: Version is '$(field Version)', expected $version"
    [ "$(basename "$deb")" = "${package}_${version}_$(field Architecture).deb" ] || fail "file name $(basename "$deb")"

    lint=$(lintian --pedantic -I "$deb" 2>&1 | grep -v '^running with root privileges') || true
    [ -z "$lint" ] || fail "lintian on $package:
$lint"
    echo "ok: $(basename "$deb")"
}

check_binary() { # package, path in the package
    root=$work/root-$1
    binary=$root$2
    deb=$(ls "$work/out/$1"_*.deb)
    arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$arch" = "$(elf_arch "$binary")" ] || fail "$1: Architecture is $arch, the binary is $(elf_arch "$binary")"
    glibc=$(glibc_needed "$binary")
    case $(dpkg-deb -f "$deb" Depends) in
    "libc6 (>= $glibc)"*) ;;
    *) fail "$1: Depends is '$(dpkg-deb -f "$deb" Depends)', $2 needs GLIBC_$glibc" ;;
    esac
    # Stack clash protection shows only in frames large enough to need it, and
    # control-flow integrity exists neither on ARMv5 nor in this glibc.
    hardening=$(hardening-check "$binary" 2>/dev/null) || true
    for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
        "Read-only relocations" "Immediate binding"; do
        echo "$hardening" | grep -q "^ $feature: yes" || fail "hardening-check on $2:
$hardening"
    done
    [ -z "$(readelf -S -W "$binary" | grep -E ' \.comment | \.note ')" ] || fail "$2 keeps .comment or .note"
}

# What cpack says of Depends is what each package has: CPack's own line,
# which names no package, once for each package without.
check_depends_log() { # cpack's log, its packages' folder
    without=0
    for deb in "$2"/*.deb; do
        name=$(dpkg-deb -f "$deb" Package)
        depends=$(dpkg-deb -f "$deb" Depends)
        if [ -n "$depends" ]; then
            said="-- $name: Depends: $depends"
        else
            said="-- $name: no Depends"
            without=$((without + 1))
        fi
        grep -qxF -- "$said" "$1" || fail "cpack's log does not say '$said':
$(cat "$1")"
    done
    [ "$(grep -c 'CPACK_DEBIAN_PACKAGE_DEPENDS not set' "$1")" -eq "$without" ] ||
        fail "cpack's log says a package has no dependencies, $without have none:
$(cat "$1")"
}
check_depends_log "$work/cpack.log" "$work/out"
echo "ok: cpack's log names each package's Depends"

check_package read-board-versions tool
check_binary read-board-versions /usr/bin/read_board_versions
check_binary read-board-versions /usr/bin/read_board_versions_export

check_package libread-board-versions-common-dev dev
check_package read-board-versions-prometheus-rules monitoring

# The packaged tool, as installed, writes the simulated default board's report.
# shellcheck disable=SC2086 # the emulator is a list of words
report=$(with_simulator $emulator "$work/root-read-board-versions/usr/bin/read_board_versions") ||
    fail "the packaged tool failed"
expect_list "the packaged tool writes" "$report" "$(cat "$data_dir/default.report")"
echo "ok: packaged tool runs"

# Built for a board library with a package of its own, with this build's
# compilers or toolchain file.
board=$work/board-library
board_depends='qen-mil-runtime (>= 24.3)'
if [ -n "$toolchain_file" ]; then
    set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain_file"
else
    set -- -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler"
fi
("$cmake" -S "$source" -B "$board" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="$libdir" "$@" \
    -DRBV_DEB_BOARD_LIBRARY_DEPENDS="$board_depends" && "$cmake" --build "$board" -j 2 &&
    "$cpack" --config "$board/CPackConfig.cmake" -G DEB -B "$board/out") >"$work/board.log" 2>&1 ||
    { cat "$work/board.log" >&2; fail "the build for a packaged board library failed"; }
deb=$(ls "$board/out"/read-board-versions_*.deb)
dpkg-deb -x "$deb" "$board/root"
glibc=$(for binary in read_board_versions read_board_versions_export; do
    glibc_needed "$board/root/usr/bin/$binary"
done | sort -V | tail -n 1)
expect_list "the tool's Depends, for a packaged board library" "$(dpkg-deb -f "$deb" Depends)" \
    "libc6 (>= $glibc), $board_depends"
expect_list "the development package's Depends, for a packaged board library" \
    "$(dpkg-deb -f "$board/out"/libread-board-versions-common-dev_*.deb Depends)" libc6-dev
check_depends_log "$work/board.log" "$board/out"
echo "ok: the board library's package joins the C library in the tool's Depends"
