// SPDX-License-Identifier: MIT
// The exporter's output: the exact bytes of both forms and the exit status,
// the file it replaces, the paths it refuses to replace and the names it takes,
// --help and --version.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "default_board.h"
#include "export_test.h"
#include "qen_mil.h"
#include "test_support.h"

namespace {

const std::string ERROR_HEAD =
    "# HELP mil_board_report_error_info The failure message of the last board version report.\n"
    "# TYPE mil_board_report_error_info gauge\n";
// The default board's .prom, as tests/data holds it.
const std::string DEFAULT_PROM = fixture("default.prom");
// The version lines of the default board's .prom.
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
// The default board's versions without the last item's, in either form.
const std::string DEFAULT_VERSIONS_BUT_LAST =
    DEFAULT_VERSIONS.substr(0, DEFAULT_VERSIONS.rfind("mil_board_version_info{"));
const std::string DEFAULT_JSON_VERSIONS_BUT_LAST = DEFAULT_JSON_VERSIONS.substr(0, DEFAULT_JSON_VERSIONS.rfind(",{"));
const std::string DEFAULT_JSON_SERIAL = ",\"serial_number\":" + default_board().serial_number + "}\n";
const std::string DEFAULT_PROM_SERIAL = "serial_number=\"" + default_board().serial_number + "\"";

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    replace_all(&text, from, to);
    return text;
}

// Texts a user's script typically trips over: quotes, backslashes, commas, an
// empty name, control characters, bytes that are not UTF-8, and two items alike.
const std::string AWKWARD_TEXTS = read_file(test_setting("data_dir") + "/awkward_texts.scenario");

// A text of LENGTH bytes whose every piece differs: a quote (escaped in both
// forms), the item's TAG and a counter, so that bytes repeated or lost where
// the output crosses a buffer show.
std::string patterned(char tag, size_t length)
{
    std::string text;
    for (unsigned piece = 0; text.size() < length; ++piece) {
        text += '"';
        text += tag;
        text += std::to_string(piece % 100 / 10) + std::to_string(piece % 10);
    }
    return text.substr(0, length);
}

// Every item present with its longest name and version, each distinct: the
// output is longer than one buffer of the exporter's.
const char LONG_TAGS[] = "abcdefghijkl";
const int LONG_ITEMS[] = {2, 4, 5, 14, 6, 13};
std::string long_texts_scenario()
{
    std::string scenario = "item.14.status 0\n";
    for (size_t i = 0; i < 6; ++i) {
        const std::string id = std::to_string(LONG_ITEMS[i]);
        scenario += "item." + id + ".name " + patterned(LONG_TAGS[2 * i], QEN_MIL_DESCRIPTION_SIZE - 1) + "\n";
        scenario += "item." + id + ".version " + patterned(LONG_TAGS[2 * i + 1], QEN_MIL_VERSION_TEXT_SIZE - 1) + "\n";
    }
    return scenario;
}
std::string long_texts_prometheus()
{
    std::string out = SUCCESS_HEAD + "mil_board_report_success 1\n" + VERSIONS_HEAD;
    for (size_t i = 0; i < 6; ++i) {
        out += "mil_board_version_info{position=\"" + std::to_string(i + 1) + "\",item=\"" +
               replaced(patterned(LONG_TAGS[2 * i], QEN_MIL_DESCRIPTION_SIZE - 1), "\"", "\\\"") + "\",version=\"" +
               replaced(patterned(LONG_TAGS[2 * i + 1], QEN_MIL_VERSION_TEXT_SIZE - 1), "\"", "\\\"") + "\"} 1\n";
    }
    return out + serial_lines(default_board().serial_number.c_str());
}
std::string long_texts_json()
{
    std::string out = "{\"versions\":[";
    for (size_t i = 0; i < 6; ++i) {
        out += std::string(i == 0 ? "" : ",") + "{\"name\":\"" +
               replaced(patterned(LONG_TAGS[2 * i], QEN_MIL_DESCRIPTION_SIZE - 1), "\"", "\\\"") + "\",\"version\":\"" +
               replaced(patterned(LONG_TAGS[2 * i + 1], QEN_MIL_VERSION_TEXT_SIZE - 1), "\"", "\\\"") + "\"}";
    }
    return out + "]" + DEFAULT_JSON_SERIAL;
}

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
     replaced(DEFAULT_PROM, DEFAULT_PROM_SERIAL, "serial_number=\"4294967295\""), 0},
    {"LargestSerialNumberJson", "serial 4294967295\n", "json",
     replaced(DEFAULT_JSON, DEFAULT_JSON_SERIAL, ",\"serial_number\":4294967295}\n"), 0},
    {"SmallestSerialNumberJson", "serial 0\n", "json",
     replaced(DEFAULT_JSON, DEFAULT_JSON_SERIAL, ",\"serial_number\":0}\n"), 0},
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
    {"LongerThanOneBufferPrometheus", long_texts_scenario(), "prometheus", long_texts_prometheus(), 0},
    {"LongerThanOneBufferJson", long_texts_scenario(), "json", long_texts_json(), 0},
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

TEST(ExportOutputFixture, LongCasesAreLongerThanOneBuffer)
{
    // The cases above prove the buffer's edge only while they cross it.
    EXPECT_GT(long_texts_prometheus().size(), 4096U);
    EXPECT_GT(long_texts_json().size(), 4096U);
}

class ExportOutput : public Export, public testing::WithParamInterface<OutputCase> {};

TEST_P(ExportOutput, ExactBytesAndExitStatus)
{
    const OutputCase &c = GetParam();
    const ChildRun r = run_export({std::string("--format=") + c.format, "--tool=" + TOOL}, c.scenario);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOutput, testing::ValuesIn(OUTPUTS), CaseName());

// A failed report's last line is its serial number only when the message is
// the close's, label and separator whole: an empty description (a board
// library may give one) keeps it the close's, a label without its separator
// does not.
struct CloseMessageCase {
    const char *name;
    const char *message;
    const char *json;
};

const CloseMessageCase CLOSE_MESSAGES[] = {
    {"EmptyDescription", "ApiClose: ",
     "{\"error\":\"ApiClose: \",\"exit_status\":255,\"versions\":[{\"name\":\"A\",\"version\":\"1\"}],"
     "\"serial_number\":7}\n"},
    {"LabelWithoutSeparator", "ApiClose:x",
     "{\"error\":\"ApiClose:x\",\"exit_status\":255,\"versions\":[{\"name\":\"A\",\"version\":\"1\"},"
     "{\"name\":\"Serial Number\",\"version\":\"7\"}]}\n"},
};

void PrintTo(const CloseMessageCase &c, std::ostream *os) { *os << c.name; }

class ExportCloseMessage : public Export, public testing::WithParamInterface<CloseMessageCase> {};

TEST_P(ExportCloseMessage, SerialNumberOnlyAfterTheClose)
{
    const CloseMessageCase &c = GetParam();
    const std::string tool =
        fake_tool(std::string("printf 'A,1\\nSerial Number,7\\n'\nprintf '%s' '") + c.message + "' >&2\nexit 255");
    const ChildRun r = run_export({"--format=json", "--tool=" + tool});
    EXPECT_EQ(r.out, c.json);
    EXPECT_EQ(r.exit_status, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportCloseMessage, testing::ValuesIn(CLOSE_MESSAGES), CaseName());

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
