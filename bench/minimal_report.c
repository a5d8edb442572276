/* SPDX-License-Identifier: MIT */
/* The floor the tool is measured against: the same board-library calls and the
 * same report, written the shortest way in C. */
#include <stdio.h>
#include <string.h>

#include "qen_mil.h"
#include "report_contract.h"

/* Prints a board's version items and serial number as "name,value" lines on standard output. main
   starts the library, opens channel 1 on the local host, reads the items in table order, then the
   serial number, and closes the handle. A failure goes to standard error through fail as a label
   and the library's description, and main returns -1, which a shell sees as 255. */
static void fail(const char *label, Status status)
{
    fprintf(stderr, "%s: %s", label, ApiGetErrorDescription((int16_t)status));
}

int main(void)
{
    static const VersionItemId items[] = {2, 4, 5, 14, 6, 13};
    OpenRequest request;
    BoardHandle handle = 0;
    VersionRecord record;
    uint32_t serial_number, unused_word;
    Status status;
    size_t i;

    if (ApiInit() == 0) {
        fputs(RBV_NO_BOARDS, stderr);
        return -1;
    }
    memset(&request, 0, sizeof(request));
    request.channel = 1;
    /* The size of the literal counts its terminating zero, so six bytes are copied. */
    memcpy(request.host, "local", sizeof("local"));
    status = ApiOpenEx(&request, &handle);
    if (status != 0) {
        fail(RBV_LABEL_OPEN, status);
        return -1;
    }
    for (i = 0; i < sizeof(items) / sizeof(items[0]); ++i) {
        status = ApiReadVersion(handle, items[i], &record);
        /* An item the board does not have is left out of the report; other errors end the run. */
        if (status == QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) {
            continue;
        }
        if (status != 0) {
            fail(RBV_LABEL_VERSION_READ, -1);
            return -1;
        }
        printf("%s,%s\n", record.description, record.version_text);
    }
    status = ApiCmdSysGetBoardInfo(handle, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 1, &serial_number, &unused_word);
    if (status != 0) {
        fail(RBV_LABEL_BOARD_INFO, status);
        return -1;
    }
    printf(RBV_SERIAL_NAME ",%u\n", serial_number);
    status = ApiClose(handle);
    if (status != 0) {
        fail(RBV_LABEL_CLOSE, status);
        return -1;
    }
    return 0;
}
