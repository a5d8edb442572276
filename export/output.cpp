// SPDX-License-Identifier: MIT
// Where the result goes: standard output, or a file replaced whole, never a
// device, a FIFO or a link in its place.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "export.h"

int directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
}

namespace {

// What a temporary output file's name adds, beside a leading dot.
constexpr char TEMPORARY_SUFFIX[] = ".XXXXXX";
// Its X's, which mkostemp replaces.
constexpr size_t TEMPORARY_RANDOM = sizeof(TEMPORARY_SUFFIX) - 2;

// rw-r--r--: the file's mode where the file system keeps modes.
constexpr mode_t REPORT_MODE = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

const char *file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "of another kind";
    }
}

} // namespace

// The output is replaced by a rename: anything but a regular file (a device, a
// FIFO, a link whose target would be left alone) is refused before the tool runs.
int check_output(const char *path)
{
    struct stat info = {};
    const bool found = lstat(path, &info) == 0;
    const int error = found ? 0 : errno;
    // The temporary file's path is up to a dot and TEMPORARY_SUFFIX longer.
    if (error == ENAMETOOLONG || std::strlen(path) + sizeof(TEMPORARY_SUFFIX) >= PATH_MAX) {
        char reason[64];
        std::snprintf(reason, sizeof(reason), "': %s", std::strerror(ENAMETOOLONG));
        say("--output: cannot use '", whole(path), reason);
        return EXIT_USAGE;
    }
    if (!found || S_ISREG(info.st_mode)) {
        return 0; // a missing file is made; other errors show when it is written
    }
    char reason[64];
    std::snprintf(reason, sizeof(reason), "': it is %s, not a regular file", file_kind(info.st_mode));
    say("--output: refusing to replace '", whole(path), reason);
    return EXIT_USAGE;
}

namespace {

void write_result(std::FILE *out, Format format, const Report *report)
{
    if (format == FORMAT_PROMETHEUS) {
        write_prometheus(out, report);
    } else {
        write_json(out, report);
    }
}

int write_failed(const char *what, int error)
{
    char reason[128];
    std::snprintf(reason, sizeof(reason), ": %s", std::strerror(error));
    say("cannot write ", whole(what), reason);
    return -1;
}

// Whether NAME is PREFIX and as many letters or digits as mkostemp puts in.
bool is_leftover(const char *name, const char *prefix, size_t prefix_length)
{
    if (std::strncmp(name, prefix, prefix_length) != 0 || std::strlen(name) != prefix_length + TEMPORARY_RANDOM) {
        return false;
    }
    for (const char *at = name + prefix_length; *at != '\0'; ++at) {
        const char c = *at;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Reads the folder through FOLDER_FD itself, with the raw call into a buffer
// of its own: opendir would allocate, and cost more than the rest of the write.
void remove_leftovers(int folder_fd, const char *prefix, size_t prefix_length)
{
    alignas(dirent64) char entries[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, folder_fd, entries, sizeof(entries));
        if (got <= 0) {
            return;
        }
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            struct stat info = {};
            if (is_leftover(entry->d_name, prefix, prefix_length) &&
                (entry->d_type == DT_REG ||
                 (entry->d_type == DT_UNKNOWN && fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(info.st_mode)))) {
                unlinkat(folder_fd, entry->d_name, 0);
            }
        }
    }
}

// A run cut short (a power cut, SIGKILL) leaves its temporary file behind.
// Each run holds a shared lock on the folder while its temporary file exists;
// one that gets the lock exclusively first knows that no run is writing there,
// and removes what earlier runs for the same output left: only the names this
// writer makes (PREFIX and mkostemp's letters or digits), only regular files. flock
// is the kernel's own on local file systems, FAT and FUSE mounts included;
// where it is refused (some network file systems), nothing is removed.
void lock_folder(int folder_fd, const char *prefix, size_t prefix_length)
{
    if (flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {
        remove_leftovers(folder_fd, prefix, prefix_length);
    } else if (errno != EWOULDBLOCK) {
        return;
    }
    // Waits at most for another run's removal of leftovers.
    while (flock(folder_fd, LOCK_SH) != 0 && errno == EINTR) {
        if (exporter_stop_signal != 0) {
            end_by_signal();
        }
    }
}

// The temporary file made from the template TEMPORARY, written, synced and
// renamed over PATH, as write_file says; FOLDER_FD, if not -1, is PATH's folder.
int write_temporary(const char *path, char *temporary, int folder_fd, Format format, const Report *report)
{
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        return write_failed(path, errno);
    }
    // mkostemp makes it 0600, but a report is read by another user (the node
    // exporter's), whatever the caller's umask. A file system without modes
    // (FAT) refuses fchmod (ENOSYS, or EPERM where the mount fixes the modes)
    // and gives every file the mount's mode, which counts if others can read
    // it. One that keeps modes and refuses the change leaves it 0600: a report
    // the node exporter could not read, so a failed write.
    std::FILE *out = fdopen(fd, "w");
    int refused = 0;
    struct stat info = {};
    if (out != nullptr && fchmod(fd, REPORT_MODE) != 0) {
        refused = errno;
        if ((refused == ENOSYS || refused == EPERM) && fstat(fd, &info) == 0 && (info.st_mode & S_IROTH) != 0) {
            refused = 0;
        }
    }
    if (out == nullptr || refused != 0) {
        const int error = out == nullptr ? errno : refused;
        if (out != nullptr) {
            std::fclose(out);
        } else {
            close(fd);
        }
        unlink(temporary);
        if (refused == ENOSYS || refused == EPERM) {
            char reason[160];
            std::snprintf(reason, sizeof(reason), ": mode %04o refused (%s), and others cannot read mode %04o",
                          static_cast<unsigned>(REPORT_MODE), std::strerror(error),
                          static_cast<unsigned>(info.st_mode & 07777));
            say("cannot write ", whole(path), reason);
            return -1;
        }
        return write_failed(path, error);
    }
    write_result(out, format, report);
    int error = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0 || fsync(fd) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    // A stop request either comes before the rename, and the old file stays,
    // or after it; never in between.
    sigset_t old_mask;
    block_stop_signals(&old_mask);
    if (error == 0 && exporter_stop_signal != 0) {
        std::fclose(out);
        unlink(temporary);
        end_by_signal();
    }
    if (error == 0 && rename(temporary, path) != 0) {
        error = errno;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0) {
        std::fclose(out);
        unlink(temporary);
        return write_failed(path, error);
    }
    // The file stays open across the rename and is synced once more: FAT
    // writes a renamed file's directory entry only when it writes the file's
    // inode back, which the folder's fsync does not do. Then the folder, for
    // file systems that keep the name in the folder alone.
    const int synced = fsync(fd) == 0 ? 0 : errno;
    std::fclose(out);
    if (folder_fd >= 0) {
        fsync(folder_fd);
    }
    if (synced != 0) {
        // In place, but not known to be on the disk: not a finished run.
        char reason[128];
        std::snprintf(reason, sizeof(reason), " after the rename: %s", std::strerror(synced));
        say("cannot sync ", whole(path), reason);
        return -1;
    }
    return 0;
}

} // namespace

// Replaces PATH as a whole: a temporary file in its folder, synced, renamed over
// it, so a scrape never sees half a file; on any failure before the rename
// PATH stays as it was.
int write_file(const char *path, Format format, const Report *report)
{
    const int folder_length = directory_length(path);
    const char *name = path + folder_length;
    char folder[PATH_MAX] = ".";
    if (folder_length > 0) {
        std::snprintf(folder, sizeof(folder), "%.*s", folder_length, path);
    }
    // ".NAME.XXXXXX", with NAME cut so that the temporary name fits wherever
    // NAME itself does.
    const long name_max = pathconf(folder, _PC_NAME_MAX);
    const size_t room = (name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX) - sizeof(TEMPORARY_SUFFIX);
    const size_t kept = std::min(std::strlen(name), room);
    char temporary[PATH_MAX];
    if (std::snprintf(temporary, sizeof(temporary), "%.*s.%.*s%s", folder_length, path, static_cast<int>(kept), name,
                      TEMPORARY_SUFFIX) >= static_cast<int>(sizeof(temporary))) {
        return write_failed(path, ENAMETOOLONG);
    }
    const int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        lock_folder(folder_fd, temporary + folder_length, std::strlen(temporary + folder_length) - TEMPORARY_RANDOM);
    }
    const int written = write_temporary(path, temporary, folder_fd, format, report);
    if (folder_fd >= 0) {
        close(folder_fd); // and the lock with it
    }
    return written;
}

int write_stdout(Format format, const Report *report)
{
    write_result(stdout, format, report);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return write_failed("standard output", errno != 0 ? errno : EIO);
    }
    return 0;
}
