#!/bin/sh
# SPDX-License-Identifier: MIT
# `cmake --install --strip` with an SDK whose compiler carries no target prefix
# (a wrapper named cc, as SDKs bring): the build finds its target's strip, not
# the host's, the installed programs come out stripped, and a strip that fails
# stops the install.
#   check_strip.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
need readelf binutils

mkdir -p "$work/sdk/bin"
printf '#!/bin/sh\nexec arm-linux-gnueabi-gcc "$@"\n' >"$work/sdk/bin/cc"
printf '#!/bin/sh\nexec arm-linux-gnueabi-g++ "$@"\n' >"$work/sdk/bin/c++"
chmod 755 "$work/sdk/bin/cc" "$work/sdk/bin/c++"
sed -e "s|arm-linux-gnueabi-gcc|$work/sdk/bin/cc|" -e "s|arm-linux-gnueabi-g++|$work/sdk/bin/c++|" \
    "$source/tests/delivery/toolchains/plain-armel.cmake" >"$work/sdk/toolchain.cmake"

# The flags of this build (a sanitizer's, say) are not the cross build's.
configure() {
    env -u CFLAGS -u CXXFLAGS -u LDFLAGS "$cmake" -S "$source" -B "$work/build" --toolchain "$work/sdk/toolchain.cmake" \
        -DBUILD_TESTING=OFF "$@" >"$work/configure.log" 2>&1 || fail "configuring with the SDK failed: $(cat "$work/configure.log")"
}
configure
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$work/build/CMakeCache.txt")
"$strip" --help 2>&1 | grep -q 'elf32-littlearm' || fail "the build strips with $strip, which cannot strip ARM files"
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 ||
    fail "building with the SDK failed: $(cat "$work/build.log")"

DESTDIR="$work/stage" "$cmake" --install "$work/build" --prefix /usr --strip --component tool >"$work/install.log" 2>&1 ||
    fail "cmake --install --strip failed: $(cat "$work/install.log")"
for program in read_board_versions read_board_versions_export; do
    readelf -S "$work/stage/usr/bin/$program" | grep -q '\.symtab' && fail "$program is installed unstripped"
done
echo "ok: an SDK's compiler without a prefix strips with $strip"

configure -DCMAKE_STRIP=/bin/false
if DESTDIR="$work/failing" "$cmake" --install "$work/build" --prefix /usr --strip --component tool \
    >"$work/failing.log" 2>&1; then
    fail "cmake --install --strip succeeded with a strip that fails"
fi
# CMake wraps the message's lines.
tr -s ' \n' '  ' <"$work/failing.log" | grep -q "/bin/false cannot strip [^ ]*/usr/bin/read_board_versions:" ||
    fail "the failed strip is not named: $(cat "$work/failing.log")"
echo "ok: a strip that fails stops cmake --install --strip"
