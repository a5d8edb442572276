# SPDX-License-Identifier: MIT
# Run by cpack on the staged files of each package, before they are packed:
#  - ELF files lose the .comment and .note sections (compiler banners, nothing
#    the loader reads), as Debian's own packages do; static libraries also lose
#    their debugging symbols;
#  - folders are 0755, also those cpack made itself under the builder's umask;
#  - Depends gets the C library version that the packaged binaries need: the
#    highest GLIBC_ symbol version they import, so a build against another C
#    library claims what that one provides. Not dpkg-shlibdeps: it resolves
#    each library through the dpkg database of the target architecture, which
#    a cross build's machine does not have for armel (the cross toolchain's C
#    library belongs to no armel package), and the board library belongs to
#    no package at all; reading the symbol versions works the same for both;
#  - the version is the build's as it is now: cpack read its configuration
#    before it built, and a build after a new commit configures again.
file(STRINGS "${CPACK_RBV_VERSION_FILE}" CPACK_PACKAGE_VERSION LIMIT_COUNT 1)
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}/${component}" DIRECTORY_PERMISSIONS
        ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/${component}/*")
    set(glibc "")
    foreach(file IN LISTS staged)
        if(IS_SYMLINK "${file}")
            continue()
        endif()
        file(READ "${file}" magic LIMIT 8 HEX)
        if(magic MATCHES "^7f454c46")
            set(strip_options)
        elseif(magic STREQUAL "213c617263683e0a") # "!<arch>\n": a static library
            set(strip_options --strip-debug --enable-deterministic-archives)
        else()
            continue()
        endif()
        execute_process(COMMAND "${CPACK_RBV_OBJCOPY}" ${strip_options}
                --remove-section=.comment --remove-section=.note "${file}"
            RESULT_VARIABLE result ERROR_VARIABLE errors)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "objcopy failed on ${file}: ${errors}")
        endif()
        if(NOT magic MATCHES "^7f454c46")
            continue()
        endif()
        execute_process(COMMAND "${CPACK_RBV_OBJDUMP}" -T "${file}"
            OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "objdump -T failed on ${file}: ${errors}")
        endif()
        string(REGEX MATCHALL "GLIBC_[0-9][0-9.]*" versions "${symbols}")
        foreach(version IN LISTS versions)
            string(REPLACE "GLIBC_" "" version "${version}")
            if(glibc STREQUAL "" OR version VERSION_GREATER glibc)
                set(glibc "${version}")
            endif()
        endforeach()
    endforeach()
    if(NOT glibc STREQUAL "")
        set(depends "libc6 (>= ${glibc})")
        if(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS)
            string(APPEND depends ", ${CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS}")
        endif()
        set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
    endif()
    # CPack says only that "the package" will have no dependencies; this
    # names the package, and what the others depend on.
    if(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS)
        message(STATUS "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}: Depends: ${CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS}")
    else()
        message(STATUS "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}: no Depends")
    endif()
endforeach()
