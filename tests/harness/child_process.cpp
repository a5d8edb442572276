// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <map>
#include <sstream>

// Starts programs in a forked child with chosen streams, environment and process state, then
// collects their output, exit status and trace for the test. run_with_simulator writes the
// scenario, builds the environment and command line and hands both to run_child, which forks, sets
// up the child, polls for its end and reads back the files it left in the scratch folder. Set-up
// failures in the child come back as exit statuses from 201 to 205, while those in the parent
// become test failures. The settings from test_setting supply the simulator's folder, the emulator
// and the timeout.
extern char **environ;

namespace {

// The waits below go in steps of 10 ms.
constexpr int TICKS_PER_SECOND = 100;

#if defined(__x86_64__)
constexpr unsigned OWN_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned OWN_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned OWN_AUDIT_ARCH = 0; // no filter: the option fails
#endif

// In the child: from here on the system call NUMBER fails with ERROR, in the
// child and all it starts.
bool answer_with_error(unsigned number, int error)
{
    // With no known architecture the filter could not tell whose call numbers it sees, so the
    // failure goes up through refuse and run_child's child exits with 205.
    if (OWN_AUDIT_ARCH == 0) {
        return false;
    }
    // Jump offsets count the instructions to skip. A matching architecture skips the first ALLOW;
    // another one falls into it, because the same number may mean a different call there. Then a
    // matching number runs into the ERRNO return, and other numbers skip it to reach the last
    // ALLOW. Adding or removing a line means recounting the offsets.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The order matters: without no_new_privs the kernel refuses a filter from a process that
    // lacks CAP_SYS_ADMIN.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In the child: from here on the system call NUMBER fails with ERROR, checked
// with a call that would fail otherwise (EBADF, EINVAL) for each of them.
bool refuse(long number, int error)
{
    return answer_with_error(static_cast<unsigned>(number), error) && syscall(number, -1, 0, 0) == -1 && errno == error;
}

} // namespace

// The configuration is parsed on the first call and kept for the life of the process, so the
// returned reference stays valid. A missing name adds a test failure and yields an empty string,
// and the caller carries on with that.
const std::string &test_setting(const char *name)
{
    // name='value' lines, as CMake writes them; no value holds a quote.
    static const std::map<std::string, std::string> settings = [] {
        std::map<std::string, std::string> read;
        std::istringstream lines(read_file(RBV_TEST_CONFIG));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t equals = line.find("='");
            if (line.empty() || line[0] == '#' || equals == std::string::npos || line.back() != '\'') {
                continue;
            }
            // The 3 stands for the equals sign and both quotes. For tool='/a' the line has 9
            // characters and equals is 4, so the value is the 2 characters from offset 6: /a. A
            // name given twice keeps its last value.
            read[line.substr(0, equals)] = line.substr(equals + 2, line.size() - equals - 3);
        }
        return read;
    }();
    static const std::string none;
    const auto found = settings.find(name);
    if (found == settings.end()) {
        ADD_FAILURE() << "no " << name << " in " << RBV_TEST_CONFIG;
        return none;
    }
    return found->second;
}

// Returns an empty string when the file cannot be opened, which callers cannot tell from an empty
// file; run_child relies on this in the modes that leave no child.out. Reading until fread gives 0
// needs no size in advance, which suits files under /proc.
std::string read_file(const std::string &path)
{
    std::string content;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        content.append(chunk, count);
    }
    std::fclose(file);
    return content;
}

void replace_all(std::string *text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains FROM is not
    // replaced again: with a to aa, aba becomes aabaa and the loop ends.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

bool write_file(const std::string &path, const std::string &content)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // Buffered data may reach the disk only here, so a full disk can show up in fclose alone. The
    // file is closed after a short write too.
    const bool closed = std::fclose(file) == 0;
    EXPECT_TRUE(written && closed) << path;
    return written && closed;
}

std::string make_scratch_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so pattern
    // itself becomes the folder's name.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/rbv-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    return pattern;
}

void remove_scratch_dir(const std::string &dir)
{
    DIR *folder = opendir(dir.c_str());
    if (folder != nullptr) {
        while (const dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                const std::string path = dir + "/" + name;
                // unlink fails on a folder, and that failure is what leads to the recursion. A
                // symbolic link is unlinked itself, so nothing behind it is touched.
                if (unlink(path.c_str()) != 0) {
                    remove_scratch_dir(path);
                }
            }
        }
        closedir(folder);
    }
    rmdir(dir.c_str());
}

// A folder that cannot be opened gives an empty list. Sorting is needed because readdir promises
// no order.
std::vector<std::string> folder_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (folder != nullptr) {
        while (const dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> clean_environment()
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // The first comparison drops a whole family of variables by prefix; the second includes
        // the equals sign, so a longer name that merely begins with LD_LIBRARY_PATH is kept.
        if (std::strncmp(*entry, "QEN_MIL_SIM_", 12) != 0 && std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) {
            env.emplace_back(*entry);
        }
    }
    return env;
}

std::vector<std::string> simulator_environment(const std::string &scenario, const std::string &trace)
{
    std::vector<std::string> env = clean_environment();
    env.push_back("LD_LIBRARY_PATH=" + test_setting("simulator_dir"));
    if (!scenario.empty()) {
        env.push_back("QEN_MIL_SIM_SCENARIO=" + scenario);
    }
    if (!trace.empty()) {
        env.push_back("QEN_MIL_SIM_TRACE=" + trace);
    }
    return env;
}

// The emulator setting is split at white space, so it may carry arguments of its own but no quoted
// blanks. An empty setting leaves just the program.
std::vector<std::string> emulated(const std::string &program)
{
    std::vector<std::string> words;
    std::istringstream emulator(test_setting("emulator"));
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    words.push_back(program);
    return words;
}

ChildRun run_child(const std::vector<std::string> &argv_words, const std::vector<std::string> &env_words,
                   const std::string &dir, Stdout mode, const ChildOptions &options)
{
    // exec takes pointers to writable strings, hence the copies. The pointer arrays below point
    // into them, so neither vector of strings may change once its pointers are taken.
    std::vector<std::string> env_strings = env_words;
    std::vector<std::string> argv_strings = argv_words;
    std::vector<char *> envp;
    for (std::string &entry : env_strings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &word : argv_strings) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const std::string out_path = dir + "/child.out";
    const std::string err_path = dir + "/child.err";
    std::fflush(nullptr);
    const pid_t child = fork();
    // The child cannot report through the test framework, so it leaves by _exit with a status: 201
    // a stream did not open, 202 exec failed, 203 the inherited descriptor, 204 the rename, 205
    // the refused call.
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = -1;
        int broken[2] = {-1, -1};
        if (mode == Stdout::File) {
            out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else if (mode == Stdout::SharedWithStderr) {
            // dup shares one file offset between both streams, so their writes follow each other
            // instead of overwriting. Opening the file twice would give two offsets.
            out = dup(err);
            unlink(out_path.c_str());
            // Open descriptors follow the file through the rename, so both streams end up in
            // child.out, where the parent looks for them.
            if (out >= 0 && rename(err_path.c_str(), out_path.c_str()) != 0) {
                _exit(204);
            }
        } else if (mode == Stdout::DevFull) {
            out = open("/dev/full", O_WRONLY);
        } else if (mode == Stdout::BrokenPipe && pipe(broken) == 0) {
            close(broken[0]);
            out = broken[1];
        }
        if (in < 0 || err < 0 || (mode != Stdout::Closed && out < 0)) {
            _exit(201);
        }
        dup2(in, 0);
        dup2(err, 2);
        if (mode == Stdout::Closed) {
            close(1);
        } else {
            dup2(out, 1);
        }
        // An open may have returned 0, 1 or 2 if this process lacked a standard stream; those
        // numbers are now the child's own streams and must stay. The check also skips the -1 of a
        // closed standard output.
        for (const int fd : {in, err, out}) {
            if (fd > 2) {
                close(fd);
            }
        }
        if (options.stdin_closed) {
            close(0);
        }
        if (options.stderr_closed) {
            close(2);
        }
        if (options.inherited_fd > 2) {
            const int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, options.inherited_fd) < 0) {
                _exit(203);
            }
            // With standard input closed above, open returns 0 here, and closing it after the copy
            // leaves 0 closed as asked. If open happened to return the wanted number itself, it
            // has to stay open.
            if (null != options.inherited_fd) {
                close(null);
            }
        }
        if (options.sigchld_ignored) {
            signal(SIGCHLD, SIG_IGN);
        }
        if (options.blocked_signal != 0) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, options.blocked_signal);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        }
        // Done last, so that the filter cannot disturb the set-up calls above; execvpe itself
        // already runs under it.
        if (options.refused_call != 0 && !refuse(options.refused_call, options.refused_error)) {
            _exit(205);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(202);
    }
    ChildRun result{};
    int status = 0;
    EXPECT_GT(child, 0) << std::strerror(errno);
    // The child may not have reached execvpe yet when this is called. Time spent in the callback
    // does not count towards the timeout.
    if (child > 0 && options.while_running) {
        options.while_running(child);
    }
    // A run that hangs is ended here, not left behind when the test gives up.
    pid_t waited = 0;
    // A child_timeout of 30 gives 3000 ticks of 10 ms. usleep may sleep longer, so this is a lower
    // bound on the real time.
    const int timeout_ticks = std::atoi(test_setting("child_timeout").c_str()) * TICKS_PER_SECOND;
    for (int tick = 0; tick < timeout_ticks && (waited = waitpid(child, &status, WNOHANG)) == 0; ++tick) {
        usleep(10000);
    }
    // Still 0 means that no poll saw the child end. The second waitpid blocks, so the killed child
    // is reaped and status is filled in: SIGKILL is 9, shown as 137.
    if (waited == 0) {
        kill(child, SIGKILL);
        waited = waitpid(child, &status, 0);
        ADD_FAILURE() << argv_words.front() << " did not end within " << timeout_ticks / TICKS_PER_SECOND << " s";
    }
    EXPECT_EQ(waited, child);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = mode == Stdout::SharedWithStderr ? "" : read_file(err_path);
    // Removed so that a later run in the same folder that writes no child.out does not read this
    // one's.
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

ChildRun run_with_simulator(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                            const SimulatorBoard &board, Stdout mode, const ChildOptions &options)
{
    // A scenario given as text wins over scenario_path. With neither, the string stays empty and
    // the variable is left out of the environment.
    std::string scenario = board.scenario_path;
    if (board.scenario != nullptr) {
        scenario = dir + "/scenario";
        write_file(scenario, *board.scenario);
    }
    std::string trace = board.trace_path;
    if (trace.empty() && board.trace) {
        trace = dir + "/trace";
        // A trace left by an earlier run must not pass for this one's if the program records
        // nothing.
        unlink(trace.c_str());
    }
    std::vector<std::string> env = simulator_environment(scenario, trace);
    env.insert(env.end(), board.extra_env.begin(), board.extra_env.end());
    std::vector<std::string> argv = emulated(program);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRun result = run_child(argv, env, dir, mode, options);
    // Only the trace file named here is read back; one the caller named is left for the caller to
    // read, and result.trace stays empty.
    if (board.trace_path.empty() && board.trace) {
        result.trace = read_file(trace);
    }
    return result;
}

std::vector<pid_t> processes_in_group(pid_t group)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        // pid (comm) state ppid pgrp ...; comm may hold anything but ends at the last ')'.
        const size_t close = stat.rfind(')');
        char state = 0;
        int parent = 0;
        int pgrp = 0;
        // For 42 (a) b) S 1 40 the scan starts after the last parenthesis and reads state S,
        // parent 1 and group 40. A process that ended since readdir gives an empty text and is
        // skipped, and state Z is left out because a zombie no longer runs.
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z') {
            found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}
