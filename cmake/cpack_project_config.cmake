# SPDX-License-Identifier: MIT
# Read by cpack for each package. The archives' dates come from SOURCE_DATE_EPOCH:
# the caller's own, else the one the build was configured with.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_RBV_SOURCE_DATE_EPOCH}")
endif()
