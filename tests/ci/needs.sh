# SPDX-License-Identifier: MIT
# What .ci/run needs of the machine, looked at before it installs or builds
# anything: root, apt-get for README.md's install line, and the mount and PID
# namespaces in which tests/ci/check_old_libc.sh runs the old root's programs.
# The first that is missing is named on standard error. Sourced, never run.
ci_needs() {
    if [ "$(id -u)" -ne 0 ]; then
        echo ".ci/run needs root, as the README's blocks do (sudo bash .ci/run)" >&2
        return 1
    fi
    if ! command -v apt-get >/dev/null 2>&1; then
        echo ".ci/run needs apt-get, which installs what README.md's install line names (Debian 12)" >&2
        return 1
    fi
    if ! command -v unshare >/dev/null 2>&1; then
        echo ".ci/run needs unshare (apt-get install util-linux)" >&2
        return 1
    fi
    if ! refused=$(unshare --mount --pid --fork true 2>&1); then
        echo ".ci/run needs mount and PID namespaces, which this machine refuses" \
            "(unshare --mount --pid --fork: ${refused:-refused}): tests/ci/check_old_libc.sh runs the old" \
            "root's programs in them; run CI where they can be made, not in a plain chroot" >&2
        return 1
    fi
}
