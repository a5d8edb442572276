// SPDX-License-Identifier: MIT
// Running a built program as a child, as a user's shell would, for the end-to-end tests.
#ifndef RBV_TESTS_CHILD_PROCESS_H
#define RBV_TESTS_CHILD_PROCESS_H

#include <string>
#include <vector>

enum class Stdout { File, DevFull, Closed };

struct ChildRun {
    std::string out;
    std::string err;
    int exit_status; // as a shell shows it: 128+N for signal N
};

std::string read_file(const std::string &path);
void replace_all(std::string *text, const std::string &from, const std::string &to);
// Writes CONTENT byte for byte; false (with a test failure) if it cannot.
bool write_file(const std::string &path, const std::string &content);

// A scratch folder for one test, removed with everything in it.
std::string make_scratch_dir();
void remove_scratch_dir(const std::string &dir);

// This process's environment without the simulator's variables and LD_LIBRARY_PATH.
std::vector<std::string> clean_environment();

// The program wrapped in the cross-compiling emulator, if the build has one.
std::vector<std::string> emulated(const std::string &program);

// Runs ARGV with exactly ENV, standard input from /dev/null, standard output and
// error into files in DIR (or standard output on /dev/full, or closed). A child
// that has not ended after two minutes (generous for qemu-arm) is killed and the
// test fails.
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &dir,
                   Stdout mode = Stdout::File);

#endif
