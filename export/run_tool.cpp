// SPDX-License-Identifier: MIT
// Runs the report tool as a child: no shell, the exporter's own environment,
// only descriptors 0, 1 and 2, its standard output and standard error read
// through pipes, its own process group, a deadline.
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export.h"

extern char **environ;

namespace {

// 64 bits: a 32-bit long of milliseconds overflows after 24.8 days of uptime,
// which a board in the field passes.
int64_t now_ms()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum Drained { DRAIN_DATA, DRAIN_AGAIN, DRAIN_END };

// Appends what is there to read, keeping at most CAPACITY bytes.
Drained drain(int fd, char *buffer, size_t capacity, size_t *length, bool *overflow)
{
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return DRAIN_AGAIN;
    }
    if (count <= 0) {
        return DRAIN_END;
    }
    const auto got = static_cast<size_t>(count);
    const size_t room = capacity - *length;
    const size_t kept = got < room ? got : room;
    std::memcpy(buffer + *length, chunk, kept);
    *length += kept;
    if (kept < got && overflow != nullptr) {
        *overflow = true;
    }
    return DRAIN_DATA;
}

// Takes what the pipe holds now without waiting for its end: once the tool has
// exited, a process it left behind may hold the pipe open for ever. Bounded by
// the buffer, so such a process cannot keep it busy either.
void drain_now(int fd, char *buffer, size_t capacity, size_t *length, bool *overflow)
{
    while (drain(fd, buffer, capacity, length, overflow) == DRAIN_DATA && *length < capacity) {
    }
    if (*length == capacity) {
        drain(fd, buffer, capacity, length, overflow); // one more read tells an overflow
    }
}

// The raw call: C libraries before glibc 2.34 have no wrapper, and headers
// before Linux 5.9 no number, which leaves the loop below.
int close_range_of(unsigned first, unsigned last)
{
    if (first > last) {
        return 0;
    }
#ifdef __NR_close_range
    return static_cast<int>(syscall(__NR_close_range, first, last, 0U));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Whatever the exporter inherited stays out of the tool. KEEP, the status
// pipe, closes on exec by itself. close_range needs Linux 5.9; older kernels
// get the loop.
void close_inherited(int keep)
{
    const auto kept = static_cast<unsigned>(keep);
    if (close_range_of(3, kept - 1) == 0 && close_range_of(kept + 1, ~0U) == 0) {
        return;
    }
    rlimit limit = {};
    const rlim_t highest =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < highest; ++fd) {
        if (fd != kept) {
            close(static_cast<int>(fd));
        }
    }
}

// What the child could not do, as the parent's message names it: the
// execution itself, or a step before it.
enum StartStep { STEP_EXECUTE, STEP_STANDARD_INPUT, STEP_DESCRIPTORS };
const char *const START_STEPS[] = {nullptr, "cannot open /dev/null for its standard input",
                                   "cannot set up its standard descriptors"};

[[noreturn]] void child_failed(int status_fd, StartStep step)
{
    const int failure[2] = {errno, step};
    (void)!write(status_fd, failure, sizeof(failure));
    _exit(EXIT_NOT_FOUND); // unseen: the parent takes errno from the pipe
}

// fork and exec, with a close-on-exec pipe that carries errno and the step
// that failed back (*STEP, nullptr for the execution itself): a
// failed start is told apart from a tool that ran and exited, on any system and
// under user-mode emulation alike (where posix_spawn cannot report it).
bool spawn(const char *tool, int out_fd, int err_fd, pid_t *child, int *error, const char **step)
{
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        *error = errno;
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        close(status_pipe[0]);
        close(status_pipe[1]);
        return false;
    }
    if (pid == 0) {
        // Its own group, so that the tool and whatever it starts end together.
        setpgid(0, 0);
        // What the exporter ignores or catches, the tool gets as default.
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // 0, 1 and 2 are open (the exporter saw to it), so none of the
        // descriptors below is one of them.
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            child_failed(status_pipe[1], STEP_STANDARD_INPUT);
        }
        if (dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            child_failed(status_pipe[1], STEP_DESCRIPTORS);
        }
        close_inherited(status_pipe[1]);
        char *argv[] = {const_cast<char *>(tool), nullptr};
        execve(tool, argv, environ);
        child_failed(status_pipe[1], STEP_EXECUTE);
    }
    // Set on both sides, so the group exists before either goes on.
    setpgid(pid, pid);
    close(status_pipe[1]);
    int failure[2] = {0, STEP_EXECUTE};
    ssize_t count = 0;
    do {
        count = read(status_pipe[0], failure, sizeof(failure));
    } while (count < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (count == static_cast<ssize_t>(sizeof(failure))) {
        waitpid(pid, nullptr, 0);
        *error = failure[0];
        *step = START_STEPS[failure[1]];
        return false;
    }
    *child = pid;
    *error = 0;
    return true;
}

// Wakes ppoll when the tool ends; the wait itself is done by has_exited.
void note_child(int) {}

// Whether the child has ended, without reaping it: while it stays a zombie its
// process group ID cannot be handed to another group.
bool has_exited(pid_t child)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

} // namespace

void run_tool(const char *tool, unsigned timeout_seconds, ToolRun *run)
{
    run->outcome = TOOL_NOT_STARTED;
    run->start_step = nullptr;
    run->out_length = 0;
    run->err_length = 0;
    run->out_overflow = false;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        run->start_error = errno;
        return;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        run->start_error = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    // SIGCHLD is caught (also if the caller left it ignored, which would reap
    // the tool behind our back). It and the stop signals are blocked except
    // while waiting, so the tool's exit or a stop that comes just before the
    // wait still wakes it, and the loop turns only on events.
    struct sigaction on_child = {};
    on_child.sa_handler = note_child;
    sigemptyset(&on_child.sa_mask);
    sigaction(SIGCHLD, &on_child, nullptr);
    sigset_t events;
    sigemptyset(&events);
    sigaddset(&events, SIGCHLD);
    add_stop_signals(&events);
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &events, &old_mask);
    // set_signals unblocked SIGCHLD and the stop signals: the mask the
    // exporter had is the one to wait with.
    const sigset_t wait_mask = old_mask;
    pid_t child = 0;
    const bool started = spawn(tool, out_pipe[1], err_pipe[1], &child, &run->start_error, &run->start_step);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!started) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return;
    }
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

    int64_t deadline = now_ms() + static_cast<int64_t>(timeout_seconds) * 1000;
    int sent = 0;
    bool stopped = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    for (;;) {
        if (has_exited(child)) {
            drain_now(fds[0].fd, run->out, MAX_REPORT_BYTES, &run->out_length, &run->out_overflow);
            drain_now(fds[1].fd, run->err, MAX_MESSAGE_BYTES, &run->err_length, nullptr);
            break;
        }
        // A signal to the exporter ends the tool as a timeout does.
        if (exporter_stop_signal != 0 && sent == 0) {
            deadline = now_ms();
            stopped = true;
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            if (sent == SIGKILL) {
                break; // SIGKILL is not refused; the wait below sees it through
            }
            sent = sent == 0 ? SIGTERM : SIGKILL;
            kill(-child, sent);
            deadline = now_ms() + TERM_GRACE_MS;
            continue;
        }
        // Until output, the tool's exit, a stop signal or the deadline.
        // At most the longest timeout: 32 bits hold it, and a 64-bit division
        // would need libgcc_s on a 32-bit target.
        const long left_ms = static_cast<long>(left);
        const timespec wait = {static_cast<time_t>(left_ms / 1000), (left_ms % 1000) * 1000000};
        if (ppoll(fds, 2, &wait, &wait_mask) < 0) {
            if (errno != EINTR) {
                break;
            }
            continue;
        }
        if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            drain(fds[0].fd, run->out, MAX_REPORT_BYTES, &run->out_length, &run->out_overflow) == DRAIN_END) {
            close(fds[0].fd);
            fds[0].fd = -1;
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            drain(fds[1].fd, run->err, MAX_MESSAGE_BYTES, &run->err_length, nullptr) == DRAIN_END) {
            close(fds[1].fd);
            fds[1].fd = -1;
        }
    }
    for (const pollfd &entry : fds) {
        if (entry.fd >= 0) {
            close(entry.fd);
        }
    }
    // Whatever the tool left running in its group ends with it.
    kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    run->out[run->out_length] = '\0';
    run->err[run->err_length] = '\0';
    if (sent != 0) {
        run->outcome = stopped ? TOOL_STOPPED : TOOL_TIMED_OUT;
        run->signal = WIFSIGNALED(status) ? WTERMSIG(status) : sent;
    } else if (WIFSIGNALED(status)) {
        run->outcome = TOOL_SIGNALLED;
        run->signal = WTERMSIG(status);
    } else {
        run->outcome = TOOL_EXITED;
        run->exit_code = WEXITSTATUS(status);
    }
}
