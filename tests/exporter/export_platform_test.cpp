// SPDX-License-Identifier: MIT
// The built exporter where boards really are: a FAT data partition, a run
// under nohup or in a shell's background, a system without /proc, a stop once
// the new file is in place, and the longest paths an output may have.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

const std::string TOOL = test_setting("tool_for_exporter");
const std::string DATA = test_setting("data_dir");
const std::string DEFAULT_PROM = read_file(DATA + "/default.prom");
const std::string DEFAULT_JSON = read_file(DATA + "/default.json");
const std::string PROGRAM = "read_board_versions_export: ";

bool on_path(const char *program)
{
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class ExportPlatform : public ScratchFolder {
protected:
    // A stand-in tool that says it has started, waits for the file "go", then
    // runs the real tool: a signal sent once it has started comes while the
    // exporter waits for it.
    std::string waiting_tool()
    {
        const std::string tool = path("waiting_tool");
        write_file(tool, "#!/bin/sh\ntouch " + path("started") + "\nwhile [ ! -e " + path("go") +
                             " ]; do sleep 0.02; done\nexec " + TOOL + "\n");
        chmod(tool.c_str(), 0755);
        return tool;
    }

    void wait_for(const std::string &file) const
    {
        const int ticks = std::atoi(test_setting("child_timeout").c_str()) * 100;
        for (int tick = 0; tick < ticks && access(file.c_str(), F_OK) != 0; ++tick) {
            usleep(10000);
        }
    }

    std::vector<std::string> entries(const std::string &folder) const { return folder_entries(folder); }

    // Why the namespaces these rows mount in are refused here (a chroot, a
    // container or the kernel's settings), or "" where they are granted.
    std::string namespaces_refused() const
    {
        const ChildRun probe = run_child(
            {"unshare", "--mount", "--map-root-user", "--pid", "--fork", "sh", "-c", "mount -t tmpfs none /proc"},
            clean_environment(), dir_);
        return probe.exit_status == 0 ? "" : "needs unshare --mount --map-root-user --pid, refused here: " + probe.err;
    }

    // ARGS after the exporter, through the emulator if any.
    std::vector<std::string> exporter_with(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = emulated(test_setting("exporter"));
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// A FAT file system has no modes: through FUSE, fchmod answers ENOSYS, and
// the file has the mode the mount gives every file. Where others can read
// that (a mount under umask 022, 0755), the report is written there and
// replaces the old one; where they cannot (umask 077, 0700), the node
// exporter could not read it: a failed write that keeps the old file. A user
// namespace holds the mount, and a PID namespace of its own ends the FUSE
// daemon with it.
struct FatMount {
    const char *umask;
    bool written;
};

const FatMount FAT_MOUNTS[] = {{"022", true}, {"077", false}};

TEST_F(ExportPlatform, FatPartitionGetsTheReport)
{
    for (const char *needed : {"fusefat", "mkfs.fat"}) {
        ASSERT_TRUE(on_path(needed) || access((std::string("/usr/sbin/") + needed).c_str(), X_OK) == 0)
            << needed << " is needed for this test (apt-get install fusefat dosfstools)";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "/dev/fuse cannot be opened here: " << std::strerror(errno);
    }
    if (const std::string refused = namespaces_refused(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    for (const FatMount &fat : FAT_MOUNTS) {
        SCOPED_TRACE(std::string("mounted with umask=") + fat.umask);
        const std::string case_dir = dir_ + "/umask" + fat.umask;
        ASSERT_EQ(mkdir(case_dir.c_str(), 0755), 0);
        const std::string image = case_dir + "/fat.img";
        const std::string mount = case_dir + "/mnt";
        const std::string result = case_dir + "/result";
        ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
        const ChildRun made =
            run_child({"sh", "-c", "truncate -s 2M \"$0\" && PATH=$PATH:/usr/sbin mkfs.fat \"$0\"", image},
                      clean_environment(), dir_);
        ASSERT_EQ(made.exit_status, 0) << made.err;
        const std::string output = mount + "/mil_board.prom";
        // The exporter's status is the script's; 90 and above are the script's own.
        std::vector<std::string> argv = {
            "unshare",
            "--mount",
            "--map-root-user",
            "--pid",
            "--fork",
            "--mount-proc", // the sanitizers' leak check reads the namespace's own /proc
            "--kill-child",
            "sh",
            "-c",
            "image=$1 mount=$2 copy=$3 umask=$4; shift 4\n"
            "fusefat -f -o rw+,umask=$umask \"$image\" \"$mount\" >/dev/null 2>&1 & daemon=$!\n"
            "tries=0\n"
            "until mountpoint -q \"$mount\"; do\n"
            "  tries=$((tries + 1))\n"
            "  if [ $tries -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then echo 'no FUSE mount' >&2; exit 90; fi\n"
            "  sleep 0.05\n"
            "done\n"
            "echo old >\"$mount/mil_board.prom\" || exit 91\n"
            "\"$@\"; status=$?\n"
            "cp \"$mount/mil_board.prom\" \"$copy\" && ls -A \"$mount\" >\"$copy.listing\" || status=92\n"
            "umount \"$mount\"; wait $daemon\n"
            "exit $status",
            "fat",
            image,
            mount,
            result,
            fat.umask};
        for (const std::string &arg : exporter_with({"--format=prometheus", "--output=" + output, "--tool=" + TOOL})) {
            argv.push_back(arg);
        }
        const ChildRun r = run_child(argv, simulator_environment(), dir_);
        if (r.err.find("no FUSE mount") != std::string::npos) {
            GTEST_SKIP() << "a FUSE mount is not possible here";
        }
        ASSERT_NE(r.err.find("unshare"), 0U) << "unshare and user namespaces are needed for this test: " << r.err;
        if (fat.written) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(read_file(result), DEFAULT_PROM);
        } else {
            EXPECT_EQ(r.err, PROGRAM + "cannot write " + output +
                                 ": mode 0644 refused (Function not implemented), and others cannot read mode 0700\n");
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(read_file(result), "old\n");
        }
        EXPECT_EQ(read_file(result + ".listing"), "mil_board.prom\n") << "a temporary file was left";
    }
}

// Where fchmod works, the mode is 0644 under any umask: the node exporter
// reads the file as another user. Where it is refused on a file system that
// keeps modes (here a seccomp filter refuses it on the test's own), the file
// would stay 0600, which others cannot read: a write error that leaves the old
// file, as any other failure of it is. (On FAT, whose mount gives every file a
// mode others read, FatPartitionGetsTheReport writes the report.)
struct ModeCase {
    const char *name;
    int fchmod_error; // 0: fchmod works
    int exit_status;
    const char *reason; // of the write error, if any
};

const ModeCase MODES[] = {
    {"ModesKept", 0, 0, nullptr},
    {"RefusedAsWithoutModes", ENOSYS, 1,
     "mode 0644 refused (Function not implemented), and others cannot read mode 0600"},
    {"RefusedByTheMount", EPERM, 1, "mode 0644 refused (Operation not permitted), and others cannot read mode 0600"},
    {"OtherFailure", EIO, 1, "Input/output error"},
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class ExportFileMode : public ExportPlatform, public testing::WithParamInterface<ModeCase> {};

TEST_P(ExportFileMode, UnderARestrictiveUmask)
{
    const ModeCase &c = GetParam();
    if (c.fchmod_error != 0 && emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "a seccomp filter of this architecture would bind the emulator, not the target";
    }
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    chmod(output.c_str(), 0640);
    ChildOptions options;
    options.refused_call = c.fchmod_error != 0 ? __NR_fchmod : 0;
    options.refused_error = c.fchmod_error;
    const mode_t saved = umask(077);
    const ChildRun r = run_child(exporter_with({"--format=prometheus", "--output=" + output, "--tool=" + TOOL}),
                                 simulator_environment(), dir_, Stdout::File, options);
    umask(saved);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, "");
    struct stat info = {};
    ASSERT_EQ(stat(output.c_str(), &info), 0);
    if (c.reason != nullptr) {
        EXPECT_EQ(r.err, PROGRAM + "cannot write " + output + ": " + c.reason + "\n");
        EXPECT_EQ(read_file(output), "old\n");
        EXPECT_EQ(info.st_mode & 07777, 0640U);
    } else {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(output), DEFAULT_PROM);
        EXPECT_EQ(info.st_mode & 07777, 0644U);
    }
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"mil_board.prom"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportFileMode, testing::ValuesIn(MODES), CaseName());

// nohup starts a command with SIGHUP ignored, a shell its background jobs with
// SIGINT ignored: such a signal is not a stop, and the run completes, as with
// any other signal started ignored. SIGTERM stops a run even when it was
// started ignored.
struct IgnoredCase {
    const char *name;
    const char *ignored; // for the shell's trap
    int sent;
    int exit_status;
};

const IgnoredCase IGNORED[] = {
    {"SighupUnderNohup", "HUP", SIGHUP, 0},
    {"SigintInABackgroundJob", "INT", SIGINT, 0},
    {"SigtermUnderNohupStops", "HUP", SIGTERM, 128 + SIGTERM},
    {"SigtermStartedIgnoredStops", "TERM", SIGTERM, 128 + SIGTERM},
    {"Sigusr1StartedIgnored", "USR1", SIGUSR1, 0},
};

void PrintTo(const IgnoredCase &c, std::ostream *os) { *os << c.name; }

class ExportIgnoredSignal : public ExportPlatform, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(ExportIgnoredSignal, StaysIgnored)
{
    const IgnoredCase &c = GetParam();
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    // An ignored signal survives exec: the shell's trap is what nohup does.
    std::vector<std::string> argv = {"sh", "-c", std::string("trap '' ") + c.ignored + "; exec \"$@\"", "sh"};
    for (const std::string &arg :
         exporter_with({"--format=prometheus", "--output=" + output, "--tool=" + waiting_tool()})) {
        argv.push_back(arg);
    }
    ChildOptions options;
    options.while_running = [&](pid_t exporter) {
        wait_for(path("started"));
        // Pending at the exporter once kill returns, so before the tool can go on.
        kill(exporter, c.sent);
        write_file(path("go"), "");
    };
    const ChildRun r = run_child(argv, simulator_environment(), dir_, Stdout::File, options);
    EXPECT_EQ(r.exit_status, c.exit_status);
    if (c.exit_status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(output), DEFAULT_PROM);
    } else {
        EXPECT_EQ(r.err, PROGRAM + "stopped by signal " + std::to_string(c.sent) + " (" + strsignal(c.sent) + ")\n");
        EXPECT_EQ(read_file(output), "old\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportIgnoredSignal, testing::ValuesIn(IGNORED), CaseName());

// A stop once the result is written, held there by gdb at a system call: the
// rename (the stop signals are blocked around it), or the file's and the
// folder's fsync after it. The file is replaced, so the run is a completed
// one, with its normal status and no word of a stop. At the file's own fsync
// before the rename, or written to standard output, which puts the result in
// no place, the stop still ends the run, with its one message.
struct LateStopCase {
    const char *name;
    const char *syscalls;
    int skipped_stops; // a catchpoint stops at a call's entry and at its return
    bool to_file;
    bool completes;
};

const LateStopCase LATE_STOPS[] = {
    {"DuringTheRename", "rename renameat renameat2", 0, true, true},
    {"DuringTheFilesFsyncAfterTheRename", "fsync", 2, true, true},
    {"DuringTheFoldersFsync", "fsync", 4, true, true},
    {"DuringTheFilesFsync", "fsync", 0, true, false},
    {"WhileWritingStandardOutput", "write", 0, false, false},
};

void PrintTo(const LateStopCase &c, std::ostream *os) { *os << c.name; }

class ExportLateStop : public ExportPlatform, public testing::WithParamInterface<LateStopCase> {};

TEST_P(ExportLateStop, EndsAsTheWriteWent)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "gdb would hold the emulator, not the exporter";
    }
    const LateStopCase &c = GetParam();
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    const std::string signal_script = path("signal_exporter.py");
    write_file(signal_script, "import signal\n" + HELD_EXPORTER +
                                  "\n"
                                  "if ours:\n"
                                  "    os.kill(pid, signal.SIGTERM)\n"
                                  "    print('SIGTERM sent')\n"
                                  "else:\n"
                                  "    print('no exporter to signal: %d' % pid)\n");
    std::vector<std::string> argv =
        exporter_under_gdb({std::string("catch syscall ") + c.syscalls, "ignore 1 " + std::to_string(c.skipped_stops)},
                           "source " + signal_script, {"--format=prometheus", "--timeout=60", "--tool=" + TOOL});
    if (c.to_file) {
        argv.push_back("--output=" + output);
    }
    const ChildRun r = run_child(argv, under_gdb_environment(), dir_, Stdout::SharedWithStderr);
    ASSERT_EQ(r.exit_status, 0) << "gdb is needed for this test (apt-get install gdb): " << r.out;
    EXPECT_NE(r.out.find("Catchpoint 1 (call to syscall "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SIGTERM sent"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot write"), std::string::npos) << r.out;
    if (c.completes) {
        EXPECT_EQ(r.out.find("stopped by signal"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("exited normally"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(output), DEFAULT_PROM);
    } else {
        EXPECT_NE(r.out.find(PROGRAM + "stopped by signal 15 (Terminated)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Program terminated with signal SIGTERM"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(output), "old\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportLateStop, testing::ValuesIn(LATE_STOPS), CaseName());

// A run cut short (a power cut, SIGKILL) leaves its temporary file: the next
// run removes those of its own output, named as it names them, and nothing
// else; and none at all while another run holds the folder's lock, as a run
// does while its temporary file exists, or where the folder cannot be locked.
// A lock refused never holds the run up.
struct LeftoverCase {
    const char *name;
    bool run_in_progress; // the test holds the shared lock a writing run holds
    int flock_error;      // every flock answered with it (a seccomp filter), or 0
};

const LeftoverCase LEFTOVERS[] = {
    {"Removed", false, 0},
    {"KeptWhileARunWrites", true, 0},
    {"KeptWhereLocksAreRefused", false, ENOLCK},
    // As if another run held the folder, and then the shared lock refused.
    {"KeptWhereTheSharedLockIsRefused", false, EWOULDBLOCK},
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class ExportLeftovers : public ExportPlatform, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(ExportLeftovers, OnlyTheWritersOwn)
{
    const LeftoverCase &c = GetParam();
    if (c.flock_error != 0 && emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "a seccomp filter of this architecture would bind the emulator, not the target";
    }
    const std::vector<std::string> stale = {".mil_board.prom.a1B2c3", ".mil_board.prom.Zz9900"};
    const std::vector<std::string> others = {
        ".mil_board.prom.a1B2c",   // shorter than the writer's
        ".mil_board.prom.a1B2c34", // longer
        ".mil_board.prom.a1-2c3",  // a character mkostemp does not use
        ".mil_board.json.a1B2c3",  // another output's
        "mil_board.prom.a1B2c3",   // no leading dot
        ".mil_board.prom",
    };
    for (const std::string &name : stale) {
        write_file(path(name.c_str()), "# HELP mil_board_report_succ");
    }
    for (const std::string &name : others) {
        write_file(path(name.c_str()), "someone else's\n");
    }
    // Of the writer's pattern, but no regular file.
    ASSERT_EQ(mkdir(path(".mil_board.prom.d1r2e3").c_str(), 0755), 0);
    ASSERT_EQ(symlink("mil_board.prom", path(".mil_board.prom.q1w2e3").c_str()), 0);
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    if (c.run_in_progress) {
        ASSERT_EQ(flock(folder, LOCK_SH), 0) << std::strerror(errno);
    }
    ChildOptions options;
    options.refused_call = c.flock_error != 0 ? __NR_flock : 0;
    options.refused_error = c.flock_error;
    const ChildRun r = run_child(exporter_with({"--format=prometheus", "--output=" + output, "--tool=" + TOOL}),
                                 simulator_environment(), dir_, Stdout::File, options);
    close(folder);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(output), DEFAULT_PROM);
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {".mil_board.prom.d1r2e3", ".mil_board.prom.q1w2e3", "mil_board.prom"});
    if (c.run_in_progress || c.flock_error != 0) {
        expected.insert(expected.end(), stale.begin(), stale.end());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir_), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportLeftovers, testing::ValuesIn(LEFTOVERS), CaseName());

// A run held by gdb with its temporary file written (at its fsync) while a
// second run replaces the same output: the second leaves the first's file
// and a leftover alone, and the first then completes.
TEST_F(ExportPlatform, ARunInProgressKeepsItsTemporaryFile)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "gdb would hold the emulator, not the exporter";
    }
    const std::string output = path("mil_board.prom");
    write_file(output, "old\n");
    // Left while the first run holds the folder: that run removed what was
    // there when it began.
    const std::string leftover = ".mil_board.prom.Left01";
    const std::string second = test_setting("exporter") + " --format=json --output=" + output + " --tool=" + TOOL;
    const std::string when_held = "shell echo '# HELP' >" + path(leftover.c_str()) + "; " + second + " 2>" +
                                  path("second.err") + "; echo $? >" + path("second.status") + "; ls -A " + dir_ +
                                  " >" + path("held.listing");
    const std::vector<std::string> argv = exporter_under_gdb(
        {"catch syscall fsync"}, when_held, {"--format=prometheus", "--output=" + output, "--tool=" + TOOL});
    const ChildRun r = run_child(argv, under_gdb_environment(), dir_, Stdout::SharedWithStderr);
    ASSERT_EQ(r.exit_status, 0) << "gdb is needed for this test (apt-get install gdb): " << r.out;
    EXPECT_NE(r.out.find("Catchpoint 1 (call to syscall "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(path("second.status")), "0\n");
    EXPECT_EQ(read_file(path("second.err")), "");
    std::vector<std::string> held;
    for (size_t at = 0, end = 0; (end = read_file(path("held.listing")).find('\n', at)) != std::string::npos;
         at = end + 1) {
        held.push_back(read_file(path("held.listing")).substr(at, end - at));
    }
    const auto temporary = std::find_if(held.begin(), held.end(), [&](const std::string &name) {
        return name.rfind(".mil_board.prom.", 0) == 0 && name.size() == 22 && name != leftover;
    });
    EXPECT_NE(temporary, held.end()) << "the held run's temporary file is gone";
    EXPECT_NE(std::find(held.begin(), held.end(), leftover), held.end()) << "removed while a run wrote";
    EXPECT_NE(r.out.find("exited normally"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(output), DEFAULT_PROM);
    const std::vector<std::string> left = entries(dir_);
    EXPECT_NE(std::find(left.begin(), left.end(), leftover), left.end());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string &name) { return name.rfind(".mil_board.prom.", 0) == 0; }),
              1)
        << "only the older leftover stays";
}

// Without /proc the exporter cannot see its own directory and runs the tool
// where the install put it, the configured bindir. A private mount namespace
// puts a folder of the test's in the bindir's place: with the tool, a good
// report; without it, a failed report, written all the same.
TEST_F(ExportPlatform, WithoutProcRunsTheInstalledTool)
{
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "the emulator needs /proc itself";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs /proc itself";
#endif
    const std::string bindir = test_setting("bindir");
    struct stat info = {};
    if (stat(bindir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        GTEST_SKIP() << "the bindir " << bindir << " is not a folder here to stand in for";
    }
    if (const std::string refused = namespaces_refused(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    const std::string installed = bindir + "/read_board_versions";
    const std::string stand_in = path("bindir");
    ASSERT_EQ(mkdir(stand_in.c_str(), 0755), 0);
    const std::string output = path("mil_board.json");
    // /proc goes first: mount needs /proc, and once the bindir is covered
    // only the exporter's own path is left to run.
    const auto run_without_proc = [&] {
        return run_child({"unshare", "--mount", "--map-root-user", "sh", "-c",
                          "mount -t tmpfs none /proc && mount --bind \"$1\" \"$2\" && exec \"$0\" --format=json "
                          "--output=\"$3\"",
                          test_setting("exporter"), stand_in, bindir, output},
                         simulator_environment(), dir_);
    };

    ChildRun r = run_without_proc();
    ASSERT_NE(r.err.find("unshare"), 0U) << "unshare and user namespaces are needed for this test: " << r.err;
    const std::string failure = "cannot start " + installed + ": No such file or directory";
    EXPECT_EQ(r.err, PROGRAM + "the report failed: " + failure + "\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(read_file(output), "{\"error\":\"" + failure + "\",\"exit_status\":127,\"versions\":[]}\n");

    const std::string tool = stand_in + "/read_board_versions";
    write_file(tool, read_file(TOOL));
    chmod(tool.c_str(), 0755);
    r = run_without_proc();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(output), DEFAULT_JSON);
}

// A minimal chroot may lack /dev/null, which the tool gets as its standard
// input: the failed report names it, not the tool that is there. A private
// mount namespace puts an empty /dev in place.
TEST_F(ExportPlatform, WithoutDevNullTheReportNamesIt)
{
    if (const std::string refused = namespaces_refused(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    std::vector<std::string> argv = {
        "unshare", "--mount", "--map-root-user", "sh", "-c", "mount -t tmpfs none /dev && exec \"$@\"", "sh"};
    for (const std::string &arg : exporter_with({"--format=json", "--tool=" + TOOL})) {
        argv.push_back(arg);
    }
    const ChildRun r = run_child(argv, simulator_environment(), dir_);
    ASSERT_NE(r.err.find("unshare"), 0U) << "unshare and user namespaces are needed for this test: " << r.err;
    const std::string failure =
        "cannot start " + TOOL + ": cannot open /dev/null for its standard input: No such file or directory";
    EXPECT_EQ(r.err, PROGRAM + "the report failed: " + failure + "\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"" + failure + "\",\"exit_status\":126,\"versions\":[]}\n");
}

// A child that cannot put the pipes and /dev/null in place as its standard
// descriptors (dup2 refused, here by a seccomp filter) runs no tool: the
// report names that step.
TEST_F(ExportPlatform, WithoutItsStandardDescriptorsTheReportNamesIt)
{
#ifdef __NR_dup2
    if (emulated(TOOL).size() > 1) {
        GTEST_SKIP() << "a seccomp filter of this architecture would bind the emulator, not the target";
    }
    ChildOptions options;
    options.refused_call = __NR_dup2;
    options.refused_error = EMFILE;
    const ChildRun r = run_child(exporter_with({"--format=json", "--tool=" + TOOL}), simulator_environment(), dir_,
                                 Stdout::File, options);
    const std::string failure =
        "cannot start " + TOOL + ": cannot set up its standard descriptors: Too many open files";
    EXPECT_EQ(r.err, PROGRAM + "the report failed: " + failure + "\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"" + failure + "\",\"exit_status\":126,\"versions\":[]}\n");
#else
    GTEST_SKIP() << "this architecture has no dup2 system call to refuse";
#endif
}

// The temporary file's path is 8 bytes longer than a short output name's,
// and must fit the system's PATH_MAX with its terminating byte: 4,087 bytes is
// the longest output path, as the man page says; one more is refused before
// the tool runs.
TEST_F(ExportPlatform, LongestOutputPath)
{
    constexpr size_t LONGEST = PATH_MAX - 9;
    const std::string name = "mil.prom";
    std::string folder = dir_;
    while (LONGEST - folder.size() > 250) {
        folder += "/" + std::string(200, 'f');
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    }
    folder += "/" + std::string(LONGEST - folder.size() - 2 - name.size(), 'f');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    const std::string longest = folder + "/" + name;
    ASSERT_EQ(longest.size(), LONGEST);
    const std::string ran = path("ran");
    const std::string tool = path("tool");
    write_file(tool, "#!/bin/sh\ntouch " + ran + "\nexec " + TOOL + "\n");
    chmod(tool.c_str(), 0755);

    ChildRun r = run_child(exporter_with({"--format=prometheus", "--output=" + longest, "--tool=" + tool}),
                           simulator_environment(), dir_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(longest), DEFAULT_PROM);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{name}));

    unlink(ran.c_str());
    const std::string too_long = longest + "2";
    r = run_child(exporter_with({"--format=prometheus", "--output=" + too_long, "--tool=" + tool}),
                  simulator_environment(), dir_);
    EXPECT_EQ(r.err, PROGRAM + "--output: cannot use '" + too_long + "': File name too long\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the tool ran";
    EXPECT_EQ(entries(folder), (std::vector<std::string>{name}));
}

} // namespace
