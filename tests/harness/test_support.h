// SPDX-License-Identifier: MIT
// What the C++ tests share beside running a child: a scratch folder per
// test, and test names from the names of table rows.
#ifndef RBV_TESTS_TEST_SUPPORT_H
#define RBV_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

// One line of python for gdb at a breakpoint: pid, and ours when pid is the
// exporter held there, a child of this gdb. Only such a pid is ever signalled:
// an exporter that ended before the breakpoint shows as pid 0, and kill(0)
// would signal the whole test run.
inline const std::string HELD_EXPORTER =
    "import os; pid = gdb.selected_inferior().pid; ours = pid > 0 and int(open('/proc/%d/stat' % "
    "pid).read().rsplit(')', 1)[1].split()[1]) == os.getpid() and os.path.realpath('/proc/%d/exe' % pid) == "
    "os.path.realpath(gdb.current_progspace().filename)";

// gdb running the exporter with EXPORTER_ARGS until UNTIL_HELD (gdb commands
// that set where it stops, "break ppoll", say), then WHEN_HELD, a gdb command,
// and on to the exporter's end; a SIGTERM passes to the exporter unseen.
inline std::vector<std::string> exporter_under_gdb(const std::vector<std::string> &until_held,
                                                   const std::string &when_held,
                                                   const std::vector<std::string> &exporter_args)
{
    std::vector<std::string> argv = {"gdb", "-q", "-batch", "-nx"};
    std::vector<std::string> commands = {"set startup-with-shell off", "handle SIGTERM nostop noprint pass"};
    commands.insert(commands.end(), until_held.begin(), until_held.end());
    commands.insert(commands.end(), {"run", "delete", when_held, "continue"});
    for (const std::string &command : commands) {
        argv.insert(argv.end(), {"-ex", command});
    }
    argv.insert(argv.end(), {"--args", test_setting("exporter")});
    argv.insert(argv.end(), exporter_args.begin(), exporter_args.end());
    return argv;
}

// The simulator's environment for a program run under gdb: LeakSanitizer
// cannot work under ptrace and would fail a normal exit (the other tests look
// for leaks).
inline std::vector<std::string> under_gdb_environment()
{
    std::vector<std::string> env;
    for (const std::string &variable : simulator_environment()) {
        if (variable.rfind("ASAN_OPTIONS=", 0) != 0) {
            env.push_back(variable);
        }
    }
    env.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
    return env;
}

// A test with a scratch folder of its own, removed with everything in it.
class ScratchFolder : public testing::Test {
protected:
    void SetUp() override { dir_ = make_scratch_dir(); }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

namespace {

// A row of a case table names its test by its name.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

} // namespace

#endif
