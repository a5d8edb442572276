/* SPDX-License-Identifier: MIT */
/* The report as its readers rely on it, in one place for the tool that writes
 * it and for everything that reads it (the exporter, the fuzzers, the
 * benchmark): the texts stay exactly as they are, since scripts compare them
 * whole. Plain C, so a C program includes it too. */
#ifndef RBV_REPORT_CONTRACT_H
#define RBV_REPORT_CONTRACT_H

#include <stddef.h>
#include <string.h>

/* The name of the last report line, the board's serial number. */
#define RBV_SERIAL_NAME "Serial Number"

/* The failure labels: a failure message is the label, ": " and the board
 * library's description. */
#define RBV_LABEL_OPEN "ApiOpenEx"
#define RBV_LABEL_VERSION_READ "Version read failed"
#define RBV_LABEL_BOARD_INFO "ApiCmdSysGetBoardInfo"
#define RBV_LABEL_CLOSE "ApiClose"
#define RBV_LABEL_REPORT_WRITE "Report write failed"

/* The one message without a description. */
#define RBV_NO_BOARDS "ApiInit found no boards"

/* The tool's exit statuses: -1 is 255 as the shell sees it. */
#define RBV_EXIT_REPORTED 0
#define RBV_EXIT_FAILED (-1)

/* Only the close comes after the serial-number line: a failed report carries a
 * serial number only if its MESSAGE of LENGTH bytes is the close's. */
static inline int rbv_serial_may_precede(const char *message, size_t length)
{
    static const char close_failure[] = RBV_LABEL_CLOSE ": ";
    return length >= sizeof(close_failure) - 1 && memcmp(message, close_failure, sizeof(close_failure) - 1) == 0;
}

#endif
