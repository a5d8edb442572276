/* SPDX-License-Identifier: MIT */
/* The floor the tool is measured against: the same board-library calls and the
 * same report, written the shortest way in C, with the report's order, lines
 * and messages taken from the contract the tool writes by. */
#include <stdio.h>
#include <string.h>

#include "qen_mil.h"
#include "report_contract.h"

static void fail(const char *label, Status status)
{
    fprintf(stderr, RBV_FAILURE_FORMAT, label, ApiGetErrorDescription((int16_t)status));
}

int main(void)
{
    static const VersionItemId items[] = {RBV_REPORT_ITEMS};
    OpenRequest request;
    BoardHandle handle = 0;
    VersionRecord record;
    uint32_t serial_number, unused_word;
    Status status;
    size_t i;

    if (ApiInit() == 0) {
        fputs(RBV_NO_BOARDS, stderr);
        return RBV_EXIT_FAILED;
    }
    memset(&request, 0, sizeof(request));
    request.channel = 1;
    memcpy(request.host, "local", sizeof("local"));
    status = ApiOpenEx(&request, &handle);
    if (status != 0) {
        fail(RBV_LABEL_OPEN, status);
        return RBV_EXIT_FAILED;
    }
    for (i = 0; i < sizeof(items) / sizeof(items[0]); ++i) {
        status = ApiReadVersion(handle, items[i], &record);
        if (status == QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) {
            continue;
        }
        if (status != 0) {
            fail(RBV_LABEL_VERSION_READ, -1);
            return RBV_EXIT_FAILED;
        }
        printf(RBV_VERSION_LINE_FORMAT, QEN_MIL_DESCRIPTION_SIZE, record.description, QEN_MIL_VERSION_TEXT_SIZE,
               record.version_text);
    }
    status = ApiCmdSysGetBoardInfo(handle, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 1, &serial_number, &unused_word);
    if (status != 0) {
        fail(RBV_LABEL_BOARD_INFO, status);
        return RBV_EXIT_FAILED;
    }
    printf(RBV_SERIAL_LINE_FORMAT, serial_number);
    status = ApiClose(handle);
    if (status != 0) {
        fail(RBV_LABEL_CLOSE, status);
        return RBV_EXIT_FAILED;
    }
    return RBV_EXIT_REPORTED;
}
