// SPDX-License-Identifier: MIT
// How the exporter stops: a stop signal or a timeout ends the tool's whole
// group and keeps the old output, also when gdb holds the exporter where no
// timing can hit; and a tool that ends just before the wait is seen at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "export_test.h"
#include "test_support.h"

namespace {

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

// Stopped while the tool hangs: the tool's group ends, the old output stays as
// it was, nothing is left behind, and the exporter ends by that signal; also
// when the parent started it with that signal blocked. Every signal that ends
// a process by default does so, the real-time ones included.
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
    {"SIGUSR1", SIGUSR1, false},
    {"SIGUSR2", SIGUSR2, false},
    {"SIGALRM", SIGALRM, false},
    {"SIGVTALRM", SIGVTALRM, false},
    {"SIGPROF", SIGPROF, false},
    {"SIGIO", SIGIO, false},
    {"SIGPWR", SIGPWR, false},
    {"SIGXCPU", SIGXCPU, false},
    {"SIGSTKFLT", SIGSTKFLT, false},
    {"SIGALRMBlockedByParent", SIGALRM, true},
    {"FirstRealTimeSignal", SIGRTMIN, false}, // a number known at run time only
    {"LastRealTimeSignal", SIGRTMAX, false},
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
    const std::vector<std::string> argv = exporter_under_gdb(
        {std::string("break ") + c.call},
        "python " + HELD_EXPORTER +
            "; import signal; os.kill(pid, signal.SIGTERM) if ours else "
            "gdb.write('not signalled: pid %d is not the exporter held here\\n' % pid)",
        {"--format=prometheus", "--timeout=60", "--output=" + output, "--tool=" + (c.blocked_by_parent ? TOOL : tool)});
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
    const std::vector<std::string> argv =
        exporter_under_gdb({"break ppoll"}, "source " + script, {"--format=json", "--timeout=60", "--tool=" + tool});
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

} // namespace
