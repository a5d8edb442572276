# SPDX-License-Identifier: MIT
# The version of this build, in the packages, --version, the man pages and the
# changelog, in the order apt upgrades. A tag names a release (v1.1.0 or
# 1.1.0, the version project() names, lightweight or annotated); N counts the
# commits since the newest such tag as git describe counts them, so it grows
# with every commit along the history, whatever the commits' clocks:
#   1.1.0~r7    a commit with no tag of 1.1.0 behind it: the commits towards
#               it, and the release commit until it is tagged;
#   1.1.0       the commit tagged with it;
#   1.1.0+r3    a commit after it.
# .dirty follows when tracked files differ from the commit. With no release
# tag at all, N counts every commit. After the release, r sorts above the git
# of the earlier 1.0.0+git<time>. Two builds of one commit agree. The
# changelog names the commit: a hash or a date in the version would make the
# rules package's file name longer than lintian's 80 characters (which it
# counts with the longest architecture's name). The commit comes from git when the source is
# a checkout of its own, else from packaging/source-commit, which git archive
# fills in (N is 0 there with no release tag behind the commit); a source
# with neither is taken as the release. RBV_VERSION follows the commit unless
# it is given; emptied, it follows again.

set(RBV_COMMIT_TIME "")
set(rbv_commit_hash "")
set(rbv_commit_tags "")
# The newest release tag and the count since, as git describe prints them:
# TAG-COUNT-gHASH, or TAG on the tagged commit; empty without a release tag.
set(rbv_describe "")
set(rbv_count "")
set(rbv_dirty FALSE)
set(rbv_tag_patterns --match "v[0-9]*" --match "[0-9]*")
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
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" describe --tags ${rbv_tag_patterns}
            OUTPUT_VARIABLE rbv_describe OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rbv_git_result ERROR_QUIET)
        if(NOT rbv_git_result EQUAL 0)
            set(rbv_describe "")
            execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-list --count HEAD
                OUTPUT_VARIABLE rbv_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
        # Without optional locks, git status leaves the index as it is, so
        # that configuring does not make the build configure again.
        execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${PROJECT_SOURCE_DIR}"
                status --porcelain --untracked-files=no
            OUTPUT_VARIABLE rbv_changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(NOT rbv_changes STREQUAL "")
            set(rbv_dirty TRUE)
        endif()
        # A commit, a checkout, a reset, a tag made or removed, a change
        # added to the index configures again, so that an incremental build
        # carries the new version.
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" symbolic-ref -q HEAD
            OUTPUT_VARIABLE rbv_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        set(rbv_git_paths HEAD logs/HEAD index refs/tags packed-refs ${rbv_branch})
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
    # "%ct %H DESCRIBE %D" once git archive has filled it in, "$Format:...$" before.
    file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/source-commit" rbv_commit LIMIT_COUNT 1)
    if(rbv_commit MATCHES "^([0-9]+) ([0-9a-f]+) ([^ ]*)(.*)$")
        set(RBV_COMMIT_TIME "${CMAKE_MATCH_1}")
        set(rbv_commit_hash "${CMAKE_MATCH_2}")
        set(rbv_describe "${CMAKE_MATCH_3}")
        string(REGEX MATCHALL "tag: [^,]+" rbv_commit_tags "${CMAKE_MATCH_4}")
        list(TRANSFORM rbv_commit_tags REPLACE "^tag: " "")
        set(rbv_count 0)
    endif()
endif()

# The newest release tag's version, and the commits since it.
set(rbv_tagged "")
if(rbv_describe MATCHES "^(.*)-([0-9]+)-g[0-9a-f]+$")
    set(rbv_tagged "${CMAKE_MATCH_1}")
    set(rbv_count "${CMAKE_MATCH_2}")
elseif(NOT rbv_describe STREQUAL "")
    set(rbv_tagged "${rbv_describe}")
    set(rbv_count 0)
endif()
string(REGEX REPLACE "^v" "" rbv_tagged "${rbv_tagged}")

set(rbv_suffix "")
if(rbv_dirty)
    set(rbv_suffix ".dirty")
endif()
if(rbv_commit_hash STREQUAL "")
    set(rbv_version "${PROJECT_VERSION}")
elseif(NOT rbv_dirty AND ("v${PROJECT_VERSION}" IN_LIST rbv_commit_tags OR "${PROJECT_VERSION}" IN_LIST rbv_commit_tags))
    set(rbv_version "${PROJECT_VERSION}")
elseif(rbv_tagged STREQUAL PROJECT_VERSION)
    set(rbv_version "${PROJECT_VERSION}+r${rbv_count}${rbv_suffix}")
else()
    set(rbv_version "${PROJECT_VERSION}~r${rbv_count}${rbv_suffix}")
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
if(rbv_dirty)
    string(APPEND RBV_CHANGELOG_ENTRY "\n  * Tracked files differed from the commit.")
endif()
