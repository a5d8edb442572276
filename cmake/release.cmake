# SPDX-License-Identifier: MIT
# What makes two builds of one commit byte-identical: one timestamp for every date
# the build writes (man page, changelog, package archives), and gzip without names
# or times.

# SOURCE_DATE_EPOCH: the caller's own, else the date of the source's commit
# (version.cmake finds it), else the date stamped in the tree.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(RBV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(NOT RBV_COMMIT_TIME STREQUAL "")
    set(RBV_SOURCE_DATE_EPOCH "${RBV_COMMIT_TIME}")
else()
    file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/source-date-epoch" RBV_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
endif()
if(NOT RBV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH '${RBV_SOURCE_DATE_EPOCH}' is not a number of seconds")
endif()
# string(TIMESTAMP) reads it from the environment.
set(ENV{SOURCE_DATE_EPOCH} "${RBV_SOURCE_DATE_EPOCH}")
string(TIMESTAMP RBV_RELEASE_DATE "%Y-%m-%d" UTC)

find_program(RBV_GZIP gzip REQUIRED)

# Builds OUTPUT, INPUT compressed with gzip -9n, as part of the default build.
function(rbv_gzip target input output)
    add_custom_command(OUTPUT "${output}"
        COMMAND "${RBV_GZIP}" -9n -c "${input}" > "${output}"
        DEPENDS "${input}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()
