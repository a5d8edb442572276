#!/bin/sh
# SPDX-License-Identifier: MIT
# The build's version through a history made in a copy of the source: each
# commit gives its own version, which dpkg orders as the history (two commits
# a second apart, the release tagged, a commit after it); an
# incremental build follows a new commit; a given RBV_VERSION holds until it is
# emptied; a git archive tarball carries its commit's version, a tree without
# git (also one unpacked inside some other checkout) is the release. Each
# version is the same in the package's name, the changelog, both man pages and
# the exporter's --version; cpack alone after a new commit packs under its version.
#   check_version.sh BUILD/tests/test_config.sh
. "$(dirname "$0")/../harness/check_lib.sh"
load_config "$1"
make_work_dir
need git git
need dpkg dpkg

# Git without the machine's or the user's settings.
export HOME="$work" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=tester GIT_AUTHOR_EMAIL=tester@example.com \
    GIT_COMMITTER_NAME=tester GIT_COMMITTER_EMAIL=tester@example.com
unset SOURCE_DATE_EPOCH GIT_DIR GIT_WORK_TREE

src=$work/src
mkdir "$src"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xmf -
release=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$src/CMakeLists.txt")
[ -n "$release" ] || fail "no release VERSION in project()"
git -C "$src" init -q
# Sets $hash and $time, the commit's seconds since 1970.
commit() { # date (UTC), message
    GIT_AUTHOR_DATE=$1 GIT_COMMITTER_DATE=$1 git -C "$src" commit -q --allow-empty -m "$2"
    hash=$(git -C "$src" rev-parse HEAD)
    time=$(date -u -d "$1" +%s)
}

configure() { # source, build, cmake options...
    s=$1
    b=$2
    shift 2
    "$cmake" -S "$s" -B "$b" -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER="$c_compiler" \
        -DCMAKE_CXX_COMPILER="$cxx_compiler" "$@" >"$work/configure.log" 2>&1 ||
        fail "configuring $s failed: $(cat "$work/configure.log")"
}
# The version a build tree carries, the same in the packages, the changelog
# and the man pages.
version_of() { # build
    v=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake")
    [ "$(head -n 1 "$1/packaging/read-board-versions/changelog")" = "read-board-versions ($v) unstable; urgency=medium" ] ||
        fail "the changelog does not carry $v: $(head -n 1 "$1/packaging/read-board-versions/changelog")"
    for page in read_board_versions read_board_versions_export; do
        grep -qF " \"$v\" " "$1/man/$page.1" ||
            fail "$page.1 does not carry $v: $(grep '^\.TH' "$1/man/$page.1")"
    done
    printf '%s\n' "$v"
}
expect_version() { # what, build, version
    got=$(version_of "$2")
    [ "$got" = "$3" ] || fail "$1: the version is $got, expected $3"
    echo "ok: $1: $3"
}
newer() { # what, older, newer
    dpkg --compare-versions "$2" lt "$3" || fail "$1: dpkg does not order $2 before $3"
}

build=$work/build
git -C "$src" add -A
commit 2025-06-18T22:53:27Z first
first=$release+git$time
configure "$src" "$build"
expect_version "a commit" "$build" "$first"
expect_list "the changelog's entry" "$(sed -n '3,4p' "$build/packaging/read-board-versions/changelog")" "  * Version $first.
  * Built from commit $hash."

# The build alone, without configuring, follows the new commit.
commit 2025-06-18T22:53:28Z "a second later"
second=$release+git$time
"$cmake" --build "$build" --target changelog_tool >"$work/build.log" 2>&1 || fail "the build failed: $(cat "$work/build.log")"
expect_version "the next commit, built without configuring" "$build" "$second"
newer "two commits a second apart" "$first" "$second"


# The release commit names the next release in project() and is tagged.
next=$(echo "$release" | awk -F. '{ print $1 "." $2 + 1 ".0" }')
sed -i "s/^\( *VERSION \)$release\$/\1$next/" "$src/CMakeLists.txt"
git -C "$src" add CMakeLists.txt
commit 2025-06-20T09:00:00Z "release $next"
git -C "$src" tag "v$next"
tagged=$hash
configure "$src" "$build"
expect_version "the tagged release" "$build" "$next"
newer "the release after its snapshots" "$second" "$next"

# A caller's SOURCE_DATE_EPOCH dates the build, not the version.
commit 2025-06-20T09:30:00Z "after the release"
after=$next+git$time
SOURCE_DATE_EPOCH=86400 configure "$src" "$build"
expect_version "a commit after the release" "$build" "$after"
newer "a commit after the release" "$next" "$after"
"$cmake" --build "$build" --target read_board_versions_export >"$work/build.log" 2>&1 ||
    fail "building the exporter failed: $(cat "$work/build.log")"
[ "$("$build/export/read_board_versions_export" --version)" = "read_board_versions_export $after" ] ||
    fail "the exporter's --version is $("$build/export/read_board_versions_export" --version)"
echo "ok: the exporter's --version is the build's"

# An integrator's version holds through later commits, until it is emptied.
configure "$src" "$build" -DRBV_VERSION=9.0.0+board1
expect_version "a given RBV_VERSION" "$build" 9.0.0+board1
commit 2025-06-21T10:00:00Z "later"
later=$next+git$time
configure "$src" "$build"
expect_version "a given RBV_VERSION, after a commit" "$build" 9.0.0+board1
configure "$src" "$build" -DRBV_VERSION=
expect_version "RBV_VERSION emptied" "$build" "$later"

# Sources without git: a git archive of a commit and of the tagged release,
# the same tree without its history, and one inside some other checkout.
for what in later tagged; do
    mkdir "$work/archive-$what"
    ref=HEAD
    [ "$what" = later ] || ref=$tagged
    git -C "$src" archive "$ref" | tar -C "$work/archive-$what" -xmf -
    configure "$work/archive-$what" "$work/archive-$what/build"
done
expect_version "a git archive" "$work/archive-later/build" "$later"
expect_version "a git archive of the release" "$work/archive-tagged/build" "$next"
mkdir "$work/plain"
git -C "$src" archive HEAD | tar -C "$work/plain" -xmf -
git -C "$src" show "HEAD:packaging/source-commit" >"$work/plain/packaging/source-commit"
configure "$work/plain" "$work/plain/build"
expect_version "a tree without git" "$work/plain/build" "$next"
rm -rf "$work/plain/build"
mv "$work/plain" "$src/vendored"
configure "$src/vendored" "$src/vendored/build"
expect_version "a tree inside another checkout" "$src/vendored/build" "$next"

# cpack alone after a new commit builds, and so configures, again: the
# packages carry the new commit's version, inside and in their names.
commit 2025-06-22T11:00:00Z "last"
last=$next+git$time
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
deb=$work/packages/read-board-versions_${last}_$(dpkg-deb -f "$work/packages"/read-board-versions_*.deb Architecture).deb
[ -f "$deb" ] || fail "cpack after a commit made: $(ls "$work/packages")"
[ "$(dpkg-deb -f "$deb" Version)" = "$last" ] || fail "the package's Version is $(dpkg-deb -f "$deb" Version)"
dpkg-deb -x "$deb" "$work/packaged"
[ "$("$work/packaged/usr/bin/read_board_versions_export" --version)" = "read_board_versions_export $last" ] ||
    fail "the packaged exporter's --version is $("$work/packaged/usr/bin/read_board_versions_export" --version)"
echo "ok: cpack after a commit: $last"
