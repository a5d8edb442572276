// SPDX-License-Identifier: MIT
// Reports the version items and the serial number of the first local board.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qen_mil.h"
#include "report_contract.h"

namespace {

constexpr VersionItemId VERSION_ITEMS[] = {RBV_REPORT_ITEMS};

// The longest report: every item with both texts filling their fields, then the
// serial-number line. Holding it all lets the report leave in a single write and
// keeps the stdio buffer off the heap.
// A line's own bytes are its format's, less the conversions it holds.
constexpr size_t CONVERSION_BYTES = sizeof("%.*s") - 1;
constexpr size_t LONGEST_VERSION_LINE = sizeof(RBV_VERSION_LINE_FORMAT) - 1 - 2 * CONVERSION_BYTES +
                                        sizeof(VersionRecord::description) + sizeof(VersionRecord::version_text);
constexpr size_t LONGEST_SERIAL_LINE =
    sizeof(RBV_SERIAL_LINE_FORMAT) - 1 - (sizeof("%u") - 1) + (sizeof("4294967295") - 1);
constexpr size_t LONGEST_REPORT =
    sizeof(VERSION_ITEMS) / sizeof(VERSION_ITEMS[0]) * LONGEST_VERSION_LINE + LONGEST_SERIAL_LINE;
char report_buffer[LONGEST_REPORT + 1];

int print_mil_version(BoardHandle handle, VersionItemId item)
{
    VersionRecord record = {};
    const Status status = ApiReadVersion(handle, item, &record);
    if (status == QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) {
        return 0;
    }
    if (status != 0) {
        return -1;
    }
    // Bounded by the fields, so a text that lacks its terminator cannot run past the record.
    std::printf(RBV_VERSION_LINE_FORMAT, QEN_MIL_DESCRIPTION_SIZE, record.description, QEN_MIL_VERSION_TEXT_SIZE,
                record.version_text);
    return 0;
}

// The message carries no line break: it is the library's description as it
// comes, and scripts compare it whole.
int report_failure(const char *label, Status status)
{
    // Lines already in the buffer go out first, so a terminal shows them before the message.
    std::fflush(stdout);
    // The description call takes the low 16 bits, read as a signed number.
    const auto code = static_cast<int16_t>(static_cast<uint16_t>(status));
    const char *description = ApiGetErrorDescription(code);
    if (description != nullptr) {
        std::fprintf(stderr, RBV_FAILURE_FORMAT, label, description);
    } else {
        std::fprintf(stderr, RBV_UNKNOWN_STATUS_FORMAT, label, code);
    }
    return RBV_EXIT_FAILED;
}

} // namespace

int main()
{
    std::setvbuf(stdout, report_buffer, _IOFBF, sizeof(report_buffer));

    OpenRequest request = {};
    BoardHandle handle = 0;
    Status status = 0;

    // Only "none" stops the run: a negative count is the library's business, and
    // the open that follows says whether there is a board.
    if (ApiInit() == 0) {
        std::fputs(RBV_NO_BOARDS, stderr);
        return RBV_EXIT_FAILED;
    }

    request.board = 0;
    request.channel = 1;
    std::memcpy(request.host, "local", sizeof("local"));
    status = ApiOpenEx(&request, &handle);
    if (status != 0) {
        return report_failure(RBV_LABEL_OPEN, status);
    }

    // From here on a failure returns with the board left open: the process ends
    // at once, and the library releases the board with it.
    for (const VersionItemId item : VERSION_ITEMS) {
        if (print_mil_version(handle, item) != 0) {
            // print_mil_version hands back -1, not the library's status, so the
            // message always carries the description of code -1.
            return report_failure(RBV_LABEL_VERSION_READ, -1);
        }
    }

    uint32_t serial_number;
    uint32_t unused_word;
    status = ApiCmdSysGetBoardInfo(handle, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 1, &serial_number, &unused_word);
    if (status != 0) {
        return report_failure(RBV_LABEL_BOARD_INFO, status);
    }
    std::printf(RBV_SERIAL_LINE_FORMAT, serial_number);

    status = ApiClose(handle);
    if (status != 0) {
        return report_failure(RBV_LABEL_CLOSE, status);
    }

    // A report that did not reach its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, RBV_FAILURE_FORMAT, RBV_LABEL_REPORT_WRITE, std::strerror(errno));
        return RBV_EXIT_FAILED;
    }
    return RBV_EXIT_REPORTED;
}
