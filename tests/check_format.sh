#!/bin/sh
# SPDX-License-Identifier: MIT
# Every C and C++ file of the project is as clang-format writes it with the
# project's .clang-format.
#   tests/check_format.sh
. "$(dirname "$0")/check_lib.sh"
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || fail "clang-format is needed (apt-get install clang-format)"
# shellcheck disable=SC2046 # file names are words
clang-format --dry-run --Werror $(git ls-files '*.c' '*.cpp' '*.h') || fail "run clang-format -i on the files above"
echo "ok: the code is formatted"
