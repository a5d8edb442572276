// SPDX-License-Identifier: MIT
// The tool itself, its own code unchanged, against boards whose texts and
// statuses come from the fuzzer through the simulator's scenario reader: it
// writes exactly the report the board holds, or the part of it before the
// step that failed, and ends with 0 or -1 to match.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "report_contract.h"
#include "sim.h"

int rbv_tool_main();

namespace {

// Standard output goes to memory; the tool's messages to nowhere.
int capture = -1;

void start_capture()
{
    if (capture >= 0) {
        return;
    }
    capture = memfd_create("tool-output", MFD_CLOEXEC);
    FUZZ_CHECK(capture >= 0);
    FUZZ_CHECK(dup2(capture, 1) == 1);
}

std::string captured()
{
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    FUZZ_CHECK(lseek(capture, 0, SEEK_SET) == 0);
    while ((count = read(capture, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(count));
    }
    FUZZ_CHECK(ftruncate(capture, 0) == 0 && lseek(capture, 0, SEEK_SET) == 0);
    return text;
}

// The report the board should give, worked out from the board itself: one
// line for each item it carries, in the tool's fixed order, each text exactly
// the bytes the board holds (bounded by its field), then the serial number;
// and the part of it written when the first failing item stops the run.
struct Expected {
    std::string report;
    size_t written_before_failure; // report.size() when nothing fails
};

constexpr VersionItemId REPORTED_ITEMS[] = {2, 4, 5, 14, 6, 13};
constexpr Status NOT_ON_THIS_BOARD = 0x100F;

Expected expected_report(const SimBoard &board)
{
    Expected expected{"", std::string::npos};
    if (board.board_count == 0 || board.open_status != 0) {
        expected.written_before_failure = 0;
        return expected;
    }
    for (const VersionItemId id : REPORTED_ITEMS) {
        const SimItem *found = sim_find_item(&board, id);
        const Status status = found != nullptr ? found->status : NOT_ON_THIS_BOARD;
        if (status == NOT_ON_THIS_BOARD) {
            continue;
        }
        if (status != 0) {
            expected.written_before_failure = expected.report.size();
            return expected;
        }
        expected.report += std::string(found->name.bytes, found->name.length) + "," +
                           std::string(found->version.bytes, found->version.length) + "\n";
    }
    if (board.info_status != 0) {
        expected.written_before_failure = expected.report.size();
        return expected;
    }
    expected.report += RBV_SERIAL_NAME "," + std::to_string(board.serial_number) + "\n";
    expected.written_before_failure = board.close_status != 0 ? expected.report.size() : std::string::npos;
    return expected;
}

} // namespace

std::string fuzz_outcome(const uint8_t *data, size_t size)
{
    SimBoard board;
    sim_default_board(&board);
    ScenarioError error = {};
    if (!sim_parse_scenario("fuzz", reinterpret_cast<const char *>(data), size, &board, &error)) {
        return "no board: " + fuzz_shown(error.message, std::strlen(error.message)) + "\n";
    }
    start_capture();
    sim_use_board(&board);
    const int result = rbv_tool_main();
    const std::string out = captured();
    const Expected expected = expected_report(board);
    if (expected.written_before_failure == std::string::npos) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(out == expected.report);
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(out == expected.report.substr(0, expected.written_before_failure));
    }
    return "exit " + std::to_string(result) + "\n" + fuzz_shown(out.data(), out.size()) + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_outcome(data, size);
    return 0;
}
