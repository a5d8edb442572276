# SPDX-License-Identifier: MIT
# What makes two builds of one commit byte-identical: one timestamp for every date
# the build writes (man page, changelog, package archives), and gzip without names
# or times.

# SOURCE_DATE_EPOCH: the caller's own, else the commit date of the checked-out
# source, else the date stamped in the tree for a source without git.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(RBV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(RBV_SOURCE_DATE_EPOCH "")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
            OUTPUT_VARIABLE RBV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE rbv_git_result ERROR_QUIET)
        if(NOT rbv_git_result EQUAL 0)
            set(RBV_SOURCE_DATE_EPOCH "")
        endif()
    endif()
    if(RBV_SOURCE_DATE_EPOCH STREQUAL "")
        file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/source-date-epoch" RBV_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
    endif()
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
