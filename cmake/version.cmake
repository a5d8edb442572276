# SPDX-License-Identifier: MIT
# The version of this build, in the packages, --version, the man pages and the
# changelog. A commit tagged with the release that project() names (v1.0.0 or
# 1.0.0) is that release; any other commit is that release, then +git and the
# commit's own time in seconds since 1970: 1.0.0+git1797634407. So apt orders
# the builds as their history, two commits of one day too, and two builds of
# one commit agree. The changelog names the commit. A date, a time of day or
# a hash in the version would make the rules package's file name longer than
# lintian's 80 characters. The commit comes from git when the source is a
# checkout of its own, else from packaging/source-commit, which git archive
# fills in; a source with neither is taken as the release. RBV_VERSION
# follows the commit unless it is given; emptied, it follows again.

set(RBV_COMMIT_TIME "")
set(rbv_commit_hash "")
set(rbv_commit_tags "")
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
        OUTPUT_VARIABLE rbv_git_top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rbv_git_result ERROR_QUIET)
    # A source unpacked inside some other checkout is not that checkout's commit.
    if(rbv_git_result EQUAL 0)
        file(REAL_PATH "${rbv_git_top}" rbv_git_top)
        file(REAL_PATH "${PROJECT_SOURCE_DIR}" rbv_source_dir)
        if(NOT rbv_git_top STREQUAL rbv_source_dir)
            set(rbv_git_result 1)
        endif()
    endif()
    if(rbv_git_result EQUAL 0)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 "--format=%ct %H"
            OUTPUT_VARIABLE rbv_commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rbv_git_result ERROR_QUIET)
    endif()
    if(rbv_git_result EQUAL 0 AND rbv_commit MATCHES "^([0-9]+) ([0-9a-f]+)$")
        set(RBV_COMMIT_TIME "${CMAKE_MATCH_1}")
        set(rbv_commit_hash "${CMAKE_MATCH_2}")
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" tag --points-at HEAD
            OUTPUT_VARIABLE rbv_commit_tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REPLACE "\n" ";" rbv_commit_tags "${rbv_commit_tags}")
        # A commit, a checkout or a reset configures again, so that an
        # incremental build carries the new commit's version.
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" symbolic-ref -q HEAD
            OUTPUT_VARIABLE rbv_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(rbv_git_paths HEAD logs/HEAD ${rbv_branch})
        list(TRANSFORM rbv_git_paths PREPEND "--git-path;")
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute
                ${rbv_git_paths}
            OUTPUT_VARIABLE rbv_git_files OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REPLACE "\n" ";" rbv_git_files "${rbv_git_files}")
        foreach(file IN LISTS rbv_git_files)
            if(EXISTS "${file}")
                set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
            endif()
        endforeach()
    endif()
endif()
if(rbv_commit_hash STREQUAL "")
    # "%ct %H %D" once git archive has filled it in, "$Format:...$" before.
    file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/source-commit" rbv_commit LIMIT_COUNT 1)
    if(rbv_commit MATCHES "^([0-9]+) ([0-9a-f]+)(.*)$")
        set(RBV_COMMIT_TIME "${CMAKE_MATCH_1}")
        set(rbv_commit_hash "${CMAKE_MATCH_2}")
        string(REGEX MATCHALL "tag: [^,]+" rbv_commit_tags "${CMAKE_MATCH_3}")
        list(TRANSFORM rbv_commit_tags REPLACE "^tag: " "")
    endif()
endif()

if(rbv_commit_hash STREQUAL "" OR "v${PROJECT_VERSION}" IN_LIST rbv_commit_tags
    OR "${PROJECT_VERSION}" IN_LIST rbv_commit_tags)
    set(rbv_version "${PROJECT_VERSION}")
else()
    set(rbv_version "${PROJECT_VERSION}+git${RBV_COMMIT_TIME}")
endif()

set(RBV_VERSION "${rbv_version}" CACHE STRING
    "Version of the build and its packages; empty: derived from the commit (${rbv_version})")
if(RBV_VERSION STREQUAL "" OR RBV_VERSION STREQUAL "$CACHE{RBV_DERIVED_VERSION}")
    set_property(CACHE RBV_VERSION PROPERTY VALUE "${rbv_version}")
endif()
set(RBV_DERIVED_VERSION "${rbv_version}" CACHE INTERNAL "The derived version, which RBV_VERSION follows unless it was given")
# It goes into file names, a C string and Debian's Version field.
if(NOT RBV_VERSION MATCHES "^[0-9][0-9A-Za-z.+~-]*$")
    message(FATAL_ERROR "RBV_VERSION '${RBV_VERSION}' is not a version: a digit, then digits, letters and . + ~ -")
endif()

# For cpack, which reads its configuration before it builds: a build that
# configures again for a new commit then packs under that commit's version.
file(WRITE "${PROJECT_BINARY_DIR}/version" "${RBV_VERSION}\n")

# The changelog's entry, in lines of at most 80 characters.
set(RBV_CHANGELOG_ENTRY "  * Version ${RBV_VERSION}.")
if(NOT rbv_commit_hash STREQUAL "")
    string(APPEND RBV_CHANGELOG_ENTRY "\n  * Built from commit ${rbv_commit_hash}.")
endif()
