#!/bin/sh
# SPDX-License-Identifier: MIT
# A cross build whose Debian architecture cannot be told is a configure error
# that names the package to install, never a package labelled with the build
# machine's architecture: configured for armel with dpkg-architecture missing.
#   check_cross_architecture.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
# dpkg-architecture as a machine without dpkg-dev has it: nothing that runs.
# (A NOTFOUND value would only make CMake search again, and it searches
# /usr/bin whatever PATH says.)
# The flags of this build (a sanitizer's, say) are not the cross build's.
if env -u CFLAGS -u CXXFLAGS -u LDFLAGS "$cmake" -S "$source" -B "$work/armel" --toolchain "$source/tests/delivery/toolchains/plain-armel.cmake" \
    -DBUILD_TESTING=OFF -DRBV_DPKG_ARCHITECTURE="$work/no-dpkg-architecture" >"$work/log" 2>&1; then
    fail "configuring for armel without dpkg-architecture succeeded"
fi
# CMake wraps the message's lines.
tr -s ' \n' '  ' <"$work/log" | grep -q "Cannot tell the Debian architecture of 'arm-linux-gnueabi': dpkg-architecture is needed (apt-get install dpkg-dev)" ||
    fail "the configure error does not name dpkg-dev: $(cat "$work/log")"
echo "ok: a cross build without dpkg-architecture stops at configure, naming dpkg-dev"
