// SPDX-License-Identifier: MIT
// The exporter's own errors, from its command line, from the tool and from
// writing its output: one message and one exit status each; and the values
// --timeout takes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "export_test.h"
#include "test_support.h"

namespace {

// The exporter's own errors. @TOOL@ stands for the stand-in tool's path, @DIR@
// for the scratch folder.
struct ErrorCase {
    // Printed by PrintTo below, so a failing case is known by this word and not by its contents.
    const char *name;
    // The test fills in the placeholders and, for a row with a tool_body, appends --tool itself.
    // Such a row therefore gives no --tool of its own; rows about a bad tool path set the option
    // here and leave tool_body null.
    std::vector<std::string> args;
    // These lines follow the "#!/bin/sh" line that fake_tool writes. Only @DIR@ is filled in here,
    // because the script's own path comes back from fake_tool after the body is written.
    // Backslashes are doubled so that the shell's printf, not the C++ compiler, decodes the
    // escape.
    const char *tool_body; // null: no stand-in tool
    // Compared byte for byte, so key order and the closing line feed count. It stays empty for
    // errors of the command line and of the output file, and holds Prometheus text in the row that
    // asks for that format.
    std::string out;       // JSON, when the run gets that far
    // The whole of stderr, not a part to search for: one extra line from the exporter fails the
    // case.
    std::string err;
    // The exporter's own status: 2 when the command line or the tool's path is refused, 1 when the
    // report or the writing fails, 0 for a good report. The tool's status is a separate number,
    // carried inside the JSON.
    int exit_status;
};

// Follows the message in the rows with exit status 2 and in no others. It must stay above the
// tables: they build their strings from it during dynamic initialization, which runs in order of
// definition within a source file.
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
    {"RepeatedTimeoutBothForms",
     {"--format=json", "--timeout=5", "--timeout", "6"},
     nullptr,
     "",
     "read_board_versions_export: --timeout given more than once\n" + HINT,
     2},
    {"RepeatedTool",
     {"--format=json", "--tool=a", "--tool=b"},
     nullptr,
     "",
     "read_board_versions_export: --tool given more than once\n" + HINT,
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
    // A last line is the serial number's by its whole name, not by its length
    // ("Kernel Driver" has as many bytes) nor by its first 13 bytes.
    {"LastLineOfTheSerialNamesLength",
     {"--format=json"},
     "printf 'Kernel Driver,5\\n'",
     "{\"error\":\"malformed report from @TOOL@: line 1 is not the serial-number line\",\"exit_status\":0,"
     "\"versions\":[]}\n",
     "read_board_versions_export: the report failed: malformed report from @TOOL@: line 1 is not the "
     "serial-number line\n",
     1},
    {"LastLineStartingAsTheSerials",
     {"--format=json"},
     "printf 'Serial Numbers,5\\n'",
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

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Without it the parameter would be printed as raw bytes, pointers included, which tell
// a reader nothing.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// A suite of its own, because GoogleTest does not let tests with different fixture classes share a
// suite name, and Export is already used with TEST_F.
class ExportError : public Export, public testing::WithParamInterface<ErrorCase> {};

// Turns a row into a real run: write the script, learn its path, put the paths into the arguments
// and the expected texts, run, compare. The script has to come first, since @TOOL@ has no value
// before it exists.
TEST_P(ExportError, OneMessageAndItsExitStatus)
{
    const ErrorCase &c = GetParam();
    // A copy, because the row is const and the arguments are changed below.
    std::vector<std::string> args = c.args;
    std::string body = c.tool_body != nullptr ? c.tool_body : "";
    // Has to happen before the script is written. RenameFails depends on it: its mkdir must hit
    // the very path that --output names.
    replace_all(&body, "@DIR@", dir_);
    // Empty when the row has no script. @TOOL@ would then be replaced by nothing, so only rows
    // with a tool_body may use it.
    const std::string tool = c.tool_body != nullptr ? fake_tool(body) : "";
    if (!tool.empty()) {
        // Goes behind the row's own arguments, so their order stays as the table gives it.
        args.push_back("--tool=" + tool);
    }
    std::string out = c.out;
    std::string err = c.err;
    // Pointers, so that the loop edits the two strings themselves and not copies.
    for (std::string *text : {&out, &err}) {
        replace_all(text, "@TOOL@", tool);
        replace_all(text, "@DIR@", dir_);
    }
    // Options can name the script as well: OutputFolderIsAFile puts its output below @TOOL@, a
    // regular file, and so gets "Not a directory".
    for (std::string &arg : args) {
        replace_all(&arg, "@TOOL@", tool);
        replace_all(&arg, "@DIR@", dir_);
    }
    const ChildRun r = run_export(args);
    // EXPECT and not ASSERT: after a wrong status the output and the message are still compared,
    // and they usually show the cause.
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    // Nothing is left behind beside the output file.
    for (const std::string &name : folder_entries()) {
        // The leading dot and the trailing one matter. The folder mil_board.prom that RenameFails
        // leaves there does not match, while a name such as .mil_board.prom.x would.
        EXPECT_EQ(name.find(".mil_board.prom."), std::string::npos) << name;
    }
}

// The last argument makes the suffix of each test's name. GoogleTest wants these suffixes unique
// within the suite and built from letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExportError, testing::ValuesIn(ERRORS), CaseName());

// --timeout takes whole seconds, digits only, 1 to 86400: no sign, no blank, and
// no number so long that it wraps around into the range.
struct TimeoutCase {
    const char *name;
    // Put behind "--timeout=" as it stands, and expected unchanged between the quotes of the error
    // message. A value with control bytes would come back escaped, so such a case belongs in
    // ERRORS, where the expected text is written out.
    const char *value;
    // True expects the default board's full report and status 0; false expects the usage error and
    // status 2.
    bool accepted;
};

// 86400 is 24 * 60 * 60, the last value taken, and 86401 the first one refused above it; zero
// stands in ERRORS. The two accepted values together use each digit except 1, which ToolHangs
// covers with --timeout=1.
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

// Separate from ExportError because a parameterized fixture has one parameter type, here
// TimeoutCase.
class ExportTimeoutValue : public Export, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(ExportTimeoutValue, DigitsOnlyUpToADay)
{
    const TimeoutCase &c = GetParam();
    const ChildRun r = run_export({"--format=json", std::string("--timeout=") + c.value, "--tool=" + TOOL});
    if (c.accepted) {
        EXPECT_EQ(r.out, DEFAULT_JSON);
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

// The tool's report is good here, so status 1 comes from the failed write alone. The message ends
// in the system's text for ENOSPC, the error that Linux gives for writes to /dev/full.
TEST_F(Export, StdoutWriteErrorIsReported)
{
    // The empty scenario is the default one, given only to reach the mode argument behind it.
    const ChildRun r = run_export({"--format=json", "--tool=" + TOOL}, "", Stdout::DevFull);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write standard output: No space left on device\n");
}

// Under a file-size limit the write fails like any other: message, cleanup,
// exit 1, the old file as it was; not a death by SIGXFSZ.
TEST_F(Export, FileSizeLimitIsAWriteError)
{
    const std::string output = path("mil_board.prom");
    // Known old content, so that the check at the end can tell an untouched file from a truncated
    // or half-written one.
    write_file(output, "old\n");
    // The 200 item lines have 34 to 36 bytes each, 7090 in all. A limit of 4 blocks is 2048 bytes
    // with blocks of 512 and 4096 with blocks of 1024, so the output is too long for it in either
    // case.
    const std::string tool = fake_tool(
        "i=0\nwhile [ $i -lt 200 ]; do printf 'Item %d,a version text long enough\\n' $i; i=$((i + 1)); done\n"
        "printf 'Serial Number,5\\n'");
    // The last "sh" becomes $0 of the inner shell; without it the first word of the command would
    // be taken for $0 and be missing from "$@". The limit is inherited through exec, which also
    // makes the exporter's exit status the one the test sees.
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 4 && exec \"$@\"", "sh"};
    // The command comes as a list of words, and each is passed as an argument of its own, so "$@"
    // keeps blanks inside a word intact.
    for (const std::string &word : emulated(test_setting("exporter"))) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), {"--format=prometheus", "--output=" + output, "--tool=" + tool});
    // Started directly, since run_export has no place for a shell in front of the exporter. No
    // simulated board is set up: the script prints a fixed report.
    const ChildRun r = run_child(argv, clean_environment(), dir_);
    EXPECT_EQ(r.exit_status, 1);
    // The system's text for EFBIG. A write returns that error only if SIGXFSZ does not end the
    // process first.
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write " + output + ": File too large\n");
    EXPECT_EQ(read_file(output), "old\n");
    // The complete list, so a temporary file left behind under whatever name fails the test.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"fake_tool", "mil_board.prom"}));
}

// A write to a pipe without a reader raises SIGPIPE, which by default ends the process without a
// word. The message and status 1 show that the exporter got EPIPE from the write and handled it as
// an ordinary error.
TEST_F(Export, StdoutReaderGoneIsAWriteError)
{
    const ChildRun r = run_export({"--format=json", "--tool=" + TOOL}, "", Stdout::BrokenPipe);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "read_board_versions_export: cannot write standard output: Broken pipe\n");
}

} // namespace
