/* SPDX-License-Identifier: MIT */
/* The floor a collection is measured against: the tool run as the exporter
 * runs it (fork and exec, its standard output and error read through two
 * pipes), the same Prometheus text for a good report, written to a temporary
 * file that is synced and renamed over the output, and the folder synced;
 * the shortest way in C. It escapes what a label value must and checks
 * nothing more.
 *   minimal_collector TOOL OUTPUT */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report_contract.h"

/* Runs a tool once and turns its output into a metrics file. Control passes straight through run,
   format and replace, which share these static buffers: run fills report and message, format
   builds text from them, and replace writes text out. The lengths start at zero and say how many
   bytes are held, since the buffers are not terminated. */
static char report[65536], message[4096], text[1 << 19];
static size_t report_length, message_length, text_length;

static void fail(const char *step)
{
    perror(step);
    exit(1);
}

/* Appends to text and advances text_length; the length is cut to the room left, so the copy stays
   inside the buffer. */
static void put(const char *bytes, size_t length)
{
    if (length > sizeof(text) - text_length) {
        length = sizeof(text) - text_length;
    }
    memcpy(text + text_length, bytes, length);
    text_length += length;
}

static void put_text(const char *string) { put(string, strlen(string)); }

/* Escapes backslash, double quote and newline, which would otherwise end or break a quoted label
   value: a"b becomes a\"b, and a newline becomes a backslash and an n. */
static void put_label(const char *bytes, size_t length)
{
    size_t i;
    for (i = 0; i < length; ++i) {
        if (bytes[i] == '\\' || bytes[i] == '"') {
            put("\\", 1);
            put(bytes + i, 1);
        } else if (bytes[i] == '\n') {
            put("\\n", 2);
        } else {
            put(bytes + i, 1);
        }
    }
}

/* Reads what FD holds into BUFFER; 0 at its end. */
static int take(int fd, char *buffer, size_t capacity, size_t *length)
{
    char chunk[4096];
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0) {
        fail("read");
    }
    if ((size_t)count > capacity - *length) {
        count = (ssize_t)(capacity - *length);
    }
    memcpy(buffer + *length, chunk, (size_t)count);
    *length += (size_t)count;
    return count > 0;
}

/* Fills report and message from the tool's two streams and leaves its wait status in STATUS. */
static void run(const char *tool, int *status)
{
    int out[2], err[2];
    struct pollfd fds[2];
    pid_t child;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        /* The copies made by dup2 do not inherit close-on-exec, so 1 and 2 survive the exec while
           the pipe descriptors themselves close. */
        if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
            _exit(127);
        }
        execl(tool, tool, (char *)NULL);
        /* Reached only when the exec failed; _exit skips the parent's exit handlers and stdio
           buffers, which the child shares as copies. */
        _exit(127);
    }
    /* The parent must drop its write ends, or the reads would never see end of file after the tool
       exits. */
    close(out[1]);
    close(err[1]);
    fds[0].fd = out[0];
    fds[1].fd = err[0];
    fds[0].events = fds[1].events = POLLIN;
    /* Both pipes are served together, as a tool blocked on one full pipe would never finish the
       other. A finished pipe gets descriptor -1, which poll skips. */
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            fail("poll");
        }
        /* Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP. */
        if (fds[0].revents != 0 && !take(fds[0].fd, report, sizeof(report), &report_length)) {
            close(fds[0].fd);
            fds[0].fd = -1;
        }
        if (fds[1].revents != 0 && !take(fds[1].fd, message, sizeof(message), &message_length)) {
            close(fds[1].fd);
            fds[1].fd = -1;
        }
    }
    if (waitpid(child, status, 0) != child) {
        fail("waitpid");
    }
}

/* Builds text from the buffers and returns 1 for a good report, 0 for a failed one. A failed run
   yields its error message but no version lines. */
static int format(int status)
{
    static const char serial[] = RBV_SERIAL_NAME;
    const int success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    size_t start, end, comma, position = 0;
    char number[32];
    put_text("# HELP mil_board_report_success Whether the last board version report succeeded.\n"
             "# TYPE mil_board_report_success gauge\n");
    put_text(success ? "mil_board_report_success 1\n" : "mil_board_report_success 0\n");
    if (!success) {
        /* Trailing newlines would show up as escapes in the label, so "bad\n" is cut to "bad". */
        while (message_length > 0 && message[message_length - 1] == '\n') {
            --message_length;
        }
        put_text("# HELP mil_board_report_error_info The failure message of the last board version report.\n"
                 "# TYPE mil_board_report_error_info gauge\n"
                 "mil_board_report_error_info{message=\"");
        put_label(message, message_length);
        put_text("\"} 1\n");
        return 0;
    }
    /* Each pass takes one line, split at its first comma. For "A,1\nB,2" the first pass has start
       0, comma 1 and end 3, and the next starts at 4. A last line without a newline still counts. */
    for (start = 0; start < report_length; start = end + 1) {
        for (end = start; end < report_length && report[end] != '\n'; ++end) {
        }
        for (comma = start; comma < end && report[comma] != ','; ++comma) {
        }
        /* The lengths are compared first, so a name that merely begins with the serial name does
           not match. */
        if (comma - start == sizeof(serial) - 1 && memcmp(report + start, serial, sizeof(serial) - 1) == 0) {
            put_text("# HELP mil_board_info The board's serial number.\n"
                     "# TYPE mil_board_info gauge\n"
                     "mil_board_info{serial_number=\"");
            put(report + comma + 1, end - comma - 1);
            put_text("\"} 1\n");
            continue;
        }
        if (position == 0) {
            put_text("# HELP mil_board_version_info Version items reported by the MIL data-bus interface board.\n"
                     "# TYPE mil_board_version_info gauge\n");
        }
        /* Counts from 1 and passes over the serial line; the number keeps items with equal name
           and version apart. */
        snprintf(number, sizeof(number), "%zu", ++position);
        put_text("mil_board_version_info{position=\"");
        put_text(number);
        put_text("\",item=\"");
        put_label(report + start, comma - start);
        put_text("\",version=\"");
        /* Without a comma, comma equals end: the whole line is the item and the version is empty. */
        put_label(report + comma + 1, comma < end ? end - comma - 1 : 0);
        put_text("\"} 1\n");
    }
    return 1;
}

/* Writes text to a temporary file beside PATH and renames it into place, so a reader sees the old
   file or the new one. */
static void replace(const char *path)
{
    const char *slash = strrchr(path, '/');
    const int folder_length = slash == NULL ? 0 : (int)(slash - path + 1);
    char temporary[4096], folder[4096] = ".";
    mode_t mask;
    size_t done = 0;
    int fd;
    if (folder_length > 0) {
        snprintf(folder, sizeof(folder), "%.*s", folder_length, path);
    }
    /* For "/a/b" folder is "/a/" and the template "/a/.b.XXXXXX"; the same folder keeps the rename
       within one file system. */
    snprintf(temporary, sizeof(temporary), "%s.%s.XXXXXX", folder_length > 0 ? folder : "", path + folder_length);
    fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        fail("mkostemp");
    }
    /* The mask can be read only by setting it, so it is put back at once. mkostemp creates the
       file as 0600; a mask of 022 makes it 0644. */
    mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        fail("fchmod");
    }
    /* write may take fewer bytes than asked, so the loop resumes after those done. */
    while (done < text_length) {
        const ssize_t count = write(fd, text + done, text_length - done);
        if (count < 0) {
            fail("write");
        }
        done += (size_t)count;
    }
    /* The data is synced before the rename, so that the new name does not reach the disk ahead of
       its contents. */
    if (fsync(fd) != 0 || close(fd) != 0) {
        fail("fsync");
    }
    if (rename(temporary, path) != 0) {
        fail("rename");
    }
    /* Syncing the folder makes the rename itself durable. */
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0 || close(fd) != 0) {
        fail("folder fsync");
    }
}

int main(int argc, char **argv)
{
    int status = 0, success;
    if (argc != 3) {
        fputs("usage: minimal_collector TOOL OUTPUT\n", stderr);
        return 2;
    }
    run(argv[1], &status);
    success = format(status);
    /* A failed report is written too; only the exit status differs. */
    replace(argv[2]);
    return success ? 0 : 1;
}
