#!/bin/sh
# SPDX-License-Identifier: MIT
# The build's version through a history made in a copy of the source, every
# version dpkg ordered as the history: each commit has its own, whatever the
# commits' clocks (a second apart, an hour behind the parent, three in one
# second, a merge behind its branch); a tree that differs from its commit says
# so; the release commit built before its tag sorts below the release and a
# commit after it above; every tag form (v or not, lightweight or annotated)
# makes the release, and an existing build tree takes a tag made or removed at
# its next build, as it follows a new commit; a given RBV_VERSION holds until it
# is emptied; a git archive tarball and a clone carry their commit's version, a
# tree without git (also one unpacked inside some other checkout) is the
# release. Each version is the same in the package's name, the changelog, both
# man pages and the exporter's --version; cpack alone after a new commit packs
# under its version; the packages' file names stay within lintian's 80
# characters for the longest form.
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

# Every version seen, in the order of the history: each must sort above the
# one before.
history=""
seen() { # what, version
    history="$history$1=$2
"
}
build_only() { # what: the build alone, without configuring, follows the history
    "$cmake" --build "$build" --target changelog_tool >"$work/build.log" 2>&1 ||
        fail "$1: the build failed: $(cat "$work/build.log")"
}

build=$work/build
git -C "$src" add -A
commit 2025-06-18T22:53:27Z first
first=$release~r1
first_hash=$hash
configure "$src" "$build"
expect_version "a commit with no release tag before it" "$build" "$first"
seen "the first commit" "$first"
expect_list "the changelog's entry" "$(sed -n '3,4p' "$build/packaging/read-board-versions/changelog")" "  * Version $first.
  * Built from commit $hash."

commit 2025-06-18T22:53:28Z "a second later"
second=$release~r2
build_only "the next commit"
expect_version "the next commit, built without configuring" "$build" "$second"
seen "a commit a second later" "$second"

# The commit's clock does not count: an hour behind its parent's, or three
# commits of one rebase in the same second.
commit 2025-06-18T21:53:28Z "an hour behind"
build_only "a commit an hour behind"
expect_version "a commit whose clock is an hour behind its parent's" "$build" "$release~r3"
seen "a commit an hour behind its parent" "$release~r3"
for n in 4 5 6; do
    commit 2025-06-18T23:00:00Z "rebased $n"
    build_only "a rebased commit"
    expect_version "commit $n of a rebase, all of one second" "$build" "$release~r$n"
    seen "commit $n of a rebase" "$release~r$n"
done

# A tree that differs from its commit says so, configured or once the change
# is added to the index; committed, it is clean again.
echo "a change" >>"$src/README.md"
configure "$src" "$build"
expect_version "a tracked file changed" "$build" "$release~r6.dirty"
seen "a change to the last commit" "$release~r6.dirty"
expect_list "the changelog's entry of a changed tree" "$(sed -n '3,5p' "$build/packaging/read-board-versions/changelog")" "  * Version $release~r6.dirty.
  * Built from commit $hash.
  * Tracked files differed from the commit."
git -C "$src" checkout -q -- README.md
build_only "the change undone"
expect_version "the change undone" "$build" "$release~r6"
echo "a change" >>"$src/README.md"
git -C "$src" add README.md
build_only "a change added to the index"
expect_version "a change added to the index, built without configuring" "$build" "$release~r6.dirty"
commit 2025-06-19T08:00:00Z "the change"
build_only "the change committed"
expect_version "the change committed" "$build" "$release~r7"
seen "the change committed" "$release~r7"

# The release commit names the next release in project(); built before its
# tag, it sorts below the release.
next=$(echo "$release" | awk -F. '{ print $1 "." $2 + 1 ".0" }')
sed -i "s/^\( *VERSION \)$release\$/\1$next/" "$src/CMakeLists.txt"
git -C "$src" add CMakeLists.txt
commit 2025-06-20T09:00:00Z "release $next"
tagged=$hash
untagged=$next~r8
build_only "the release commit"
expect_version "the release commit before its tag" "$build" "$untagged"
seen "the release commit before its tag" "$untagged"

# Each tag form names the release; a build tree takes the tag, and its
# removal, at its next build.
for form in "v$next" "$next" "-a -m release v$next" "-a -m release $next"; do
    name=${form##* }
    kind=lightweight
    [ "$name" = "$form" ] || kind=annotated
    # shellcheck disable=SC2086
    git -C "$src" tag $form
    build_only "the tag $name"
    expect_version "tagged $name ($kind), built without configuring" "$build" "$next"
    git -C "$src" tag -d "$name" >/dev/null
    build_only "the tag $name removed"
    expect_version "the tag $name removed" "$build" "$untagged"
done
git -C "$src" tag "v$next"
build_only "the release tagged"
expect_version "the tagged release" "$build" "$next"
seen "the tagged release" "$next"
echo "a change" >>"$src/README.md"
configure "$src" "$build"
expect_version "the tagged release changed" "$build" "$next+r0.dirty"
seen "a change to the release" "$next+r0.dirty"
git -C "$src" checkout -q -- README.md

# A caller's SOURCE_DATE_EPOCH dates the build, not the version.
commit 2025-06-20T09:30:00Z "after the release"
after=$next+r1
SOURCE_DATE_EPOCH=86400 configure "$src" "$build"
expect_version "a commit after the release" "$build" "$after"
seen "a commit after the release" "$after"
"$cmake" --build "$build" --target read_board_versions_export >"$work/build.log" 2>&1 ||
    fail "building the exporter failed: $(cat "$work/build.log")"
[ "$("$build/export/read_board_versions_export" --version)" = "read_board_versions_export $after" ] ||
    fail "the exporter's --version is $("$build/export/read_board_versions_export" --version)"
echo "ok: the exporter's --version is the build's"

# A branch of two commits merged: the merge counts them too, and still sorts
# above its first parent.
branch=$(git -C "$src" symbolic-ref --short HEAD)
git -C "$src" checkout -q -b side
commit 2025-06-20T10:00:00Z "side 1"
commit 2025-06-20T10:01:00Z "side 2"
git -C "$src" checkout -q "$branch"
GIT_AUTHOR_DATE=2025-06-20T08:00:00Z GIT_COMMITTER_DATE=2025-06-20T08:00:00Z \
    git -C "$src" merge -q --no-ff -m "merge side" side
hash=$(git -C "$src" rev-parse HEAD)
build_only "a merge"
expect_version "a merge of two commits, its clock behind them" "$build" "$next+r4"
seen "a merge of two commits" "$next+r4"

# An integrator's version holds through later commits, until it is emptied.
configure "$src" "$build" -DRBV_VERSION=9.0.0+board1
expect_version "a given RBV_VERSION" "$build" 9.0.0+board1
commit 2025-06-21T10:00:00Z "later"
later=$next+r5
seen "a later commit" "$later"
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
# With no release tag behind it, an archive cannot count its commits.
mkdir "$work/archive-first"
git -C "$src" archive "$first_hash" | tar -C "$work/archive-first" -xmf -
configure "$work/archive-first" "$work/archive-first/build"
expect_version "a git archive with no release tag behind it" "$work/archive-first/build" "$release~r0"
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

# A clone of the same commit, elsewhere, builds the same version.
git clone -q "$src" "$work/clone"
configure "$work/clone" "$work/clone/build"
expect_version "a clone of the same commit" "$work/clone/build" "$later"

# cpack alone after a new commit builds, and so configures, again: the
# packages carry the new commit's version, inside and in their names.
commit 2025-06-22T11:00:00Z "last"
last=$next+r6
seen "the last commit" "$last"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
deb=$work/packages/read-board-versions_${last}_$(dpkg-deb -f "$work/packages"/read-board-versions_*.deb Architecture).deb
[ -f "$deb" ] || fail "cpack after a commit made: $(ls "$work/packages")"
[ "$(dpkg-deb -f "$deb" Version)" = "$last" ] || fail "the package's Version is $(dpkg-deb -f "$deb" Version)"
dpkg-deb -x "$deb" "$work/packaged"
[ "$("$work/packaged/usr/bin/read_board_versions_export" --version)" = "read_board_versions_export $last" ] ||
    fail "the packaged exporter's --version is $("$work/packaged/usr/bin/read_board_versions_export" --version)"
echo "ok: cpack after a commit: $last"

# lintian: a file name of at most 80 characters, counted with the longest
# architecture's name (kfreebsd-amd64) in place of the package's, for the
# longest form too.
longest=$next~r99999.dirty
for deb in "$work/packages"/*.deb; do
    arch=$(dpkg-deb -f "$deb" Architecture)
    name=$(basename "$deb" | sed "s/_${last}_${arch}\.deb\$/_${longest}_kfreebsd-amd64.deb/")
    [ "${#name}" -le 80 ] || fail "$name, as lintian counts it, is over 80 characters"
done
echo "ok: every package's file name within lintian's 80 characters with a version as long as $longest"

# The history's versions, each above the one before it for dpkg.
previous=""
echo "$history" | while IFS='=' read -r what version; do
    [ -n "$what" ] || continue
    if [ -n "$previous" ]; then
        dpkg --compare-versions "$previous" lt "$version" || fail "dpkg does not order $previous ($previous_what) before $version ($what)"
    fi
    echo "ok: in order: $version ($what)"
    previous=$version
    previous_what=$what
done
