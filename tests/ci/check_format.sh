#!/bin/sh
# SPDX-License-Identifier: MIT
# Every C and C++ file of the project is as clang-format writes it with the
# project's .clang-format.
#   tests/ci/check_format.sh
. "$(dirname "$0")/../harness/check_lib.sh"
cd "$(dirname "$0")/../.."
need clang-format clang-format
# shellcheck disable=SC2046 # file names are words
clang-format --dry-run --Werror $(git ls-files '*.c' '*.cpp' '*.h') || fail "run clang-format -i on the files above"
echo "ok: the code is formatted"
