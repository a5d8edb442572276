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
cmake --build "$build" >/dev/null
sources=$(git ls-files 'src/*.cpp' 'export/*.cpp' 'sim/*.cpp' 'text/*.cpp' 'bench/*.c' 2>/dev/null ||
    ls src/*.cpp export/*.cpp sim/*.cpp text/*.cpp bench/*.c)
# clang-tidy counts the warnings it hides in system headers on standard error,
# one line a file; only its findings are shown.
# shellcheck disable=SC2086
clang-tidy -p "$build" --quiet $sources >"$build/clang-tidy.log" 2>&1 || {
    grep -v 'warnings generated\.$' "$build/clang-tidy.log" >&2
    fail "clang-tidy reports findings"
}
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet --std=c++17 \
    -I include -I src -I sim -I export -I text src export sim text bench || fail "cppcheck reports findings"
echo "ok: clang-tidy and cppcheck report nothing"
