/* SPDX-License-Identifier: MIT */
/* The report as its readers rely on it, in one place for the tool that writes
 * it and for everything that reads or measures it (the exporter, the
 * benchmark, the footprint check, the man page, which CMake makes from the
 * definitions below): the texts stay exactly as they are, since scripts
 * compare them whole. Plain C, so a C program includes it too; each
 * definition stays on one line of its own, as CMake reads them. The fuzzers
 * keep their own copy of the order, as an oracle. */
#ifndef RBV_REPORT_CONTRACT_H
#define RBV_REPORT_CONTRACT_H

#include <stddef.h>
#include <string.h>

/* The version items, in report order as the board's users know it: not
 * ascending on purpose (14 before 6, 13 last). An initializer's list. */
#define RBV_REPORT_ITEMS 2, 4, 5, 14, 6, 13

/* The name of the last report line, the board's serial number. */
#define RBV_SERIAL_NAME "Serial Number"

/* The report's lines: a version item's description and version text, each
 * bounded by its field (precision, then text), and last the serial number in
 * decimal. Nothing is quoted or escaped. */
#define RBV_VERSION_LINE_FORMAT "%.*s,%.*s\n"
#define RBV_SERIAL_LINE_FORMAT RBV_SERIAL_NAME ",%u\n"

/* The failure labels: a failure message is the label, RBV_LABEL_SEPARATOR and
 * the board library's description, with no line break. */
#define RBV_LABEL_OPEN "ApiOpenEx"
#define RBV_LABEL_VERSION_READ "Version read failed"
#define RBV_LABEL_BOARD_INFO "ApiCmdSysGetBoardInfo"
#define RBV_LABEL_CLOSE "ApiClose"
#define RBV_LABEL_REPORT_WRITE "Report write failed"
#define RBV_LABEL_SEPARATOR ": "

/* A failure message (label, description), and the one for a status code the
 * board library has no description of (label, code in decimal). */
#define RBV_UNKNOWN_STATUS "unknown status code"
#define RBV_FAILURE_FORMAT "%s" RBV_LABEL_SEPARATOR "%s"
#define RBV_UNKNOWN_STATUS_FORMAT "%s" RBV_LABEL_SEPARATOR RBV_UNKNOWN_STATUS " %d"

/* The one message without a description. */
#define RBV_NO_BOARDS "ApiInit found no boards"

/* The tool's exit statuses: -1 is 255 as the shell sees it. */
#define RBV_EXIT_REPORTED 0
#define RBV_EXIT_FAILED (-1)

/* Only the close comes after the serial-number line: a failed report carries a
 * serial number only if its MESSAGE of LENGTH bytes is the close's. */
static inline int rbv_serial_may_precede(const char *message, size_t length)
{
    static const char close_failure[] = RBV_LABEL_CLOSE RBV_LABEL_SEPARATOR;
    return length >= sizeof(close_failure) - 1 && memcmp(message, close_failure, sizeof(close_failure) - 1) == 0;
}

#endif
