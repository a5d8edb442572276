/* SPDX-License-Identifier: MIT */
/* Declarations of the board library calls this project uses (libqen_mil.so.24).
 * Written from the calls' documented behaviour; shared by the tool and the
 * simulated library so both sides agree on every width and layout. */
#ifndef QEN_MIL_H
#define QEN_MIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QEN_MIL_STATIC_ASSERT static_assert
#else
#define QEN_MIL_STATIC_ASSERT _Static_assert
#endif

typedef uint32_t BoardHandle;
typedef int32_t Status;
typedef int32_t VersionItemId;

/* ApiReadVersion's answer for an item this board does not carry: no line, no failure. */
#define QEN_MIL_STATUS_ITEM_NOT_AVAILABLE ((Status)0x100F)
/* The board-information item that holds the serial number, read with count 1. */
#define QEN_MIL_BOARD_INFO_SERIAL_NUMBER 5u
/* The two texts of a version record, each with room for its terminator. */
#define QEN_MIL_DESCRIPTION_SIZE 272
#define QEN_MIL_VERSION_TEXT_SIZE 256

/* Which board to open; all bytes are zero before the fields are set. */
typedef struct OpenRequest {
    uint32_t board;
    uint32_t channel;
    char host[28];
} OpenRequest;

/* Filled by ApiReadVersion; only the two texts are the caller's to read. */
typedef struct VersionRecord {
    uint32_t reserved;
    char description[QEN_MIL_DESCRIPTION_SIZE];
    char version_text[QEN_MIL_VERSION_TEXT_SIZE];
} VersionRecord;

int ApiInit(void);
Status ApiOpenEx(OpenRequest *request, BoardHandle *handle);
Status ApiReadVersion(BoardHandle handle, VersionItemId item, VersionRecord *record);
Status ApiCmdSysGetBoardInfo(BoardHandle handle, uint32_t item, uint32_t count, uint32_t *first, uint32_t *second);
Status ApiClose(BoardHandle handle);
const char *ApiGetErrorDescription(int16_t code);

/* The library reads these records byte for byte: a layout change is an ABI break. */
QEN_MIL_STATIC_ASSERT(sizeof(OpenRequest) == 36, "OpenRequest is 36 bytes");
QEN_MIL_STATIC_ASSERT(offsetof(OpenRequest, board) == 0, "board at byte 0");
QEN_MIL_STATIC_ASSERT(offsetof(OpenRequest, channel) == 4, "channel at byte 4");
QEN_MIL_STATIC_ASSERT(offsetof(OpenRequest, host) == 8, "host at byte 8");
QEN_MIL_STATIC_ASSERT(sizeof(((OpenRequest *)0)->host) == 28, "host holds 28 characters");
QEN_MIL_STATIC_ASSERT(sizeof(VersionRecord) == 532, "VersionRecord is 532 bytes");
QEN_MIL_STATIC_ASSERT(offsetof(VersionRecord, description) == 4, "description at byte 4");
QEN_MIL_STATIC_ASSERT(offsetof(VersionRecord, version_text) == 276, "version_text at byte 276");

#ifdef __cplusplus
}
#endif

#endif
