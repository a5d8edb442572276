# SPDX-License-Identifier: MIT
# Debian packages (cpack -G DEB), one per install component:
#   tool  read-board-versions: the tool, the exporter, their man pages, the
#         systemd units, and the examples: the drop-in and the crontab
#   dev   libread-board-versions-common-dev: the common unit for other programs
#   monitoring  read-board-versions-prometheus-rules: the fleet rules, their
#         routes, pages and dashboard, and the approved configuration's
#         command, for a Prometheus server (architecture all)

set(RBV_PACKAGE_MAINTAINER "read_board_versions maintainers <maintainers@read-board-versions.org>"
    CACHE STRING "Maintainer of the Debian packages, as \"Name <address>\"")
set(RBV_DEB_BOARD_LIBRARY_DEPENDS "" CACHE STRING
    "Debian dependency on the package that provides libqen_mil.so.24, if there is one")

set(RBV_DEB_DEV_PACKAGE libread-board-versions-common-dev)
set(RBV_DEB_MONITORING_PACKAGE read-board-versions-prometheus-rules)

# Each package carries its copyright file and changelog in /usr/share/doc/<package>.
string(TIMESTAMP RBV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# A further argument (EXCLUDE_FROM_ALL) keeps them out of a default install, as
# their component is.
function(rbv_package_docs component package)
    set(RBV_DEB_PACKAGE "${package}")
    set(dir "${PROJECT_BINARY_DIR}/packaging/${package}")
    configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${dir}/changelog" @ONLY)
    rbv_gzip(changelog_${component} "${dir}/changelog" "${dir}/changelog.gz")
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${dir}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component} ${ARGN})
endfunction()
rbv_package_docs(tool ${RBV_DEB_TOOL_PACKAGE})
install(FILES "${PROJECT_SOURCE_DIR}/systemd/board-device.conf"
    "${PROJECT_SOURCE_DIR}/cron/read-board-versions-export.crontab"
    DESTINATION "${RBV_DOC_DIR}/examples" COMPONENT tool)
rbv_package_docs(dev ${RBV_DEB_DEV_PACKAGE})
rbv_package_docs(monitoring ${RBV_DEB_MONITORING_PACKAGE} EXCLUDE_FROM_ALL)
# The fleet operator's documentation, beside the rules it documents.
install(FILES "${PROJECT_SOURCE_DIR}/monitoring/README.md"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${RBV_DEB_MONITORING_PACKAGE}" COMPONENT monitoring EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME read-board-versions)
set(CPACK_PACKAGE_VERSION "${RBV_VERSION}")
# Each package's description opens with its own summary line; CPack prepends a
# package-wide summary unless it is left at CPack's own default, which this is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "The read_board_versions authors")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RBV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${RBV_DEB_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "report the versions of a MIL data-bus interface board
read_board_versions opens the first MIL data-bus interface board of the
local computer through the board library libqen_mil.so.24 and writes one
line for each of its version items, then one with its serial number. Each
line holds a name and a value separated by a comma, so that people and
scripts can read the report alike.
.
The board library comes with the boards and is not part of this package.")
# The C library part of Depends is derived from the packaged binaries when the
# package is made (see cpack_pre_build.cmake); the board library has no Debian
# package of its own unless its maker provides one.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${RBV_DEB_BOARD_LIBRARY_DEPENDS}")
# The exporter's service writes into the node exporter's folder, but the tool
# and the JSON form work without it; a Recommends would put a network daemon
# on every board that installs the tool.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS prometheus-node-exporter)
# The timer's life with the package's: enabled on install, stopped on removal,
# gone with the report on purge.
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${RBV_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "report lines for versions held as numbers (development files)
read_board_versions_common is a small static C library, usable from C and
C++, whose one routine writes a version held as numbers in the line form of
read_board_versions: a name, a comma, the dotted numbers and an optional
suffix.
.
This package holds its header, the static library, a CMake package
(read_board_versions::common) and a pkg-config file.")

set(CPACK_DEBIAN_MONITORING_PACKAGE_NAME ${RBV_DEB_MONITORING_PACKAGE})
set(CPACK_DEBIAN_MONITORING_PACKAGE_SECTION net)
set(CPACK_DEBIAN_MONITORING_PACKAGE_ARCHITECTURE all)
# read_board_versions_approved, for the approved configuration, is a Python script.
set(CPACK_DEBIAN_MONITORING_PACKAGE_DEPENDS "python3, python3-yaml")
set(CPACK_DEBIAN_MONITORING_PACKAGE_SUGGESTS prometheus)
set(CPACK_DEBIAN_MONITORING_DESCRIPTION "Prometheus rules for a fleet of MIL data-bus interface boards
Alerting and recording rules for the versions that read_board_versions_export
puts into each board's node exporter: failing, stale and missing reports,
firmware drift within a job, and swapped boards, with the number of boards per
version and the share of good reports for dashboards; and, for a server that
gathers several sites' servers, the same counts and shares over all sites and
firmware drift between sites. With them come Alertmanager routes for their
alerts, two console pages that the Prometheus server renders (the fleet at a
glance, and the alerts' runbooks) and a Grafana dashboard.
.
read_board_versions_approved turns the approved configuration, a YAML file
that names the versions approved for each job, into rules that judge each
board and record how far a rollout has come.
.
Add /usr/share/read-board-versions/prometheus/mil_board.rules.yml to the
rule_files of prometheus.yml, and mil_board.global.rules.yml to those of the
server above the sites.")

# The architecture is the compiler's target, not the build machine's.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
        OUTPUT_VARIABLE rbv_target_triple OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    find_program(RBV_DPKG_ARCHITECTURE dpkg-architecture)
    if(rbv_target_triple AND RBV_DPKG_ARCHITECTURE)
        execute_process(COMMAND "${RBV_DPKG_ARCHITECTURE}" -t "${rbv_target_triple}" -qDEB_HOST_ARCH
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    # A cross build must not fall back to the build machine's architecture:
    # its packages would carry target binaries under the wrong label and name.
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
        message(FATAL_ERROR "Cannot tell the Debian architecture of '${rbv_target_triple}': "
            "dpkg-architecture is needed (apt-get install dpkg-dev), or set CPACK_DEBIAN_PACKAGE_ARCHITECTURE.")
    endif()
endif()

# Read by cpack itself: the dates of the archives, and what to do to the staged
# files before they are packed.
set(CPACK_RBV_SOURCE_DATE_EPOCH "${RBV_SOURCE_DATE_EPOCH}")
set(CPACK_RBV_VERSION_FILE "${PROJECT_BINARY_DIR}/version")
set(CPACK_RBV_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_RBV_OBJDUMP "${CMAKE_OBJDUMP}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack_pre_build.cmake")

# The simulator is left out: a package of the tool must never bring a stand-in
# for the real board library.
set(CPACK_COMPONENTS_ALL tool dev monitoring)
include(CPack)
