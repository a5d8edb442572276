#!/bin/sh
# Builds the Debian package of a build tree and checks its contents and fields.
# The expected architecture is read off the packaged binary itself.
. "$(dirname "$0")/check_lib.sh"
build=$1
version=$2
cpack=${3:-cpack}
make_work_dir

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
set -- "$work"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, got: $*"
deb=$1

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/read_board_versions ./usr/share/man/man1/read_board_versions.1)
expect_list "package holds" "$files" "$expected"

dpkg-deb -x "$deb" "$work/root"
header=$(readelf -h "$work/root/usr/bin/read_board_versions")
case $header in
*"X86-64"*) arch=amd64 ;;
*"AArch64"*) arch=arm64 ;;
*"Machine:"*" ARM"*)
    case $header in
    *"soft-float"*) arch=armel ;;
    *) arch=armhf ;;
    esac
    ;;
*) fail "unexpected machine in $(echo "$header" | grep Machine)" ;;
esac

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = read-board-versions ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', expected $arch"
case $(field Depends) in
"libc6 (>= 2.34)"*) ;;
*) fail "Depends is '$(field Depends)'" ;;
esac
[ "$(basename "$deb")" = "read-board-versions_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
echo "ok: $(basename "$deb")"
