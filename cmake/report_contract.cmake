# SPDX-License-Identifier: MIT
# The report's contract as CMake reads it from src/report_contract.h, for what
# is not C (the man page, the check scripts): RBV_REPORT_ITEMS, the items in
# report order as a list, and each definition that is a plain text as a
# variable of its name (RBV_LABEL_OPEN, RBV_NO_BOARDS, ...), their names in
# RBV_REPORT_CONTRACT_TEXTS. Read again when the header changes.
set(rbv_report_contract_header "${PROJECT_SOURCE_DIR}/src/report_contract.h")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${rbv_report_contract_header}")
file(STRINGS "${rbv_report_contract_header}" rbv_definitions REGEX "^#define RBV_[A-Z_]+ ")
set(RBV_REPORT_ITEMS "")
set(RBV_REPORT_CONTRACT_TEXTS "")
foreach(definition IN LISTS rbv_definitions)
    if(definition MATCHES "^#define RBV_REPORT_ITEMS ([0-9]+(, [0-9]+)*)$")
        string(REPLACE ", " ";" RBV_REPORT_ITEMS "${CMAKE_MATCH_1}")
    elseif(definition MATCHES "^#define (RBV_[A-Z_]+) \"([^\"\\\\]*)\"$")
        set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        list(APPEND RBV_REPORT_CONTRACT_TEXTS ${CMAKE_MATCH_1})
    endif()
endforeach()
if(NOT RBV_REPORT_ITEMS)
    message(FATAL_ERROR "${rbv_report_contract_header}: no RBV_REPORT_ITEMS of the form 2, 4, 5")
endif()
