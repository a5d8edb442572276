# SPDX-License-Identifier: MIT
# Shared by the check scripts: sourced, never run.
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Ends the check as skipped (ctest's SKIP_RETURN_CODE for every check), for
# what this machine cannot do: the reason goes to the log.
SKIPPED=77
skip() {
    echo "SKIP: $*"
    exit "$SKIPPED"
}

# Fails unless TOOL is on PATH, naming the package that brings it.
need() { # tool, package
    command -v "$1" >/dev/null 2>&1 || fail "$1 is needed for this check (apt-get install $2)"
}

# A scratch folder, removed when the script ends.
make_work_dir() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

# Fails unless two newline-separated lists are equal.
expect_list() { # what, actual, expected
    [ "$2" = "$3" ] || fail "$1:
$2
expected exactly:
$3"
}

# Runs a command against the simulator of the loaded configuration, on the
# default board and without a trace unless the command sets them (as the C++
# tests' run_with_simulator does), and ends it after child_timeout seconds
# (SIGKILL 5 s later, should it hold SIGTERM off).
with_simulator() {
    env -u QEN_MIL_SIM_SCENARIO -u QEN_MIL_SIM_TRACE LD_LIBRARY_PATH="$simulator_dir" timeout -k 5 "$child_timeout" "$@"
}

# The build's settings, written by CMake into the build tree's
# tests/test_config.sh: paths, tools and the emulator, if any ($emulator, a
# list of words, used unquoted).
load_config() {
    [ -f "${1:-}" ] || fail "usage: $0 BUILD/tests/test_config.sh"
    # shellcheck disable=SC1090
    . "$1"
}
