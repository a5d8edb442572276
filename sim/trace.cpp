// SPDX-License-Identifier: MIT
// Call trace: every line goes straight to the file, so a run that ends in the
// middle still leaves each call it made on record.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "message.h"
#include "sim.h"

void sim_trace(const char *format, ...)
{
    const char *path = std::getenv("QEN_MIL_SIM_TRACE");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above; clang 14 misreads it in C++
    int length = std::vsnprintf(line, sizeof(line) - 1, format, arguments);
    va_end(arguments);
    if (length < 0) {
        sim_fatal("%s: cannot format a trace line", sim_shown(path));
    }
    if (static_cast<size_t>(length) > sizeof(line) - 2) {
        length = static_cast<int>(sizeof(line) - 2);
    }
    line[length++] = '\n';

    // A regular file or a character device such as /dev/null; opened without
    // blocking, so a FIFO without a reader is refused instead of waited on.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        sim_fatal("%s: cannot open trace file: %s", sim_shown(path), std::strerror(errno));
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
        close(fd);
        sim_fatal("%s: cannot open trace file: not a regular file or character device", sim_shown(path));
    }
    const ssize_t written = write(fd, line, static_cast<size_t>(length));
    const int write_errno = errno;
    close(fd);
    if (written != length) {
        sim_fatal("%s: cannot write trace file: %s", sim_shown(path),
                  written < 0 ? std::strerror(write_errno) : "short write");
    }
}
