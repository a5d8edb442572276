// SPDX-License-Identifier: MIT
// Running a built program as a child, as a user's shell would, for the end-to-end tests.
#ifndef RBV_TESTS_CHILD_PROCESS_H
#define RBV_TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// BrokenPipe: a pipe whose reading end is already closed. SharedWithStderr: one
// file for both streams, in the order written, as `>log 2>&1` or the journal
// gives them (ChildRun::out holds both).
enum class Stdout { File, DevFull, Closed, BrokenPipe, SharedWithStderr };

// How else the child starts, as schedulers and callers may start it.
struct ChildOptions {
    bool stdin_closed = false;
    bool stderr_closed = false;
    // A descriptor left open for the child, as a careless parent leaves one: 0 for none.
    int inherited_fd = 0;
    // SIGCHLD ignored, as a careless parent leaves it (it survives exec).
    bool sigchld_ignored = false;
    // A signal blocked, as a careless parent leaves it (the mask survives exec): 0 for none.
    int blocked_signal = 0;
    // A system call (its number, __NR_...) answered with REFUSED_ERROR, as a
    // kernel or file system without it answers it (close_range before Linux
    // 5.9: ENOSYS; fchmod on FAT through FUSE: ENOSYS; flock where locks are
    // refused: ENOLCK): a seccomp filter that the child and all it starts
    // inherit. Native builds only; a test failure where it cannot be set. 0: none.
    long refused_call = 0;
    int refused_error = 0;
    // Called once the child runs, with its process ID; the wait starts after it.
    std::function<void(pid_t)> while_running;
};

struct ChildRun {
    std::string out;
    std::string err;
    int exit_status;   // as a shell shows it: 128+N for signal N
    std::string trace; // run_with_simulator: the simulator's call trace
};

// A setting of this build's test configuration (test_config.sh): "tool",
// "exporter", "tool_for_exporter", "simulator_dir", "emulator", "version",
// "data_dir", "child_timeout", ...; a test fails on one it does not have.
const std::string &test_setting(const char *name);

std::string read_file(const std::string &path);
void replace_all(std::string *text, const std::string &from, const std::string &to);
// Writes CONTENT byte for byte; false (with a test failure) if it cannot.
bool write_file(const std::string &path, const std::string &content);

// A scratch folder for one test, removed with everything in it.
std::string make_scratch_dir();
void remove_scratch_dir(const std::string &dir);
// The names in DIR, sorted, without "." and "..".
std::vector<std::string> folder_entries(const std::string &dir);

// This process's environment without the simulator's variables and LD_LIBRARY_PATH.
std::vector<std::string> clean_environment();

// The environment of a run against the simulator: the clean environment,
// LD_LIBRARY_PATH naming the simulator (so the same binary is tested in a build
// that links the real library too), and the scenario and trace files, if named.
std::vector<std::string> simulator_environment(const std::string &scenario = "", const std::string &trace = "");

// The program wrapped in the cross-compiling emulator, if the build has one.
std::vector<std::string> emulated(const std::string &program);

// The board a run against the simulator sees, and what it records.
struct SimulatorBoard {
    const std::string *scenario = nullptr; // written to DIR/scenario; null: the default board
    std::string scenario_path;             // a file of the caller's instead (a FIFO, a folder, ...)
    bool trace = true;                     // the calls traced to DIR/trace, returned in ChildRun::trace
    std::string trace_path;                // a trace file of the caller's instead
    std::vector<std::string> extra_env;    // further variables, as set by the caller
};

// Runs PROGRAM (through the emulator, if any) with ARGS against the simulator
// in the scratch folder DIR, on BOARD: the one way every test runs a built
// binary on a simulated board.
ChildRun run_with_simulator(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                            const SimulatorBoard &board = {}, Stdout mode = Stdout::File,
                            const ChildOptions &options = {});

// Runs ARGV with exactly ENV, standard input from /dev/null, standard output and
// error into files in DIR (or standard output as MODE says), changed as OPTIONS
// say. A child that has not ended after child_timeout seconds is killed and
// the test fails.
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &dir,
                   Stdout mode = Stdout::File, const ChildOptions &options = {});

// The processes, zombies aside, whose process group is GROUP.
std::vector<pid_t> processes_in_group(pid_t group);

#endif
