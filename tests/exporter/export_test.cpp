// SPDX-License-Identifier: MIT
// The built exporter, running the built tool against simulator scenarios or a
// stand-in tool: exact output in both forms, exit status, the file it replaces,
// and its own errors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "default_board.h"
#include "test_support.h"

namespace {

class Export : public ScratchFolder {
protected:
    // A stand-in for the report tool: a shell script, so it runs on any build.
    std::string fake_tool(const std::string &body)
    {
        const std::string tool = path("fake_tool");
        write_file(tool, "#!/bin/sh\n" + body + "\n");
        chmod(tool.c_str(), 0755);
        return tool;
    }

    // Runs the exporter with ARGS; SCENARIO (if any) steers the simulated board.
    ChildRun run_export(const std::vector<std::string> &args, const std::string &scenario = "",
                        Stdout mode = Stdout::File, const ChildOptions &options = {})
    {
        SimulatorBoard board;
        board.scenario = scenario.empty() ? nullptr : &scenario;
        board.trace = false;
        return run_with_simulator(test_setting("exporter"), args, dir_, board, mode, options);
    }

    std::vector<std::string> folder_entries() const { return ::folder_entries(dir_); }
};

// The processes of GROUP that are left once a SIGKILL sent to it has had up to
// 2 s to take effect: the kernel ends a killed process a moment later.
std::vector<pid_t> processes_left_in_group(pid_t group)
{
    std::vector<pid_t> left = processes_in_group(group);
    for (int tick = 0; tick < 200 && !left.empty(); ++tick) {
        usleep(10000);
        left = processes_in_group(group);
    }
    return left;
}

// Waits for PATH to appear while CHILD, not yet waited for, runs: false once it
// has ended (a broken exporter fails at once, not after the child timeout) or
// the child timeout has passed.
bool wait_for_file(const std::string &path, pid_t child)
{
    const int ticks = std::atoi(test_setting("child_timeout").c_str()) * 100;
    for (int tick = 0; tick < ticks; ++tick) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
            return false;
        }
        usleep(10000);
    }
    return false;
}

const std::string TOOL = test_setting("tool_for_exporter");

const std::string SUCCESS_HEAD = "# HELP mil_board_report_success Whether the last board version report succeeded.\n"
                                 "# TYPE mil_board_report_success gauge\n";
const std::string VERSIONS_HEAD =
    "# HELP mil_board_version_info Version items reported by the MIL data-bus interface board.\n"
    "# TYPE mil_board_version_info gauge\n";
const std::string ERROR_HEAD =
    "# HELP mil_board_report_error_info The failure message of the last board version report.\n"
    "# TYPE mil_board_report_error_info gauge\n";
std::string serial_lines(const char *serial)
{
    return std::string("# HELP mil_board_info The board's serial number.\n# TYPE mil_board_info gauge\n"
                       "mil_board_info{serial_number=\"") +
           serial + "\"} 1\n";
}
// The default board and the failure roads, as tests/data holds them for every test.
const std::string DEFAULT_PROM = fixture("default.prom");
const std::string DEFAULT_JSON = fixture("default.json");
// The version lines of the default board's .prom, and the versions array of its JSON.
std::string version_lines(const std::string &prom)
{
    std::string lines;
    for (size_t start = 0; start < prom.size();) {
        const size_t end = prom.find('\n', start) + 1;
        if (prom.compare(start, 23, "mil_board_version_info{") == 0) {
            lines += prom.substr(start, end - start);
        }
        start = end;
    }
    return lines;
}
const std::string DEFAULT_VERSIONS = version_lines(DEFAULT_PROM);
const std::string DEFAULT_JSON_VERSIONS =
    DEFAULT_JSON.substr(DEFAULT_JSON.find('['), DEFAULT_JSON.rfind(']') - DEFAULT_JSON.find('[') + 1);
// The default board's versions without the last item's, in either form.
const std::string DEFAULT_VERSIONS_BUT_LAST =
    DEFAULT_VERSIONS.substr(0, DEFAULT_VERSIONS.rfind("mil_board_version_info{"));
const std::string DEFAULT_JSON_VERSIONS_BUT_LAST = DEFAULT_JSON_VERSIONS.substr(0, DEFAULT_JSON_VERSIONS.rfind(",{"));
const std::string DEFAULT_JSON_SERIAL = ",\"serial_number\":" + default_board().serial_number + "}\n";

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    replace_all(&text, from, to);
    return text;
}

// Texts a user's script typically trips over: quotes, backslashes, commas, an
// empty name, control characters, bytes that are not UTF-8, and two items alike.
const std::string AWKWARD_TEXTS = read_file(test_setting("data_dir") + "/awkward_texts.scenario");

struct OutputCase {
    const char *name;
    std::string scenario;
    const char *format;
    std::string out;
    int exit_status;
};

const OutputCase OUTPUTS[] = {
    {"DefaultBoardPrometheus", "", "prometheus", DEFAULT_PROM, 0},
    {"DefaultBoardJson", "", "json", DEFAULT_JSON, 0},
    {"OpenFailsPrometheus", "open.status 0x1002\n", "prometheus",
     SUCCESS_HEAD + "mil_board_report_success 0\n" + ERROR_HEAD +
         "mil_board_report_error_info{message=\"ApiOpenEx: no such board\"} 1\n",
     1},
    {"OpenFailsJson", "open.status 0x1002\n", "json",
     "{\"error\":\"ApiOpenEx: no such board\",\"exit_status\":255,\"versions\":[]}\n", 1},
    {"ItemFailsPrometheus", fixture("item-fails.scenario"), "prometheus", fixture("item-fails.prom"), 1},
    {"ItemFailsJson", fixture("item-fails.scenario"), "json", fixture("item-fails.json"), 1},
    // The whole report was written before the close failed: the serial number stays.
    {"CloseFailsJson", "close.status 0x1001\n", "json",
     "{\"error\":\"ApiClose: invalid board handle\",\"exit_status\":255,\"versions\":" + DEFAULT_JSON_VERSIONS +
         DEFAULT_JSON_SERIAL,
     1},
    // The largest serial number, ten digits, passes through exactly.
    {"LargestSerialNumberPrometheus", "serial 4294967295\n", "prometheus",
     replaced(DEFAULT_PROM, "serial_number=\"30472\"", "serial_number=\"4294967295\""), 0},
    {"LargestSerialNumberJson", "serial 4294967295\n", "json",
     replaced(DEFAULT_JSON, "\"serial_number\":30472}", "\"serial_number\":4294967295}"), 0},
    {"SmallestSerialNumberJson", "serial 0\n", "json",
     replaced(DEFAULT_JSON, "\"serial_number\":30472}", "\"serial_number\":0}"), 0},
    // The board information fails after an item that happens to bear the
    // serial-number line's name: that line is a version, not a serial number.
    {"ItemNamedSerialNumberPrometheus", "item.13.name Serial Number\nitem.13.version 5\ninfo.status -1\n", "prometheus",
     SUCCESS_HEAD + "mil_board_report_success 0\n" + ERROR_HEAD +
         "mil_board_report_error_info{message=\"ApiCmdSysGetBoardInfo: operation failed\"} 1\n" + VERSIONS_HEAD +
         DEFAULT_VERSIONS_BUT_LAST + "mil_board_version_info{position=\"" +
         std::to_string(std::count(DEFAULT_VERSIONS.begin(), DEFAULT_VERSIONS.end(), '\n')) +
         "\",item=\"Serial Number\",version=\"5\"} 1\n",
     1},
    {"ItemNamedSerialNumberJson", "item.13.name Serial Number\nitem.13.version 5\ninfo.status -1\n", "json",
     "{\"error\":\"ApiCmdSysGetBoardInfo: operation failed\",\"exit_status\":255,\"versions\":" +
         DEFAULT_JSON_VERSIONS_BUT_LAST + ",{\"name\":\"Serial Number\",\"version\":\"5\"}]}\n",
     1},
    // The last control a JSON string must escape, and the first it need not.
    {"ControlBoundariesJson", "item.2.name \x1f \x20\x7f\n", "json",
     "{\"versions\":[{\"name\":\"\\u001f  \x7f\"," +
         DEFAULT_JSON_VERSIONS.substr(DEFAULT_JSON_VERSIONS.find("\"version\":")) + DEFAULT_JSON_SERIAL,
     0},
    {"AwkwardTextsPrometheus", AWKWARD_TEXTS, "prometheus",
     SUCCESS_HEAD + "mil_board_report_success 1\n" + VERSIONS_HEAD +
         "mil_board_version_info{position=\"1\",item=\"Bus \\\"A\\\" \\\\ side\",version=\"1,2,\"} 1\n"
         "mil_board_version_info{position=\"2\",item=\"\",version=\"12.4.0\"} 1\n"
         "mil_board_version_info{position=\"3\",item=\"bad\xef\xbf\xbd"
         "end\",version=\"\xef\xbf\xbd\xef\xbf\xbdx"
         "\xef\xbf\xbd\"} 1\n"
         "mil_board_version_info{position=\"4\",item=\"tab\there\x01\",version=\"caf\xc3\xa9\"} 1\n"
         "mil_board_version_info{position=\"5\",item=\"Twin\",version=\"1\"} 1\n"
         "mil_board_version_info{position=\"6\",item=\"Twin\",version=\"1\"} 1\n" +
         serial_lines("30472"),
     0},
    {"AwkwardTextsJson", AWKWARD_TEXTS, "json",
     "{\"versions\":[{\"name\":\"Bus \\\"A\\\" \\\\ side\",\"version\":\"1,2,\"},{\"name\":\"\",\"version\":"
     "\"12.4.0\"},{\"name\":\"bad\xef\xbf\xbd"
     "end\",\"version\":\"\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\"},"
     "{\"name\":\"tab\\u0009here\\u0001\",\"version\":\"caf\xc3\xa9\"},{\"name\":\"Twin\",\"version\":\"1\"},"
     "{\"name\":\"Twin\",\"version\":\"1\"}],\"serial_number\":30472}\n",
     0},
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class ExportOutput : public Export, public testing::WithParamInterface<OutputCase> {};

TEST_P(ExportOutput, ExactBytesAndExitStatus)
{
    const OutputCase &c = GetParam();
    const ChildRun r = run_export({std::string("--format=") + c.format, "--tool=" + TOOL}, c.scenario);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOutput, testing::ValuesIn(OUTPUTS), CaseName());

// The exporter's own errors. @TOOL@ stands for the stand-in tool's path, @DIR@
// for the scratch folder.
struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    const char *tool_body; // null: no stand-in tool
    std::string out;       // JSON, when the run gets that far
    std::string err;
    int exit_status;
};

const std::string HINT = "Try 'read_board_versions_export --help' for more information.\n";

const ErrorCase ERRORS[] = {
    {"NoFormat", {}, nullptr, "", "read_board_versions_export: --format is required\n" + HINT, 2},
    {"UnknownFormat",
     {"--format=xml"},
     nullptr,
     "",
     "read_board_versions_export: unknown format 'xml' (expected prometheus or json)\n" + HINT,
     2},
    {"RepeatedFormat",
     {"--format=json", "--format=json"},
     nullptr,
     "",
     "read_board_versions_export: --format given more than once\n" + HINT,
     2},
    {"UnknownOption",
     {"--format=json", "--verbose"},
     nullptr,
     "",
     "read_board_versions_export: unknown option '--verbose'\n" + HINT,
     2},
    // Options named as given, with what is wrong with them.
    {"HelpWithValue",
     {"--help=x"},
     nullptr,
     "",
     "read_board_versions_export: option '--help' takes no value\n" + HINT,
     2},
    {"VersionWithValue",
     {"--version=1"},
     nullptr,
     "",
     "read_board_versions_export: option '--version' takes no value\n" + HINT,
     2},
    {"AmbiguousOption",
     {"--format=json", "--t=x"},
     nullptr,
     "",
     "read_board_versions_export: option '--t' is ambiguous (--timeout, --tool)\n" + HINT,
     2},
    // No name at all is short for none of them.
    {"OptionWithoutName",
     {"--format=json", "--=x"},
     nullptr,
     "",
     "read_board_versions_export: unknown option '--'\n" + HINT,
     2},
    // Every value from the command line is escaped: a message stays one line.
    {"ToolWithControlBytes",
     {"--format=json", "--tool=/no\nsuch\x1b[31m\xff"},
     nullptr,
     "",
     "read_board_versions_export: --tool: cannot run '/no\\nsuch\\x1b[31m\\xff': No such file or directory\n" + HINT,
     2},
    {"FormatWithLineFeed",
     {"--format=js\non"},
     nullptr,
     "",
     "read_board_versions_export: unknown format 'js\\non' (expected prometheus or json)\n" + HINT,
     2},
    {"TimeoutWithLineFeed",
     {"--format=json", "--timeout=5\n6"},
     nullptr,
     "",
     "read_board_versions_export: bad --timeout '5\\n6' (expected whole seconds, 1 to 86400)\n" + HINT,
     2},
    {"StrayArgumentWithLineFeed",
     {"--format=json", "stray\nx"},
     nullptr,
     "",
     "read_board_versions_export: unknown argument 'stray\\nx'\n" + HINT,
     2},
    {"UnknownShortOptionByte",
     {"--format=json", "-\x1b"},
     nullptr,
     "",
     "read_board_versions_export: unknown option '-\\x1b'\n" + HINT,
     2},
    {"OptionWithoutValue", {"--format"}, nullptr, "", "read_board_versions_export: --format needs a value\n" + HINT, 2},
    {"RepeatedOutputBothForms",
     {"--format=json", "--output=a", "--output", "b"},
     nullptr,
     "",
     "read_board_versions_export: --output given more than once\n" + HINT,
     2},
    {"UnknownShortOption",
     {"--format=json", "-xV"},
     nullptr,
     "",
     "read_board_versions_export: unknown option '-x'\n" + HINT,
     2},
    {"ArgumentAfterOptions",
     {"--format=json", "extra"},
     nullptr,
     "",
     "read_board_versions_export: unknown argument 'extra'\n" + HINT,
     2},
    {"ZeroTimeout",
     {"--format=json", "--timeout=0"},
     nullptr,
     "",
     "read_board_versions_export: bad --timeout '0' (expected whole seconds, 1 to 86400)\n" + HINT,
     2},
    {"EmptyOutput",
     {"--format=json", "--output="},
     nullptr,
     "",
     "read_board_versions_export: --output needs a file name\n" + HINT,
     2},
    {"MissingTool",
     {"--format=json", "--tool=@DIR@/no-such-tool"},
     nullptr,
     "",
     "read_board_versions_export: --tool: cannot run '@DIR@/no-such-tool': No such file or directory\n" + HINT,
     2},
    {"ToolIsAFolder",
     {"--format=json", "--tool=@DIR@"},
     nullptr,
     "",
     "read_board_versions_export: --tool: cannot run '@DIR@': not an executable file\n" + HINT,
     2},
    {"ToolKilled",
     {"--format=json"},
     "printf 'Board Software,1\\n'\nkill -KILL $$",
     "{\"error\":\"@TOOL@ was killed by signal 9 (Killed)\",\"exit_status\":137,\"versions\":[{\"name\":\"Board "
     "Software\",\"version\":\"1\"}]}\n",
     "read_board_versions_export: the report failed: @TOOL@ was killed by signal 9 (Killed)\n",
     1},
    {"ToolHangs",
     {"--format=json", "--timeout=1"},
     "exec sleep 60",
     "{\"error\":\"@TOOL@ timed out after 1 s and was ended by signal 15 (Terminated)\",\"exit_status\":143,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ timed out after 1 s and was ended by signal 15 "
     "(Terminated)\n",
     1},
    {"ToolIgnoresTerm",
     {"--format=json", "--timeout=1"},
     "trap '' TERM\nexec sleep 60",
     "{\"error\":\"@TOOL@ timed out after 1 s and was ended by signal 9 (Killed)\",\"exit_status\":137,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ timed out after 1 s and was ended by signal 9 "
     "(Killed)\n",
     1},
    // A line separator stays in the JSON, which may hold it, but not in the log line.
    {"ToolMessageWithLineSeparator",
     {"--format=json"},
     "printf 'Board fails\\342\\200\\250here' >&2\nexit 1",
     "{\"error\":\"Board fails\xe2\x80\xa8here\",\"exit_status\":1,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: Board fails\\u2028here\n",
     1},
    // A message's line ending, CR LF included, is not part of it.
    {"MessageEndingInCrLf",
     {"--format=json"},
     "printf 'board gone\\r\\n' >&2\nexit 1",
     "{\"error\":\"board gone\",\"exit_status\":1,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: board gone\n",
     1},
    // A message far beyond the pipe's buffer is read on while it comes, so the
    // tool never blocks on it; the first 4096 bytes are kept.
    {"MessageBeyondThePipe",
     {"--format=json", "--timeout=10"},
     "i=0\nwhile [ $i -lt 1000 ]; do printf '%0100d' 0 >&2; i=$((i + 1)); done\nexit 3",
     "{\"error\":\"" + std::string(4096, '0') + "\",\"exit_status\":3,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: " + std::string(4096, '0') + "\n",
     1},
    // One version item: the series keeps its HELP and TYPE lines.
    {"OneVersionItemPrometheus",
     {"--format=prometheus"},
     "printf 'Board Software,1\\nSerial Number,5\\n'",
     SUCCESS_HEAD + "mil_board_report_success 1\n" + VERSIONS_HEAD +
         "mil_board_version_info{position=\"1\",item=\"Board Software\",version=\"1\"} 1\n" + serial_lines("5"),
     "",
     0},
    // A message that is only a line ending is no message.
    {"ToolMessageOnlyALineFeed",
     {"--format=json"},
     "printf '\\n' >&2\nexit 3",
     "{\"error\":\"@TOOL@ exited with status 3 and no message\",\"exit_status\":3,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ exited with status 3 and no message\n",
     1},
    {"ToolFailsSilently",
     {"--format=json"},
     "exit 3",
     "{\"error\":\"@TOOL@ exited with status 3 and no message\",\"exit_status\":3,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ exited with status 3 and no message\n",
     1},
    {"LineWithoutComma",
     {"--format=json"},
     "printf 'Board Software,1\\nno comma\\nSerial Number,5\\n'",
     "{\"error\":\"malformed report from @TOOL@: line 2 has no comma\",\"exit_status\":0,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: line 2 has no comma\n",
     1},
    {"NoSerialLine",
     {"--format=json"},
     "printf 'Board Software,1\\n'",
     "{\"error\":\"malformed report from @TOOL@: line 1 is not the serial-number line\",\"exit_status\":0,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: line 1 is not the "
     "serial-number line\n",
     1},
    {"EmptyReport",
     {"--format=json"},
     "exit 0",
     "{\"error\":\"malformed report from @TOOL@: no serial-number line\",\"exit_status\":0,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: no serial-number line\n",
     1},
    {"SerialOutOfRange",
     {"--format=json"},
     "printf 'Serial Number,4294967296\\n'",
     "{\"error\":\"malformed report from @TOOL@: line 1: the serial number is not a 32-bit unsigned decimal\","
     "\"exit_status\":0,\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: line 1: the serial number is "
     "not a 32-bit unsigned decimal\n",
     1},
    {"LastLineCut",
     {"--format=json"},
     "printf 'Serial Number,5'",
     "{\"error\":\"malformed report from @TOOL@: the last line has no line feed\",\"exit_status\":0,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: the last line has no line "
     "feed\n",
     1},
    {"OutputFolderMissing",
     {"--format=json", "--output=@DIR@/missing/mil_board.prom"},
     "printf 'Serial Number,5\\n'",
     "",
     "read_board_versions_export: cannot write @DIR@/missing/mil_board.prom: No such file or directory\n",
     1},
    {"OutputFolderIsAFile",
     {"--format=json", "--output=@TOOL@/mil_board.prom"},
     "printf 'Serial Number,5\\n'",
     "",
     "read_board_versions_export: cannot write @TOOL@/mil_board.prom: Not a directory\n",
     1},
    // The output path is free when the exporter looks, and a folder when it
    // renames: the temporary file goes, the folder stays.
    {"RenameFails",
     {"--format=json", "--output=@DIR@/mil_board.prom"},
     "mkdir @DIR@/mil_board.prom\nprintf 'Serial Number,5\\n'",
     "",
     "read_board_versions_export: cannot write @DIR@/mil_board.prom: Is a directory\n",
     1},
    // The tool's message stays one line in the exporter's own, and is carried
    // exactly in the result.
    {"MessageWithControls",
     {"--format=json"},
     "printf 'bad\\nthing\\033[31m\\\\\\tend\\302\\205\\377' >&2\nexit 255",
     "{\"error\":\"bad\\u000athing\\u001b[31m\\\\\\u0009end\xc2\x85\xef\xbf\xbd\",\"exit_status\":255,\"versions\":[]}"
     "\n",
     "read_board_versions_export: the report failed: bad\\nthing\\x1b[31m\\\\\\tend\\xc2\\x85\\xff\n",
     1},
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ExportError : public Export, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ExportError, OneMessageAndItsExitStatus)
{
    const ErrorCase &c = GetParam();
    std::vector<std::string> args = c.args;
    std::string body = c.tool_body != nullptr ? c.tool_body : "";
    replace_all(&body, "@DIR@", dir_);
    const std::string tool = c.tool_body != nullptr ? fake_tool(body) : "";
    if (!tool.empty()) {
        args.push_back("--tool=" + tool);
    }
    std::string out = c.out;
    std::string err = c.err;
    for (std::string *text : {&out, &err}) {
        replace_all(text, "@TOOL@", tool);
        replace_all(text, "@DIR@", dir_);
    }
    for (std::string &arg : args) {
        replace_all(&arg, "@TOOL@", tool);
        replace_all(&arg, "@DIR@", dir_);
    }
    const ChildRun r = run_export(args);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    // Nothing is left behind beside the output file.
    for (const std::string &name : folder_entries()) {
        EXPECT_EQ(name.find(".mil_board.prom."), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportError, testing::ValuesIn(ERRORS), CaseName());

// --timeout takes whole seconds, digits only, 1 to 86400: no sign, no blank, and
// no number so long that it wraps around into the range.
struct TimeoutCase {
    const char *name;
    const char *value;
    bool accepted;
};

const TimeoutCase TIMEOUTS[] = {
    {"Longest", "86400", true},
    {"OtherDigits", "23579", true},
    {"OneBeyondTheLongest", "86401", false},
    {"PlusSign", "+5", false},
    {"LeadingBlank", " 5", false},
    {"TrailingBlank", "5 ", false},
    // 2^64 + 5, which wraps around to 5 in an unsigned long of 64 or 32 bits
    {"WrapsToFive", "18446744073709551621", false},
};

void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

class ExportTimeoutValue : public Export, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ExportTimeoutValue, DigitsOnlyUpToADay)
{
    const TimeoutCase &c = GetParam();
    const ChildRun r = run_export({"--format=json", std::string("--timeout=") + c.value, "--tool=" + TOOL});
    if (c.accepted) {
        EXPECT_EQ(r.out, "{\"versions\":" + DEFAULT_JSON_VERSIONS + ",\"serial_number\":30472}\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, 0);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("read_board_versions_export: bad --timeout '") + c.value +
                             "' (expected whole seconds, 1 to 86400)\n" + HINT);
        EXPECT_EQ(r.exit_status, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportTimeoutValue, testing::ValuesIn(TIMEOUTS), CaseName());

TEST_F(Export, OutputFileIsReplacedWholeForSuccessAndFailure)
{
    const std::string file = path("mil_board.prom");
    write_file(file, "stale\n");
    ChildRun r = run_export({"--format=prometheus", "--output=" + file, "--tool=" + TOOL});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const ChildRun to_stdout = run_export({"--format=prometheus", "--tool=" + TOOL});
    EXPECT_EQ(read_file(file), to_stdout.out);
    struct stat info = {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A failed report replaces the versions too, so a scrape never sees stale ones.
    r = run_export({"--format=prometheus", "--output=" + file, "--tool=" + TOOL}, "open.status 0x1002\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: the report failed: ApiOpenEx: no such board\n");
    EXPECT_EQ(read_file(file), SUCCESS_HEAD + "mil_board_report_success 0\n" + ERROR_HEAD +
                                   "mil_board_report_error_info{message=\"ApiOpenEx: no such board\"} 1\n");
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"mil_board.prom", "scenario"}));
}

// An executable file that is no program: the system refuses to start it.
TEST_F(Export, ToolThatCannotStart)
{
    const std::string tool = path("not_a_program");
    write_file(tool, std::string("\x7f"
                                 "ELF garbage\n"));
    chmod(tool.c_str(), 0755);
    const ChildRun r = run_export({"--format=json", "--tool=" + tool});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "{\"error\":\"cannot start " + tool + ": Exec format error\",\"exit_status\":126,\"versions\":[]}\n");
    EXPECT_EQ(r.err, "read_board_versions_export: the report failed: cannot start " + tool + ": Exec format error\n");
}

// Without --tool, a missing tool beside the exporter is a failed report with
// the shell's status for a command not found, 127.
TEST_F(Export, ToolBesideItMissing)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "the emulator would show its own /proc/self/exe";
    }
    const std::string exporter = path("read_board_versions_export");
    write_file(exporter, read_file(test_setting("exporter")));
    chmod(exporter.c_str(), 0755);
    SimulatorBoard board;
    board.trace = false;
    const ChildRun r = run_with_simulator(exporter, {"--format=json"}, dir_, board);
    const std::string tool = path("read_board_versions");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"cannot start " + tool +
                         ": No such file or directory\",\"exit_status\":127,\"versions\":[]}\n");
}

// The tool beside an exporter whose folder leaves just room for the tool's
// name in a path is run; one byte less, and it cannot be named: it is never
// run under a name cut short.
TEST_F(Export, ToolBesideItInTheDeepestFolder)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "the emulator would show its own /proc/self/exe";
    }
    const std::string tool_name = "read_board_versions";
    // BASE + "/f/" + the tool's name is PATH_MAX - 1 bytes long.
    const size_t target = PATH_MAX - tool_name.size() - 4;
    std::string base = dir_;
    while (base.size() < target) {
        const size_t left = target - base.size(); // at least 2, so no name is empty
        base += "/" + std::string(left > 201 ? std::min<size_t>(200, left - 3) : left - 1, 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << std::strerror(errno);
    }
    const std::string fits = base + "/f";
    const std::string over = base + "/gg";
    ASSERT_EQ(fits.size() + 1 + tool_name.size(), static_cast<size_t>(PATH_MAX) - 1);
    const std::string exporter = read_file(test_setting("exporter"));
    for (const std::string &folder : {fits, over}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
        write_file(folder + "/x", exporter);
        chmod((folder + "/x").c_str(), 0755);
        // As much of the tool's name as fits into a path.
        const std::string tool = (folder + "/" + tool_name).substr(0, PATH_MAX - 1);
        write_file(tool, "#!/bin/sh\nprintf 'Board Software,1\\nSerial Number,5\\n'\n");
        chmod(tool.c_str(), 0755);
    }
    const auto run_in = [&](const std::string &folder) {
        return run_child({"/bin/sh", "-c", "cd \"$0\" && exec ./x --format=json", folder}, clean_environment(), dir_);
    };
    const ChildRun found = run_in(fits);
    EXPECT_EQ(found.out, "{\"versions\":[{\"name\":\"Board Software\",\"version\":\"1\"}],\"serial_number\":5}\n");
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.exit_status, 0);
    // One byte deeper the name beside it would be cut: the installed tool is
    // run instead, never the cut name, and its absence is a failed report.
    const std::string installed = test_setting("bindir") + "/" + tool_name;
    if (access(installed.c_str(), F_OK) == 0) {
        GTEST_SKIP() << installed << " is installed here, so its absence cannot be shown";
    }
    const ChildRun cut = run_in(over);
    const std::string failure = "cannot start " + installed + ": No such file or directory";
    EXPECT_EQ(cut.out, "{\"error\":\"" + failure + "\",\"exit_status\":127,\"versions\":[]}\n");
    EXPECT_EQ(cut.err, "read_board_versions_export: the report failed: " + failure + "\n");
    EXPECT_EQ(cut.exit_status, 1);
}

TEST_F(Export, StdoutWriteErrorIsReported)
{
    const ChildRun r = run_export({"--format=json", "--tool=" + TOOL}, "", Stdout::DevFull);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write standard output: No space left on device\n");
}

// An output path that is there and is not a regular file is never replaced:
// a rename would put the report where a device, a FIFO or a link was.
struct OutputKindCase {
    const char *name;
    const char *kind;
    bool needs_root;
    bool (*make)(const std::string &path, const std::string &dir);
};

const OutputKindCase OUTPUT_KINDS[] = {
    {"Fifo", "a FIFO", false,
     [](const std::string &path, const std::string &) { return mkfifo(path.c_str(), 0644) == 0; }},
    {"SymbolicLink", "a symbolic link", false,
     [](const std::string &path, const std::string &dir) {
         return write_file(dir + "/target", "target\n") && symlink("target", path.c_str()) == 0;
     }},
    {"Folder", "a directory", false,
     [](const std::string &path, const std::string &) { return mkdir(path.c_str(), 0755) == 0; }},
    // A node of its own, like /dev/null: the real /dev is never touched.
    {"CharacterDevice", "a character device", true,
     [](const std::string &path, const std::string &) {
         return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     }},
};

void PrintTo(const OutputKindCase &c, std::ostream *os) { *os << c.name; }

class ExportOutputKind : public Export, public testing::WithParamInterface<OutputKindCase> {};

TEST_P(ExportOutputKind, IsRefusedAndLeftAlone)
{
    const OutputKindCase &c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "making a device node needs root";
    }
    const std::string output = path("mil_board.prom");
    ASSERT_TRUE(c.make(output, dir_)) << std::strerror(errno);
    struct stat before = {};
    ASSERT_EQ(lstat(output.c_str(), &before), 0);
    const std::string tool = fake_tool("touch " + path("tool-ran") + "\nprintf 'Serial Number,5\\n'");
    const ChildRun r = run_export({"--format=prometheus", "--output=" + output, "--tool=" + tool});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "read_board_versions_export: --output: refusing to replace '" + output + "': it is " + c.kind +
                         ", not a regular file\n");
    struct stat after = {};
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISLNK(before.st_mode)) {
        EXPECT_EQ(read_file(path("target")), "target\n");
    }
    // Nothing ran and nothing was left: only what the case made.
    for (const std::string &name : folder_entries()) {
        EXPECT_TRUE(name == "mil_board.prom" || name == "target" || name == "fake_tool") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOutputKind, testing::ValuesIn(OUTPUT_KINDS), CaseName());

// Started with standard descriptors closed, as some schedulers start a job: a
// good board is still a good report.
struct ClosedCase {
    const char *name;
    bool stdin_closed;
    bool stdout_closed;
    bool stderr_closed;
};

const ClosedCase CLOSED[] = {
    {"StdinAndStdout", true, true, false},
    {"Stderr", false, false, true},
    {"AllThree", true, true, true},
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class ExportClosedDescriptors : public Export, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ExportClosedDescriptors, GoodBoardStillReported)
{
    const ClosedCase &c = GetParam();
    const std::string file = path("mil_board.json");
    ChildOptions options;
    options.stdin_closed = c.stdin_closed;
    options.stderr_closed = c.stderr_closed;
    const ChildRun r = run_export({"--format=json", "--output=" + file, "--tool=" + TOOL}, "",
                                  c.stdout_closed ? Stdout::Closed : Stdout::File, options);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file), DEFAULT_JSON);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportClosedDescriptors, testing::ValuesIn(CLOSED), CaseName());

// The tool starts with 0, 1 and 2 and nothing else: no pipe end, no copy of
// /dev/null, no status pipe, nothing the exporter itself inherited, whatever
// its number (one below the exporter's own pipes, one far above them); on a
// kernel without close_range (before 5.9) too. The stand-in looks at every
// descriptor its limit allows.
struct DescriptorCase {
    const char *name;
    bool close_range_unsupported;
    int inherited_fd;
};

const DescriptorCase DESCRIPTOR_CASES[] = {
    {"CloseRange", false, 9},
    {"KernelWithoutCloseRange", true, 9},
    {"HighCloseRange", false, 1000},
    {"HighKernelWithoutCloseRange", true, 1000},
};

void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

class ExportToolDescriptors : public Export, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(ExportToolDescriptors, ToolGetsOnlyTheStandardDescriptors)
{
    if (GetParam().close_range_unsupported && emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "a seccomp filter of this architecture would bind the emulator, not the target";
    }
    const std::string tool = path("fd_tool");
    write_file(tool, "#!/usr/bin/env python3\n"
                     "import os\n"
                     "def is_open(fd):\n"
                     "    try:\n"
                     "        os.fstat(fd)\n"
                     "        return True\n"
                     "    except OSError:\n"
                     "        return False\n"
                     "last = min(os.sysconf('SC_OPEN_MAX'), 1 << 20)\n"
                     "print('Limit above 1000,' + str(last > 1000))\n"
                     "print('Descriptors,' + ' '.join(str(fd) for fd in range(last) if is_open(fd)))\n"
                     "print('Serial Number,5')\n");
    chmod(tool.c_str(), 0755);
    ChildOptions options;
    options.inherited_fd = GetParam().inherited_fd;
    options.close_range_unsupported = GetParam().close_range_unsupported;
    const ChildRun r = run_export({"--format=json", "--tool=" + tool}, "", Stdout::File, options);
    EXPECT_EQ(r.out, "{\"versions\":[{\"name\":\"Limit above 1000\",\"version\":\"True\"},"
                     "{\"name\":\"Descriptors\",\"version\":\"0 1 2\"}],\"serial_number\":5}\n");
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportToolDescriptors, testing::ValuesIn(DESCRIPTOR_CASES), CaseName());

// The tool starts with SIGPIPE and SIGXFSZ at their defaults (the exporter
// ignores both) and no signal blocked, even when the exporter's own parent left
// both ignored and a signal blocked. The stand-in execs awk, which reads its
// own /proc/self/status: what the exporter's child handed to exec.
TEST_F(Export, ToolStartsWithDefaultSignalsAndNoneBlocked)
{
    const std::string tool = fake_tool("exec awk '/^Sig(Blk|Ign):/ { sub(\":\", \",\"); gsub(/[ \\t]/, \"\"); print }"
                                       " END { print \"Serial Number,5\" }' /proc/self/status");
    ChildOptions options;
    options.blocked_signal = SIGUSR1;
    // The two masks, from the stand-in's lines as they are or as JSON carries them.
    const auto masks = [&](const std::vector<std::string> &program, const std::string &between,
                           unsigned long long *blocked, unsigned long long *ignored) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' PIPE XFSZ && exec \"$@\"", "sh"};
        argv.insert(argv.end(), program.begin(), program.end());
        const ChildRun r = run_child(argv, clean_environment(), dir_, Stdout::File, options);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, 0);
        for (const auto &[name, mask] : {std::make_pair("SigBlk", blocked), std::make_pair("SigIgn", ignored)}) {
            const size_t at = r.out.find(name + between);
            ASSERT_NE(at, std::string::npos) << name << " in " << r.out;
            const std::string digits = r.out.substr(at + std::strlen(name) + between.size(), 16);
            ASSERT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << r.out;
            *mask = std::strtoull(digits.c_str(), nullptr, 16);
        }
    };
    const auto bit = [](int signal_number) { return 1ULL << (signal_number - 1); };
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
    // Run directly, the stand-in shows what its parent left: it can see a fault.
    masks({tool}, ",", &blocked, &ignored);
    EXPECT_EQ(blocked, bit(SIGUSR1));
    EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGXFSZ)), bit(SIGPIPE) | bit(SIGXFSZ));
    std::vector<std::string> exporter = emulated(test_setting("exporter"));
    exporter.insert(exporter.end(), {"--format=json", "--tool=" + tool});
    masks(exporter, "\",\"version\":\"", &blocked, &ignored);
    EXPECT_EQ(blocked, 0ULL);
    EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGXFSZ)), 0ULL);
}

// Any name the file system takes can be the output, the longest one too; one
// it does not take is refused before the tool runs.
TEST_F(Export, OutputNamesUpToTheLongest)
{
    const std::string ran = path("ran");
    const std::string tool = fake_tool("touch " + ran + "\nexec " + TOOL);
    const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8);
    for (const long length : {name_max - 8, name_max - 7, name_max}) {
        const std::string name = std::string(static_cast<size_t>(length) - 5, 'm') + ".prom";
        const ChildRun r = run_export({"--format=prometheus", "--output=" + dir_ + "/" + name, "--tool=" + tool});
        EXPECT_EQ(r.exit_status, 0) << length << ": " << r.err;
        EXPECT_EQ(read_file(dir_ + "/" + name), read_file(test_setting("data_dir") + "/default.prom")) << length;
        EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool", name, "ran"})) << length;
        unlink((dir_ + "/" + name).c_str());
    }
    unlink(ran.c_str());
    const std::string too_long = dir_ + "/" + std::string(static_cast<size_t>(name_max) + 1, 'm');
    const ChildRun r = run_export({"--format=prometheus", "--output=" + too_long, "--tool=" + tool});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "read_board_versions_export: --output: cannot use '" + too_long + "': File name too long\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool"})) << "the tool ran, or a file was left";
    // A path the system takes, but with no room left for the temporary name
    // beside it: refused too, before the tool runs.
    std::string deep = dir_;
    while (deep.size() < PATH_MAX - 6) {
        deep += "/d";
    }
    const ChildRun d = run_export({"--format=prometheus", "--output=" + deep, "--tool=" + tool});
    EXPECT_EQ(d.exit_status, 2);
    EXPECT_EQ(d.err, "read_board_versions_export: --output: cannot use '" + deep + "': File name too long\n");
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool"})) << "the tool ran";
}

// A tool path too long to show whole: the exporter's own message shows its
// first 200 bytes, cut before a sequence that would straddle the cut, marks
// the cut and keeps the whole reason.
TEST_F(Export, LongToolPathIsCutAndTheReasonKept)
{
    std::string tool = dir_ + "/";
    ASSERT_LT(tool.size(), 150U);
    tool += std::string(199 - tool.size(), 'a') + "\xc3\xa9"; // é over bytes 200 and 201
    ASSERT_EQ(mkdir(tool.c_str(), 0755), 0);
    while (tool.size() < 600) {
        tool += "/" + std::string(100, 'b');
        ASSERT_EQ(mkdir(tool.c_str(), 0755), 0);
    }
    tool += "/tool";
    write_file(tool, "#!/bin/sh\nexec sleep 60\n");
    chmod(tool.c_str(), 0755);
    const std::string shown = tool.substr(0, 199) + "[...]";
    const ChildRun r = run_export({"--format=json", "--timeout=1", "--tool=" + tool});
    EXPECT_EQ(r.err, "read_board_versions_export: the report failed: " + shown +
                         " timed out after 1 s and was ended by signal 15 (Terminated)\n");
    EXPECT_EQ(r.out, "{\"error\":\"" + shown +
                         " timed out after 1 s and was ended by signal 15 (Terminated)\",\"exit_status\":143,"
                         "\"versions\":[]}\n");
    EXPECT_EQ(r.exit_status, 1);
}

// A tool that closes its standard error long before it writes its report:
// the end of the one pipe leaves the other to be read to its end.
TEST_F(Export, ToolClosingStandardErrorFirst)
{
    const std::string tool = fake_tool("exec 2>&-\nsleep 0.3\nprintf 'Board Software,1\\nSerial Number,5\\n'");
    const ChildRun r = run_export({"--format=json", "--tool=" + tool});
    EXPECT_EQ(r.out, "{\"versions\":[{\"name\":\"Board Software\",\"version\":\"1\"}],\"serial_number\":5}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

// And the mirror: standard output closed first, then a message far beyond the
// pipe's buffer, which is still read on while it comes.
TEST_F(Export, ToolClosingStandardOutputFirst)
{
    const std::string tool = fake_tool("exec 1>&-\ni=0\nwhile [ $i -lt 1000 ]; do printf '%0100d' 0 >&2; "
                                       "i=$((i + 1)); done\nexit 3");
    const ChildRun r = run_export({"--format=json", "--timeout=10", "--tool=" + tool});
    EXPECT_EQ(r.out, "{\"error\":\"" + std::string(4096, '0') + "\",\"exit_status\":3,\"versions\":[]}\n");
    EXPECT_EQ(r.err, "read_board_versions_export: the report failed: " + std::string(4096, '0') + "\n");
    EXPECT_EQ(r.exit_status, 1);
}

// A tool that leaves a process behind holding its pipes: the report is taken as
// soon as the tool itself has exited, and the leftover is ended with its group.
TEST_F(Export, LeftoverProcessOfTheToolIsEndedAtOnce)
{
    const std::string group_file = path("group");
    const std::string tool =
        fake_tool("echo $$ >" + group_file + "\nsleep 60 &\nprintf 'Board Software,1\\nSerial Number,5\\n'");
    const auto start = std::chrono::steady_clock::now();
    const ChildRun r = run_export({"--format=json", "--timeout=60", "--tool=" + tool});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, "{\"versions\":[{\"name\":\"Board Software\",\"version\":\"1\"}],\"serial_number\":5}\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_LT(seconds, 30.0) << "the leftover held the run";
    const pid_t group = std::atoi(read_file(group_file).c_str());
    ASSERT_GT(group, 0);
    std::vector<pid_t> left = processes_in_group(group);
    for (int tick = 0; tick < 200 && !left.empty(); ++tick) {
        usleep(10000); // SIGKILL is sent; the kernel takes a moment to end them
        left = processes_in_group(group);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the tool's group remain";
}

// Started with SIGCHLD ignored, which would have the kernel reap the tool behind
// the exporter's back: the report is still read, and at once.
TEST_F(Export, ParentIgnoringSigchld)
{
    ChildOptions options;
    options.sigchld_ignored = true;
    const ChildRun r = run_export({"--format=json", "--tool=" + TOOL}, "", Stdout::File, options);
    EXPECT_EQ(r.out, DEFAULT_JSON);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
}

// Stopped while the tool hangs: the tool's group ends, the old output stays as
// it was, nothing is left behind, and the exporter ends by that signal; also
// when the parent started it with that signal blocked.
struct StopCase {
    const char *name;
    int signal_number;
    bool blocked_by_parent;
};

const StopCase STOPS[] = {
    {"SIGTERM", SIGTERM, false},
    {"SIGINT", SIGINT, false},
    {"SIGHUP", SIGHUP, false},
    {"SIGTERMBlockedByParent", SIGTERM, true},
    {"SIGINTBlockedByParent", SIGINT, true},
    {"SIGHUPBlockedByParent", SIGHUP, true},
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class ExportStopSignal : public Export, public testing::WithParamInterface<StopCase> {};

TEST_P(ExportStopSignal, EndsToolKeepsOldOutput)
{
    const int signal_number = GetParam().signal_number;
    const std::string group_file = path("group");
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    const std::string tool = fake_tool("echo $$ >" + group_file + ".new\nmv " + group_file + ".new " + group_file +
                                       "\nsleep 60 &\nexec sleep 60");
    ChildOptions options;
    options.blocked_signal = GetParam().blocked_by_parent ? signal_number : 0;
    options.while_running = [&](pid_t exporter) {
        wait_for_file(group_file, exporter);
        kill(exporter, signal_number); // a child not yet waited for, even if it has ended
    };
    const ChildRun r =
        run_export({"--format=prometheus", "--output=" + output, "--tool=" + tool}, "", Stdout::File, options);
    EXPECT_EQ(r.exit_status, 128 + signal_number);
    EXPECT_EQ(r.err, std::string("read_board_versions_export: stopped by signal ") + std::to_string(signal_number) +
                         " (" + strsignal(signal_number) + ")\n");
    EXPECT_EQ(read_file(output), "old\n");
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool", "group", "mil_board.prom"}));
    const pid_t group = std::atoi(read_file(group_file).c_str());
    ASSERT_GT(group, 0);
    const std::vector<pid_t> left = processes_left_in_group(group);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the tool's group remain";
}

INSTANTIATE_TEST_SUITE_P(Signals, ExportStopSignal, testing::ValuesIn(STOPS), CaseName());

// A timeout or a stop ends the tool's whole process group, not the tool alone:
// a grandchild that traps SIGTERM must get it. The tool waits for it, as a
// tool that ends its helpers would; where both ignore SIGTERM, SIGKILL follows
// after the grace and ends both.
struct GroupCase {
    const char *name;
    bool stop; // the exporter gets SIGTERM; otherwise --timeout=1 runs out
    bool term_ignored;
    std::string out;
    std::string err;
    int exit_status;
};

const GroupCase GROUPS[] = {
    {"Timeout", false, false,
     "{\"error\":\"@TOOL@ timed out after 1 s and was ended by signal 15 (Terminated)\",\"exit_status\":143,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ timed out after 1 s and was ended by signal 15 "
     "(Terminated)\n",
     1},
    {"TimeoutTermIgnored", false, true,
     "{\"error\":\"@TOOL@ timed out after 1 s and was ended by signal 9 (Killed)\",\"exit_status\":137,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: @TOOL@ timed out after 1 s and was ended by signal 9 "
     "(Killed)\n",
     1},
    {"Stop", true, false, "", "read_board_versions_export: stopped by signal 15 (Terminated)\n", 128 + SIGTERM},
};

void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class ExportEndsToolGroup : public Export, public testing::WithParamInterface<GroupCase> {};

TEST_P(ExportEndsToolGroup, GrandchildGetsTermAndEnds)
{
    const GroupCase &c = GetParam();
    const std::string marker = path("grandchild-got-term");
    const std::string ready = path("grandchild-ready");
    const std::string group_file = path("group");
    const std::string on_term = c.term_ignored ? "" : "; exit 0";
    const std::string tool = fake_tool(
        "(trap 'echo TERM >>" + marker + on_term + "' TERM\ntouch " + ready + "\nwhile :; do sleep 0.1; done) &\n" +
        (c.term_ignored ? "trap '' TERM" : "trap 'wait; exit 0' TERM") + "\nwhile [ ! -e " + ready +
        " ]; do sleep 0.01; done\necho $$ >" + group_file + ".new\nmv " + group_file + ".new " + group_file + "\nwait");
    ChildOptions options;
    if (c.stop) {
        options.while_running = [&](pid_t exporter) {
            wait_for_file(group_file, exporter);
            kill(exporter, SIGTERM); // a child not yet waited for, even if it has ended
        };
    }
    const ChildRun r = run_export({"--format=json", c.stop ? "--timeout=60" : "--timeout=1", "--tool=" + tool}, "",
                                  Stdout::File, options);
    std::string out = c.out;
    std::string err = c.err;
    replace_all(&out, "@TOOL@", tool);
    replace_all(&err, "@TOOL@", tool);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(read_file(marker), "TERM\n") << "SIGTERM did not reach the grandchild once";
    const pid_t group = std::atoi(read_file(group_file).c_str());
    ASSERT_GT(group, 0);
    const std::vector<pid_t> left = processes_left_in_group(group);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the tool's group remain";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportEndsToolGroup, testing::ValuesIn(GROUPS), CaseName());

// A stop at a moment no timing can hit: gdb holds the exporter at the entry of
// a call, SIGTERM is sent to it there, and it goes on. Just before the wait
// (ppoll), the signal must still end the wait at once, not be taken before it
// and leave the wait to run until the tool's own end. While the file is
// written (fsync), with SIGTERM blocked by the parent, it must still arrive
// and keep the old file.

struct HeldCase {
    const char *name;
    const char *call;
    bool blocked_by_parent;
};

const HeldCase HELD[] = {
    {"JustBeforeTheWait", "ppoll", false},
    {"WhileWritingBlockedByParent", "fsync", true},
};

void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class ExportStopHeldInGdb : public Export, public testing::WithParamInterface<HeldCase> {};

TEST_P(ExportStopHeldInGdb, EndsAtOnceKeepsOldOutput)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "gdb would hold the emulator, not the exporter";
    }
    const HeldCase &c = GetParam();
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    const std::string survived = path("survived");
    // Slow enough that a wait which missed the stop lets it finish.
    const std::string tool = fake_tool("sleep 3\ntouch " + survived + "\nexec " + TOOL);
    std::vector<std::string> argv = {"gdb",
                                     "-q",
                                     "-batch",
                                     "-nx",
                                     "-ex",
                                     "set startup-with-shell off",
                                     "-ex",
                                     "handle SIGTERM nostop noprint pass",
                                     "-ex",
                                     std::string("break ") + c.call,
                                     "-ex",
                                     "run",
                                     "-ex",
                                     "delete",
                                     "-ex",
                                     "python " + HELD_EXPORTER +
                                         "; import signal; os.kill(pid, signal.SIGTERM) if ours else "
                                         "gdb.write('not signalled: pid %d is not the exporter held here\\n' % pid)",
                                     "-ex",
                                     "continue",
                                     "--args",
                                     test_setting("exporter"),
                                     "--format=prometheus",
                                     "--timeout=60",
                                     "--output=" + output,
                                     "--tool=" + (c.blocked_by_parent ? TOOL : tool)};
    ChildOptions options;
    options.blocked_signal = c.blocked_by_parent ? SIGTERM : 0;
    const ChildRun r = run_child(argv, simulator_environment(), dir_, Stdout::SharedWithStderr, options);
    ASSERT_EQ(r.exit_status, 0) << "gdb is needed for this test (apt-get install gdb), and the exporter must "
                                   "reach the breakpoint: "
                                << r.out;
    // "Breakpoint 1, " or, where the call has several places (a sanitizer's
    // interceptor), "Breakpoint 1.2, ".
    EXPECT_TRUE(r.out.find("Breakpoint 1, ") != std::string::npos || r.out.find("Breakpoint 1.") != std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("read_board_versions_export: stopped by signal 15 (Terminated)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Program terminated with signal SIGTERM"), std::string::npos) << r.out;
    EXPECT_NE(access(survived.c_str(), F_OK), 0) << "the tool ran to its end: the stop waited for it";
    EXPECT_EQ(read_file(output), "old\n");
    // A stop while the file is written removes the temporary file.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool", "mil_board.prom"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportStopHeldInGdb, testing::ValuesIn(HELD), CaseName());

// The tool ends while gdb holds the exporter just before the wait, having
// written nothing and left a process that holds its pipes open: the wait must
// end at once on the tool's exit, not when the leftover lets the pipes go.
TEST_F(Export, ToolEndingJustBeforeTheWaitIsSeenAtOnce)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "gdb would hold the emulator, not the exporter";
    }
    const std::string held = path("held");
    const std::string survived = path("survived");
    const std::string tool =
        fake_tool("(sleep 3; touch " + survived + ") &\nwhile [ ! -e " + held + " ]; do sleep 0.01; done");
    const std::string script = path("hold.py");
    const std::string wait_for_the_tool =
        "import time\n"
        "if not ours:\n"
        "    raise gdb.GdbError('pid %d is not the exporter held here' % pid)\n"
        "def tool_state():\n"
        "    for entry in filter(str.isdigit, os.listdir('/proc')):\n"
        "        try:\n"
        "            fields = open('/proc/%s/stat' % entry).read().rsplit(')', 1)[1].split()\n"
        "        except OSError:\n"
        "            continue\n"
        "        if int(fields[1]) == pid:\n"
        "            return fields[0]\n"
        "open(held, 'w').close()\n"
        "for tick in range(1000):\n"
        "    if tool_state() == 'Z':\n"
        "        gdb.write('the tool ended while the exporter was held\\n')\n"
        "        break\n"
        "    time.sleep(0.01)\n";
    write_file(script, HELD_EXPORTER + "\nheld = '" + held + "'\n" + wait_for_the_tool);
    std::vector<std::string> argv = {"gdb", "-q", "-batch", "-nx"};
    for (const std::string &command :
         {std::string("set startup-with-shell off"), std::string("break ppoll"), std::string("run"),
          std::string("delete"), "source " + script, std::string("continue")}) {
        argv.insert(argv.end(), {"-ex", command});
    }
    argv.insert(argv.end(), {"--args", test_setting("exporter"), "--format=json", "--timeout=60", "--tool=" + tool});
    const ChildRun r = run_child(argv, simulator_environment(), dir_, Stdout::SharedWithStderr);
    ASSERT_EQ(r.exit_status, 0) << "gdb is needed for this test (apt-get install gdb), and the exporter must "
                                   "reach the breakpoint: "
                                << r.out;
    EXPECT_NE(r.out.find("the tool ended while the exporter was held\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read_board_versions_export: the report failed: malformed report from " + tool +
                         ": no serial-number line\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(access(survived.c_str(), F_OK), 0) << "the wait lasted until the leftover let the pipes go";
}

// Under a file-size limit the write fails like any other: message, cleanup,
// exit 1, the old file as it was; not a death by SIGXFSZ.
TEST_F(Export, FileSizeLimitIsAWriteError)
{
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    const std::string tool = fake_tool(
        "i=0\nwhile [ $i -lt 200 ]; do printf 'Item %d,a version text long enough\\n' $i; i=$((i + 1)); done\n"
        "printf 'Serial Number,5\\n'");
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 4 && exec \"$@\"", "sh"};
    for (const std::string &word : emulated(test_setting("exporter"))) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), {"--format=prometheus", "--output=" + output, "--tool=" + tool});
    const ChildRun r = run_child(argv, clean_environment(), dir_);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write " + output + ": File too large\n");
    EXPECT_EQ(read_file(output), "old\n");
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool", "mil_board.prom"}));
}

TEST_F(Export, StdoutReaderGoneIsAWriteError)
{
    const ChildRun r = run_export({"--format=json", "--tool=" + TOOL}, "", Stdout::BrokenPipe);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write standard output: Broken pipe\n");
}

// The tool's output is bounded: 65,536 bytes are read, one more is refused.
struct SizeCase {
    const char *name;
    size_t size;
    int exit_status;
    const char *err_after_tool; // "": no message, the report is good
};

const SizeCase SIZES[] = {
    {"Largest", 65536, 0, ""},
    {"OneByteTooMany", 65537, 1, ": more than 65536 bytes\n"},
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class ExportReportSize : public Export, public testing::WithParamInterface<SizeCase> {};

TEST_P(ExportReportSize, BoundedAt64KiB)
{
    const SizeCase &c = GetParam();
    const std::string serial = "Serial Number,5\n";
    std::string report;
    while (report.size() + serial.size() < c.size) {
        const size_t line = std::min<size_t>(100, c.size - serial.size() - report.size());
        report += line >= 3 ? "a," + std::string(line - 3, 'x') + "\n" : std::string(line, '\n');
    }
    report += serial;
    ASSERT_EQ(report.size(), c.size);
    write_file(path("report"), report);
    const std::string tool = fake_tool("cat " + path("report"));
    const ChildRun r = run_export({"--format=json", "--tool=" + tool});
    EXPECT_EQ(r.exit_status, c.exit_status);
    const std::string err = *c.err_after_tool == '\0' ? ""
                                                      : "read_board_versions_export: the report failed: malformed "
                                                        "report from " +
                                                            tool + c.err_after_tool;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out.find(",\"serial_number\":5}\n") != std::string::npos, c.exit_status == 0) << r.out.substr(0, 200);
    if (c.exit_status != 0) {
        // A malformed report came from a tool that exited 0.
        EXPECT_EQ(r.out, "{\"error\":\"malformed report from " + tool +
                             ": more than 65536 bytes\",\"exit_status\":0,"
                             "\"versions\":[]}\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportReportSize, testing::ValuesIn(SIZES), CaseName());

TEST_F(Export, HelpAndVersion)
{
    for (const char *version : {"--version", "-V"}) {
        const ChildRun r = run_export({version});
        EXPECT_EQ(r.out, "read_board_versions_export " + test_setting("version") + "\n");
        EXPECT_EQ(r.exit_status, 0);
    }
    for (const char *help : {"--help", "-h"}) {
        const ChildRun r = run_export({help});
        EXPECT_EQ(r.out.rfind("Usage: read_board_versions_export --format=prometheus|json [--output=FILE] "
                              "[--tool=PATH] [--timeout=SECONDS]\n",
                              0),
                  0u);
        // The run takes its default from the constant --help prints, so the
        // default is checked here and not by waiting 30 s for it;
        // delivery.exporter_options_documented holds the man page, the README
        // and the unit to the same figures.
        EXPECT_NE(r.out.find("(default 30)"), std::string::npos);
        EXPECT_NE(r.out.find("/var/lib/prometheus/node-exporter/mil_board.prom"), std::string::npos);
        EXPECT_EQ(r.exit_status, 0);
    }
}

// An option's value may follow as its own argument, as getopt_long reads it.
TEST_F(Export, ValueAsSeparateArgument)
{
    const ChildRun r = run_export({"--format", "json", "--tool", TOOL, "--timeout", "20"});
    EXPECT_EQ(r.out, DEFAULT_JSON);
    EXPECT_EQ(r.exit_status, 0);
}

} // namespace
