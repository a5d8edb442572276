// SPDX-License-Identifier: MIT
// How the exporter starts the tool and reads it: a tool that cannot start or is
// missing beside it, the descriptors and signals the tool gets, the exporter
// started with descriptors closed or SIGCHLD ignored, a long tool path, a tool
// that closes one pipe first, writes more than is read, or leaves a process
// behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
#include "export_test.h"
#include "test_support.h"

namespace {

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
    if (GetParam().close_range_unsupported) {
        options.refused_call = __NR_close_range;
        options.refused_error = ENOSYS;
    }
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

} // namespace
