// SPDX-License-Identifier: MIT
// The board library's operations, answered from the simulated board.
#include <cstdio>
#include <cstring>

#include "sim.h"

// C linkage keeps the names unmangled, as qen_mil.h declares them, and default visibility exports
// them even from a build that hides its symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// State shared by all the calls below. ApiInit must come before ApiOpenEx, and the reads and
// ApiClose need the open board.
SimBoard board;
bool board_loaded = false;
bool initialised = false;
bool board_open = false;

SimBoard &simulated_board()
{
    // Loaded on the first call that needs it; a board set earlier by sim_use_board has already
    // raised the flag and is not overwritten.
    if (!board_loaded) {
        sim_load_board(&board);
        board_loaded = true;
    }
    return board;
}

} // namespace

// Replaces the board by a copy and returns to the state before ApiInit, so a handle opened on the
// former board is refused until the caller initialises and opens again.
void sim_use_board(const SimBoard *next)
{
    board = *next;
    board_loaded = true;
    initialised = false;
    board_open = false;
}

namespace {

// There is a single handle value, so board_open is what makes it stale after a close.
bool handle_is_open(BoardHandle handle) { return board_open && handle == QEN_MIL_SIM_HANDLE; }

// text.length must not exceed field_size, as the copy itself has no bound. A text that fills the
// field, such as 256 bytes in version_text, gets no terminator, nor does one marked unterminated;
// what follows the latter is the caller's earlier fill.
void copy_text(char *field, size_t field_size, const SimText &text)
{
    std::memcpy(field, text.bytes, text.length);
    if (!text.unterminated && text.length < field_size) {
        field[text.length] = '\0';
    }
}

// The order of the checks decides which status a call with several faults gets. The handle is
// written only on success.
Status open_board(const SimBoard &sim, const OpenRequest *request, BoardHandle *handle)
{
    if (request == nullptr || handle == nullptr) {
        return QEN_MIL_SIM_NULL_POINTER;
    }
    if (!initialised) {
        return QEN_MIL_SIM_NOT_INITIALISED;
    }
    // A status set for the simulated board wins over anything wrong in the request's fields.
    if (sim.open_status != 0) {
        return sim.open_status;
    }
    if (request->board != 0) {
        return QEN_MIL_SIM_NO_SUCH_BOARD;
    }
    if (request->channel != 1) {
        return QEN_MIL_SIM_NO_SUCH_CHANNEL;
    }
    // The search comes first because strcmp needs a terminator inside the 28 bytes of host;
    // without one it would read past the field.
    if (std::memchr(request->host, '\0', sizeof(request->host)) == nullptr ||
        std::strcmp(request->host, "local") != 0) {
        return QEN_MIL_SIM_UNKNOWN_HOST;
    }
    if (board_open) {
        return QEN_MIL_SIM_ALREADY_OPEN;
    }
    board_open = true;
    *handle = QEN_MIL_SIM_HANDLE;
    return 0;
}

// The record is written only once every check has passed, so a failed read leaves the caller's
// bytes as they were.
Status read_version(const SimBoard &sim, BoardHandle handle, VersionItemId id, VersionRecord *record)
{
    if (!handle_is_open(handle)) {
        return QEN_MIL_SIM_INVALID_HANDLE;
    }
    if (record == nullptr) {
        return QEN_MIL_SIM_NULL_POINTER;
    }
    const SimItem *item = sim_find_item(&sim, id);
    // An item the board lacks gets the status that qen_mil.h defines as no failure; an item that
    // is present can still carry a failing status of its own.
    if (item == nullptr) {
        return QEN_MIL_STATUS_ITEM_NOT_AVAILABLE;
    }
    if (item->status != 0) {
        return item->status;
    }
    // Bytes the caller does not own are left as a real board leaves them: not zero.
    std::memset(record, 0xA5, sizeof(*record));
    record->reserved = static_cast<uint32_t>(id);
    copy_text(record->description, sizeof(record->description), item->name);
    copy_text(record->version_text, sizeof(record->version_text), item->version);
    return 0;
}

Status read_board_info(const SimBoard &sim, BoardHandle handle, uint32_t item, uint32_t count, uint32_t *first,
                       uint32_t *second)
{
    if (!handle_is_open(handle)) {
        return QEN_MIL_SIM_INVALID_HANDLE;
    }
    if (first == nullptr || second == nullptr) {
        return QEN_MIL_SIM_NULL_POINTER;
    }
    // Checked before the item and count, so a board set to fail here does so for unsupported
    // requests too. Neither output is written on a failure.
    if (sim.info_status != 0) {
        return sim.info_status;
    }
    if (item != QEN_MIL_BOARD_INFO_SERIAL_NUMBER || count != 1) {
        return QEN_MIL_SIM_INFO_NOT_SUPPORTED;
    }
    *first = sim.serial_number;
    *second = 0;
    return 0;
}

Status close_board(const SimBoard &sim, BoardHandle handle)
{
    if (!handle_is_open(handle)) {
        return QEN_MIL_SIM_INVALID_HANDLE;
    }
    // A close that is set to fail leaves the board open: the handle still works, and another open
    // is answered with QEN_MIL_SIM_ALREADY_OPEN.
    if (sim.close_status != 0) {
        return sim.close_status;
    }
    board_open = false;
    return 0;
}

// The texts are literals that live as long as the library, so the caller must not free or change
// them. The default case means the result is never null.
const char *describe(Status code)
{
    switch (code) {
    case 0:
        return "no error";
    case QEN_MIL_SIM_FAILED:
        return "operation failed";
    case QEN_MIL_SIM_INVALID_HANDLE:
        return "invalid board handle";
    case QEN_MIL_SIM_NO_SUCH_BOARD:
        return "no such board";
    case QEN_MIL_SIM_NO_SUCH_CHANNEL:
        return "no such channel on this board";
    case QEN_MIL_SIM_UNKNOWN_HOST:
        return "unknown host";
    case QEN_MIL_SIM_NOT_INITIALISED:
        return "board library not initialised";
    case QEN_MIL_SIM_INFO_NOT_SUPPORTED:
        return "board-information request not supported";
    case QEN_MIL_SIM_ALREADY_OPEN:
        return "board already open";
    case QEN_MIL_SIM_NULL_POINTER:
        return "null pointer argument";
    case QEN_MIL_STATUS_ITEM_NOT_AVAILABLE:
        return "version item not available on this board";
    default:
        return "unspecified board library error";
    }
}

} // namespace

SIM_EXPORT int ApiInit(void)
{
    const SimBoard &sim = simulated_board();
    // Set whatever the board count is, so after a count of 0 an open is still judged by its own
    // checks.
    initialised = true;
    sim_trace("ApiInit() = %d", sim.board_count);
    return sim.board_count;
}

SIM_EXPORT Status ApiOpenEx(OpenRequest *request, BoardHandle *handle)
{
    const SimBoard &sim = simulated_board();
    // Two hex digits for each of the 36 bytes and one terminator, 73 in all. The word stays in
    // place when the request is null.
    char bytes[2 * sizeof(OpenRequest) + 1] = "null";
    if (request != nullptr) {
        const auto *raw = reinterpret_cast<const unsigned char *>(request);
        for (size_t i = 0; i < sizeof(OpenRequest); ++i) {
            // Size 3 leaves room for two digits and a terminator, which the next byte's digits
            // overwrite. On a little-endian machine, board 0 and channel 1 start the dump with
            // 0000000001000000.
            std::snprintf(bytes + 2 * i, 3, "%02x", raw[i]);
        }
    }
    const Status status = open_board(sim, request, handle);
    // Status 0 proves that handle is not null, since open_board refuses a null one; only then may
    // it be read for the trace.
    if (status == 0) {
        sim_trace("ApiOpenEx(request=%s) = 0, handle=0x%08x", bytes, static_cast<unsigned>(*handle));
    } else {
        sim_trace("ApiOpenEx(request=%s) = %d", bytes, status);
    }
    return status;
}

SIM_EXPORT Status ApiReadVersion(BoardHandle handle, VersionItemId item, VersionRecord *record)
{
    const Status status = read_version(simulated_board(), handle, item, record);
    sim_trace("ApiReadVersion(handle=0x%08x, item=%d) = %d", static_cast<unsigned>(handle), item, status);
    return status;
}

SIM_EXPORT Status ApiCmdSysGetBoardInfo(BoardHandle handle, uint32_t item, uint32_t count, uint32_t *first,
                                        uint32_t *second)
{
    const Status status = read_board_info(simulated_board(), handle, item, count, first, second);
    sim_trace("ApiCmdSysGetBoardInfo(handle=0x%08x, item=%u, count=%u) = %d", static_cast<unsigned>(handle),
              static_cast<unsigned>(item), static_cast<unsigned>(count), status);
    return status;
}

SIM_EXPORT Status ApiClose(BoardHandle handle)
{
    const Status status = close_board(simulated_board(), handle);
    sim_trace("ApiClose(handle=0x%08x) = %d", static_cast<unsigned>(handle), status);
    return status;
}

// The code is 16 bits wide and is widened with its sign to a Status before the lookup. 0x100F, or
// 4111, fits and finds its text; a status outside that range cannot arrive here unchanged.
SIM_EXPORT const char *ApiGetErrorDescription(int16_t code)
{
    const SimBoard &sim = simulated_board();
    const char *description = sim.null_descriptions ? nullptr : describe(code);
    // Traced apart because a null pointer must not be passed for %s.
    if (description == nullptr) {
        sim_trace("ApiGetErrorDescription(code=%d) = null", code);
    } else {
        sim_trace("ApiGetErrorDescription(code=%d) = \"%s\"", code, description);
    }
    return description;
}
