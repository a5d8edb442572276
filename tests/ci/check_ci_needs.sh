#!/bin/sh
# SPDX-License-Identifier: MIT
# .ci/run stops before it installs or builds anything, naming what this
# machine lacks: root, unshare, mount and PID namespaces. Each case runs its
# needs check in a user namespace of its own, as a user or as its root, with
# a PATH short of unshare or with no namespace of a kind left to make: the
# real refusals, made on purpose.
#   sh tests/ci/check_ci_needs.sh
. "$(dirname "$0")/../harness/check_lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
need unshare util-linux
unshare --user --map-root-user true 2>/dev/null || skip "this machine makes no user namespace, in which the refusals are made"
make_work_dir

# Where .ci/run looks: before the install line.
needs_at=$(grep -n '^ci_needs' "$here/../../.ci/run" | cut -d: -f1)
install_at=$(grep -n 'sh -c "$install_line"' "$here/../../.ci/run" | cut -d: -f1)
[ -n "$needs_at" ] && [ -n "$install_at" ] && [ "$needs_at" -lt "$install_at" ] ||
    fail ".ci/run does not run ci_needs before its install line"

# PATHs with what the check runs but unshare, or but apt-get.
mkdir "$work/bin" "$work/no-apt"
for tool in sh id apt-get cat; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
for tool in sh id unshare cat true; do
    ln -s "$(command -v "$tool")" "$work/no-apt/$tool"
done

# CASE EXPECTED MAPPING [LIMIT [PATH]]: the check's status and first words.
expect() {
    what=$1 expected=$2 mapping=$3 limit=${4:-} path=${5:-$PATH}
    status=0
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --user $mapping sh -c '
        [ -z "$1" ] || echo 0 >"/proc/sys/user/max_$1_namespaces" || exit 9
        PATH=$3 && . "$2" && ci_needs' sh "$limit" "$here/needs.sh" "$path" >"$work/out" 2>"$work/err" || status=$?
    if [ -z "$expected" ]; then
        [ "$status" -eq 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] ||
            fail "$what: the needs check refused ($status): $(cat "$work/out" "$work/err")"
    else
        [ "$status" -eq 1 ] && [ ! -s "$work/out" ] || fail "$what: status $status, output $(cat "$work/out")"
        err=$(cat "$work/err")
        case $err in
        "$expected"*) ;;
        *) fail "$what: the needs check says: $err, expected: $expected..." ;;
        esac
        # A refused namespace is named with unshare's own words.
        case $limit:$err in
        :* | *"unshare failed"*) ;;
        *) fail "$what: the refusal does not carry unshare's own words: $err" ;;
        esac
    fi
}
expect "as a user" ".ci/run needs root, " "--map-user=1000 --map-group=1000"
expect "without apt-get" ".ci/run needs apt-get, " --map-root-user "" "$work/no-apt"
expect "without unshare" ".ci/run needs unshare (apt-get install util-linux)" --map-root-user "" "$work/bin"
expect "without mount namespaces" ".ci/run needs mount and PID namespaces" --map-root-user mnt
expect "without PID namespaces" ".ci/run needs mount and PID namespaces" --map-root-user pid
expect "with all it needs" "" --map-root-user
echo "ok: .ci/run's needs check names root, apt-get, unshare, mount and PID namespaces when the machine lacks them"
