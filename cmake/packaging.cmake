# Debian packages of the tool and its man page: cpack -G DEB.
set(CPACK_PACKAGE_NAME "read-board-versions")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "read_board_versions opens the first local MIL data-bus interface board through the board library libqen_mil.so.24 and writes its version items and serial number as name,value lines.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(RBV_PACKAGE_MAINTAINER "read_board_versions developers <read-board-versions@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RBV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Written by hand: dpkg-shlibdeps can read neither a foreign binary nor the board
# library, which no Debian package provides. The tool needs the C library it was
# linked against (symbols up to GLIBC_2.34) and the board library, whose package
# name is the board maker's.
set(RBV_DEB_BOARD_LIBRARY_DEPENDS "" CACHE STRING
    "Debian dependency on the package that provides libqen_mil.so.24, if there is one")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
if(RBV_DEB_BOARD_LIBRARY_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${RBV_DEB_BOARD_LIBRARY_DEPENDS}")
endif()

# The architecture is the compiler's target, not the build machine's.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
        OUTPUT_VARIABLE rbv_target_triple OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    find_program(RBV_DPKG_ARCHITECTURE dpkg-architecture)
    if(rbv_target_triple AND RBV_DPKG_ARCHITECTURE)
        execute_process(COMMAND "${RBV_DPKG_ARCHITECTURE}" -t "${rbv_target_triple}" -qDEB_HOST_ARCH
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
        message(WARNING "Cannot tell the Debian architecture of '${rbv_target_triple}'; "
            "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE before packaging.")
    endif()
endif()

# The simulator is left out: a package of the tool must never bring a stand-in
# for the real board library.
set(CPACK_COMPONENTS_ALL tool)
include(CPack)
