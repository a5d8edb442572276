// SPDX-License-Identifier: MIT
// Runs the report tool as a child: no shell, the exporter's own environment, its
// standard output and standard error read through pipes, a deadline.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export.h"

extern char **environ;

namespace {

// How long a tool has to end after SIGTERM before it gets SIGKILL.
constexpr long TERM_GRACE_MS = 2000;

long now_ms()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Appends what is there to read; false at end of file or on an error.
bool drain(int fd, char *buffer, size_t capacity, size_t *length, bool *overflow)
{
    char chunk[4096];
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (count <= 0) {
        return false;
    }
    const auto got = static_cast<size_t>(count);
    const size_t room = capacity - *length;
    const size_t kept = got < room ? got : room;
    std::memcpy(buffer + *length, chunk, kept);
    *length += kept;
    if (kept < got && overflow != nullptr) {
        *overflow = true;
    }
    return true;
}

// fork and exec, with a close-on-exec pipe that carries exec's errno back: a
// failed start is told apart from a tool that ran and exited, on any system and
// under user-mode emulation alike (where posix_spawn cannot report it).
bool spawn(const char *tool, int out_fd, int err_fd, pid_t *child, int *error)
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
        // The exporter ignores SIGPIPE to see write errors; the tool gets the default.
        std::signal(SIGPIPE, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
            const int failure = errno;
            (void)!write(status_pipe[1], &failure, sizeof(failure));
            _exit(127);
        }
        char *argv[] = {const_cast<char *>(tool), nullptr};
        execve(tool, argv, environ);
        const int failure = errno;
        (void)!write(status_pipe[1], &failure, sizeof(failure));
        _exit(127);
    }
    close(status_pipe[1]);
    int failure = 0;
    ssize_t count = 0;
    do {
        count = read(status_pipe[0], &failure, sizeof(failure));
    } while (count < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (count == static_cast<ssize_t>(sizeof(failure))) {
        waitpid(pid, nullptr, 0);
        *error = failure;
        return false;
    }
    *child = pid;
    *error = 0;
    return true;
}

} // namespace

void run_tool(const char *tool, unsigned timeout_seconds, ToolRun *run)
{
    run->outcome = TOOL_NOT_STARTED;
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
    pid_t child = 0;
    const bool started = spawn(tool, out_pipe[1], err_pipe[1], &child, &run->start_error);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!started) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }

    long deadline = now_ms() + static_cast<long>(timeout_seconds) * 1000;
    int sent = 0;
    int status = 0;
    bool exited = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    for (;;) {
        if (!exited && waitpid(child, &status, WNOHANG) == child) {
            exited = true;
        }
        if (exited && fds[0].fd < 0 && fds[1].fd < 0) {
            break;
        }
        const long left = deadline - now_ms();
        if (left <= 0) {
            // First SIGTERM, then SIGKILL; a child that is gone leaves only its
            // pipes, which whoever inherited them may hold open.
            if (exited || sent == SIGKILL) {
                break;
            }
            sent = sent == 0 ? SIGTERM : SIGKILL;
            kill(child, sent);
            deadline = now_ms() + TERM_GRACE_MS;
            continue;
        }
        // Short steps while only the exit is awaited: a closed pipe no longer wakes poll.
        const bool pipes_open = fds[0].fd >= 0 || fds[1].fd >= 0;
        const int wait_ms = pipes_open ? static_cast<int>(left < 100 ? left : 100) : 10;
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !drain(fds[0].fd, run->out, MAX_REPORT_BYTES, &run->out_length, &run->out_overflow)) {
            close(fds[0].fd);
            fds[0].fd = -1;
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !drain(fds[1].fd, run->err, MAX_MESSAGE_BYTES, &run->err_length, nullptr)) {
            close(fds[1].fd);
            fds[1].fd = -1;
        }
    }
    for (const pollfd &entry : fds) {
        if (entry.fd >= 0) {
            close(entry.fd);
        }
    }
    if (!exited) {
        if (sent == 0) {
            sent = SIGKILL;
        }
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    run->out[run->out_length] = '\0';
    run->err[run->err_length] = '\0';
    if (sent != 0) {
        run->outcome = TOOL_TIMED_OUT;
        run->signal = WIFSIGNALED(status) ? WTERMSIG(status) : sent;
    } else if (WIFSIGNALED(status)) {
        run->outcome = TOOL_SIGNALLED;
        run->signal = WTERMSIG(status);
    } else {
        run->outcome = TOOL_EXITED;
        run->exit_code = WEXITSTATUS(status);
    }
}
