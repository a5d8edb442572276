// SPDX-License-Identifier: MIT
// The built tool, run against the simulated board library: exact standard output,
// standard error, exit status and the board-library calls it made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "default_board.h"
#include "test_support.h"
#include "qen_mil.h"
#include "sim_codes.h"

namespace {

class ReportRun : public ScratchFolder {
protected:
    // Runs the tool; a null scenario leaves the simulator on its default board.
    ChildRun run_tool(const char *scenario, const std::vector<std::string> &args = {}, Stdout mode = Stdout::File)
    {
        // The board holds a pointer to this string, so it has to live until the run below returns.
        // It stays unused when the scenario is null.
        const std::string text = scenario != nullptr ? scenario : "";
        SimulatorBoard board;
        board.scenario = scenario != nullptr && !empty_sim_variables_ ? &text : nullptr;
        board.trace = !empty_sim_variables_;
        // In this mode the scenario argument is ignored and no trace is asked for, so the two
        // empty assignments are all that the tool is given for these variables.
        if (empty_sim_variables_) {
            board.extra_env = {"QEN_MIL_SIM_TRACE=", "QEN_MIL_SIM_SCENARIO="};
        }
        return run_with_simulator(test_setting("tool"), args, dir_, board, mode);
    }

    // Has to be set before run_tool is called, which reads it for both the scenario and the trace.
    bool empty_sim_variables_ = false;
};

// The call trace the simulator writes, line by line.
std::string hex_handle()
{
    // Room for "0x", eight hex digits and the NUL, 11 bytes in all.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(QEN_MIL_SIM_HANDLE));
    return text;
}
// This and the constants below are built before main, in the order they stand in the file. Each
// must stay below the ones it uses, or it would be put together from strings not yet constructed.
const std::string HANDLE = hex_handle();
// board 0, channel 1, host "local" with its NUL, the other 22 bytes zero.
const std::string OPEN_REQUEST = "00000000"
                                 "01000000"
                                 "6c6f63616c00" +
                                 std::string(44, '0');

// Signed, because a scenario may report a negative count: only 0 ends the run with "found no
// boards", while -3 goes on to the open.
std::string init(int boards) { return "ApiInit() = " + std::to_string(boards) + "\n"; }
// A handle is traced for a successful open alone; open_failed has none.
std::string open_ok() { return "ApiOpenEx(request=" + OPEN_REQUEST + ") = 0, handle=" + HANDLE + "\n"; }
std::string open_failed(int status)
{
    return "ApiOpenEx(request=" + OPEN_REQUEST + ") = " + std::to_string(status) + "\n";
}
// Statuses are traced as signed decimal numbers, so a scenario's 0x2001 is expected here as 8193.
std::string read_version(int item, int status = 0)
{
    return "ApiReadVersion(handle=" + HANDLE + ", item=" + std::to_string(item) + ") = " + std::to_string(status) +
           "\n";
}
std::string board_info(int status = 0)
{
    // Item and count are fixed because the tool makes just this one board-information request, the
    // one for the serial number.
    return "ApiCmdSysGetBoardInfo(handle=" + HANDLE + ", item=5, count=1) = " + std::to_string(status) + "\n";
}
std::string close_call(int status = 0) { return "ApiClose(handle=" + HANDLE + ") = " + std::to_string(status) + "\n"; }
// The code is the one the tool passes on, which can differ from the status it got. After a failed
// open, board-information request or close it is the low 16 bits read as signed: 0x7FFF1004
// becomes 4100 and 0x0001FFFF becomes -1. After a failed version read it is -1 whatever the status
// was.
std::string describe(int code, const char *text)
{
    // A null answer is traced as a bare word, so it cannot be confused with a quoted text that
    // happens to read "null".
    return "ApiGetErrorDescription(code=" + std::to_string(code) +
           ") = " + (text != nullptr ? "\"" + std::string(text) + "\"" : "null") + "\n";
}

// The default board and a failure road, as tests/data holds them for every test.
const std::string DEFAULT_REPORT = default_board().report;
// The version lines and the serial line are kept apart because a failed board-information request
// leaves the first without the second.
const std::string DEFAULT_LINES = default_board().lines;
const std::string DEFAULT_SERIAL = default_board().serial_line;
const std::string DEFAULT_TRACE = default_board().trace;

// The default board's version reads up to ITEM, which answers STATUS; all of them
// without an ITEM.
std::string default_reads(VersionItemId until = 0, Status status = 0)
{
    // With item 5 and status 0x2001 the result is the recorded reads of items 2 and 4, then item 5
    // with 8193, and nothing after it, since the tool stops at the first failure. An item that is
    // not in the list gives all reads, which is how the default of 0 works.
    std::string reads;
    for (const DefaultRead &read : default_board().reads) {
        if (read.item == until) {
            return reads + read_version(until, status);
        }
        reads += read_version(read.item, read.status);
    }
    return reads;
}
const std::string ALL_READS = default_reads();

// One run of the tool: what it is given, then everything that can be seen of it from outside. A
// case that leaves the board's calls as they are can reuse DEFAULT_TRACE; one that changes a
// status has to spell out its own trace.
struct Case {
    const char *name;
    const char *scenario; // null: the default board
    std::vector<std::string> args;
    // Where standard output goes. With a full device or a closed descriptor nothing can be read
    // back, so the expected output is empty and the error message and trace carry the check.
    Stdout mode;
    std::string out;
    // Holds one message at most. When a board call fails and the output cannot be written either,
    // the message about the board call is the one expected.
    std::string err;
    // The cases use two values: 0 when the whole report was written and 255 for any failure,
    // including one noticed only when the output is flushed.
    int exit_status;
    // The order of calls counts as well as their results. After a failed call the trace ends with
    // the request for its description, with no ApiClose following; when ApiInit finds no boards
    // there is no description call either.
    std::string trace;
};

// One less than the field, so the text still has its NUL. The case with the filled fields goes one
// character further and leaves none.
const std::string LONGEST_NAME(QEN_MIL_DESCRIPTION_SIZE - 1, 'N');
const std::string LONGEST_VERSION(QEN_MIL_VERSION_TEXT_SIZE - 1, 'V');
// A named constant because its case keeps only the c_str() pointer; the string has to outlive the
// table, which a temporary would not.
const std::string LONGEST_SCENARIO = "item.2.name " + LONGEST_NAME + "\nitem.2.version " + LONGEST_VERSION + "\n";

// Item order is 2, 4, 5, 14, 6, 13, not numeric, and both trace and output depend on it. A version
// read is skipped only when the full status equals 0x100F: its neighbours 0x100E and 0x1010 fail,
// and so does 0x0001100F, whose low 16 bits match. If every item is skipped the run still succeeds
// and prints the serial line. Names and versions are written as they are, so commas inside them
// are not quoted. With a full or closed output all board calls are still made, and the write
// failure is reported after them.
const Case CASES[] = {
    {"DefaultBoard", nullptr, {}, Stdout::File, DEFAULT_LINES + DEFAULT_SERIAL, "", 0, DEFAULT_TRACE},
    {"ArgumentsIgnored",
     nullptr,
     {"--help", "-v", "board=3", ""},
     Stdout::File,
     DEFAULT_LINES + DEFAULT_SERIAL,
     "",
     0,
     DEFAULT_TRACE},
    {"NoBoards", "boards 0\n", {}, Stdout::File, "", "ApiInit found no boards", 255, init(0)},
    {"NegativeBoardCountGoesOn",
     "boards -3\n",
     {},
     Stdout::File,
     DEFAULT_LINES + DEFAULT_SERIAL,
     "",
     0,
     init(-3) + open_ok() + ALL_READS + board_info() + close_call()},
    {"OpenFails",
     "open.status 0x1002\n",
     {},
     Stdout::File,
     "",
     "ApiOpenEx: no such board",
     255,
     init(1) + open_failed(0x1002) + describe(0x1002, "no such board")},
    {"OpenStatusAbove16BitsIsDropped",
     "open.status 0x7FFF1004\n",
     {},
     Stdout::File,
     "",
     "ApiOpenEx: unknown host",
     255,
     init(1) + open_failed(0x7FFF1004) + describe(0x1004, "unknown host")},
    {"OpenStatusLow16BitsNegative",
     "open.status 0x0001FFFF\n",
     {},
     Stdout::File,
     "",
     "ApiOpenEx: operation failed",
     255,
     init(1) + open_failed(0x1FFFF) + describe(-1, "operation failed")},
    {"OpenStatusLowestSigned16",
     "open.status 0x8000\n",
     {},
     Stdout::File,
     "",
     "ApiOpenEx: unspecified board library error",
     255,
     init(1) + open_failed(0x8000) + describe(-32768, "unspecified board library error")},
    {"ThirdItemFails",
     "item.5.status 0x2001\n",
     {},
     Stdout::File,
     fixture("item-fails.report"),
     fixture("item-fails.err"),
     255,
     init(1) + open_ok() + default_reads(5, 0x2001) + describe(-1, "operation failed")},
    {"SkipCodeMinusOneFails",
     "item.2.status 0x100E\n",
     {},
     Stdout::File,
     "",
     "Version read failed: operation failed",
     255,
     init(1) + open_ok() + read_version(2, 0x100E) + describe(-1, "operation failed")},
    {"SkipCodePlusOneFails",
     "item.2.status 0x1010\n",
     {},
     Stdout::File,
     "",
     "Version read failed: operation failed",
     255,
     init(1) + open_ok() + read_version(2, 0x1010) + describe(-1, "operation failed")},
    {"SkipCodeInWiderStatusFails",
     "item.2.status 0x0001100F\n",
     {},
     Stdout::File,
     "",
     "Version read failed: operation failed",
     255,
     init(1) + open_ok() + read_version(2, 0x1100F) + describe(-1, "operation failed")},
    {"LastItemFails",
     "item.13.status -7\n",
     {},
     Stdout::File,
     default_lines_before(13),
     "Version read failed: operation failed",
     255,
     init(1) + open_ok() + default_reads(13, -7) + describe(-1, "operation failed")},
    {"EveryItemSkipped",
     "item.2.status 0x100F\nitem.4.status 0x100F\nitem.5.status 0x100F\nitem.14.status 0x100F\n"
     "item.6.status 0x100F\nitem.13.status 0x100F\n",
     {},
     Stdout::File,
     DEFAULT_SERIAL,
     "",
     0,
     init(1) + open_ok() + read_version(2, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) +
         read_version(4, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) + read_version(5, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) +
         read_version(14, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) + read_version(6, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) +
         read_version(13, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE) + board_info() + close_call()},
    {"ItemOrderWithEveryItemPresent",
     "item.2.status 0\nitem.4.status 0\nitem.5.status 0\nitem.14.status 0\nitem.6.status 0\nitem.13.status 0\n"
     "item.2.name a\nitem.4.name b\nitem.5.name c\nitem.14.name d\nitem.6.name e\nitem.13.name f\n"
     "item.2.version 1\nitem.4.version 2\nitem.5.version 3\nitem.14.version 4\nitem.6.version 5\n"
     "item.13.version 6\n",
     {},
     Stdout::File,
     "a,1\nb,2\nc,3\nd,4\ne,5\nf,6\n" + DEFAULT_SERIAL,
     "",
     0,
     init(1) + open_ok() + read_version(2) + read_version(4) + read_version(5) + read_version(14) + read_version(6) +
         read_version(13) + board_info() + close_call()},
    {"BoardInfoFails",
     "info.status 0x1006\n",
     {},
     Stdout::File,
     DEFAULT_LINES,
     "ApiCmdSysGetBoardInfo: board-information request not supported",
     255,
     init(1) + open_ok() + ALL_READS + board_info(0x1006) +
         describe(0x1006, "board-information request not supported")},
    {"CloseFails",
     "close.status 0x1001\n",
     {},
     Stdout::File,
     DEFAULT_LINES + DEFAULT_SERIAL,
     "ApiClose: invalid board handle",
     255,
     init(1) + open_ok() + ALL_READS + board_info() + close_call(0x1001) + describe(0x1001, "invalid board handle")},
    {"LargestSerialNumber",
     "serial 4294967295\n",
     {},
     Stdout::File,
     DEFAULT_LINES + "Serial Number,4294967295\n",
     "",
     0,
     DEFAULT_TRACE},
    {"SerialNumberZero", "serial 0\n", {}, Stdout::File, DEFAULT_LINES + "Serial Number,0\n", "", 0, DEFAULT_TRACE},
    {"EmptyTextsAndCommas",
     "item.2.name \nitem.2.version 1\nitem.4.name Firmware\nitem.4.version \nitem.5.name Host,FPGA\n"
     "item.5.version 3,11, rev b\n",
     {},
     Stdout::File,
     default_lines_with({{2, ",1\n"}, {4, "Firmware,\n"}, {5, "Host,FPGA,3,11, rev b\n"}}) + DEFAULT_SERIAL,
     "",
     0,
     DEFAULT_TRACE},
    // CRLF files read as LF files, for every key alike.
    {"LongestTextsThatFit",
     LONGEST_SCENARIO.c_str(),
     {},
     Stdout::File,
     default_lines_with({{2, LONGEST_NAME + "," + LONGEST_VERSION + "\n"}}) + DEFAULT_SERIAL,
     "",
     0,
     DEFAULT_TRACE},
    // A record whose texts fill their fields without a terminator prints the whole
    // fields and nothing beyond them.
    {"UnterminatedTexts",
     "item.2.name.fill X\nitem.2.version.fill Y\n",
     {},
     Stdout::File,
     default_lines_with(
         {{2, std::string(QEN_MIL_DESCRIPTION_SIZE, 'X') + "," + std::string(QEN_MIL_VERSION_TEXT_SIZE, 'Y') + "\n"}}) +
         DEFAULT_SERIAL,
     "",
     0,
     DEFAULT_TRACE},
    {"NullDescription",
     "open.status 5\ndescription.null 1\n",
     {},
     Stdout::File,
     "",
     "ApiOpenEx: unknown status code 5",
     255,
     init(1) + open_failed(5) + describe(5, nullptr)},
    {"NullDescriptionNegativeCode",
     "item.2.status 9\ndescription.null 1\n",
     {},
     Stdout::File,
     "",
     "Version read failed: unknown status code -1",
     255,
     init(1) + open_ok() + read_version(2, 9) + describe(-1, nullptr)},
    {"NullDescriptionWideStatus",
     "close.status 0xFFFFFFFB\ndescription.null 1\n",
     {},
     Stdout::File,
     DEFAULT_LINES + DEFAULT_SERIAL,
     "ApiClose: unknown status code -5",
     255,
     init(1) + open_ok() + ALL_READS + board_info() + close_call(-5) + describe(-5, nullptr)},
    {"StdoutFull",
     nullptr,
     {},
     Stdout::DevFull,
     "",
     "Report write failed: No space left on device",
     255,
     DEFAULT_TRACE},
    {"StdoutClosed", nullptr, {}, Stdout::Closed, "", "Report write failed: Bad file descriptor", 255, DEFAULT_TRACE},
    // On a failure road the board library's message stays the only one.
    // Both streams in one file: the lines already read, then the message.
    {"SharedStreamShowsLinesBeforeMessage",
     "item.5.status -1\n",
     {},
     Stdout::SharedWithStderr,
     default_lines_before(5) + "Version read failed: operation failed",
     "",
     255,
     init(1) + open_ok() + default_reads(5, -1) + describe(-1, "operation failed")},
    {"StdoutFullOnFailureRoad",
     "info.status 0x1006\n",
     {},
     Stdout::DevFull,
     "",
     "ApiCmdSysGetBoardInfo: board-information request not supported",
     255,
     init(1) + open_ok() + ALL_READS + board_info(0x1006) +
         describe(0x1006, "board-information request not supported")},
};

// Without this googletest would dump the struct's bytes, long strings and all, next to each
// failing case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// ReportRun already brings the googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Report : public ReportRun, public testing::WithParamInterface<Case> {};

TEST_P(Report, ExactOutputStatusAndCalls)
{
    const Case &c = GetParam();
    const ChildRun r = run_tool(c.scenario, c.args, c.mode);
    // EXPECT for all four, so one failing run shows output, message, status and calls together; a
    // wrong trace often explains a wrong output.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.trace, c.trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, Report, testing::ValuesIn(CASES), CaseName());

// A variable set but empty counts as unset: the default board, no trace.
TEST_F(ReportRun, EmptySimulatorVariablesMeanUnset)
{
    empty_sim_variables_ = true;
    const ChildRun r = run_tool(nullptr);
    EXPECT_EQ(r.out, DEFAULT_LINES + DEFAULT_SERIAL);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // The file must be absent, not just empty: this shows that an empty variable never started a
    // trace.
    EXPECT_EQ(access(path("trace").c_str(), F_OK), -1);
}

// Started with standard input closed, the trace file is descriptor 0: still a
// trace file, and the run as usual.
TEST_F(ReportRun, TraceWithStandardInputClosed)
{
    // Calls run_with_simulator directly, because run_tool has no way to pass child options.
    ChildOptions options;
    options.stdin_closed = true;
    const ChildRun r = run_with_simulator(test_setting("tool"), {}, dir_, {}, Stdout::File, options);
    EXPECT_EQ(r.out, DEFAULT_REPORT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // A newly opened file gets the lowest free descriptor, here 0. Code that took 0 to mean "no
    // file" would lose the trace, and this comparison would show it.
    EXPECT_EQ(r.trace, DEFAULT_TRACE);
}

} // namespace
