#!/bin/sh
# SPDX-License-Identifier: MIT
# clang-tidy (the checks in .clang-tidy) and cppcheck on the project's own code:
# any finding fails. Suppressions stand at the code, each with its reason.
#   tests/ci/static_analysis.sh [build-dir]      (default: build/analysis)
. "$(dirname "$0")/../harness/check_lib.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/analysis}
need clang-tidy clang-tidy
need cppcheck cppcheck
cd "$root"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DRBV_BUILD_BENCHMARK=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Side by side on every processor: the build, one clang-tidy a file, cppcheck.
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" --parallel "$jobs" >/dev/null
sources=$(git ls-files 'src/*.cpp' 'common/*.cpp' 'export/*.cpp' 'sim/*.cpp' 'text/*.cpp' 'bench/*.c' 2>/dev/null ||
    ls src/*.cpp common/*.cpp export/*.cpp sim/*.cpp text/*.cpp bench/*.c)
# clang-tidy counts the warnings it hides in system headers on standard error,
# one line a file; only its findings are shown.
rm -rf "$build/clang-tidy" && mkdir "$build/clang-tidy"
# shellcheck disable=SC2016,SC2086
printf '%s\n' $sources | xargs -P "$jobs" -I '{}' sh -c \
    'clang-tidy -p "$1" --quiet "$2" >"$3/$(echo "$2" | tr / _).log" 2>&1' sh "$build" '{}' "$build/clang-tidy" || {
    cat "$build"/clang-tidy/*.log | grep -v 'warnings generated\.$' >&2
    fail "clang-tidy reports findings"
}
cppcheck -j "$jobs" --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet --std=c++17 \
    -I board_library -I src -I common -I sim -I export -I text \
    src common export sim text bench || fail "cppcheck reports findings"
echo "ok: clang-tidy and cppcheck report nothing"
