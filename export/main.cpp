// SPDX-License-Identifier: MIT
// read_board_versions_export: runs the report tool once and writes its result
// for fleet collection, as Prometheus text or as JSON.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export.h"

namespace {

constexpr char PROGRAM[] = "read_board_versions_export";
constexpr char TOOL_NAME[] = "read_board_versions";
constexpr unsigned DEFAULT_TIMEOUT = 30;
constexpr unsigned LONGEST_TIMEOUT = 86400;
// What a temporary output file's name adds, beside a leading dot.
constexpr char TEMPORARY_SUFFIX[] = ".XXXXXX";

enum Format { FORMAT_NONE, FORMAT_PROMETHEUS, FORMAT_JSON };

struct Options {
    Format format;
    const char *output;
    const char *tool;
    unsigned timeout;
    bool timeout_set;
};

// Large records live here, not on a small target's stack.
ToolRun run;
Report report;
char default_tool[PATH_MAX];

void note_stop(int signal_number)
{
    if (exporter_stop_signal == 0) {
        exporter_stop_signal = signal_number;
    }
}

// A parent may start the exporter with signals blocked, and a blocked mask
// survives exec: a stop would then never arrive, and the tool's exit would
// only be seen at the deadline.
void set_signals()
{
    sigset_t ours;
    sigemptyset(&ours);
    add_stop_signals(&ours);
    sigaddset(&ours, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
    struct sigaction action = {};
    action.sa_handler = note_stop; // no SA_RESTART: a wait in progress returns at once
    sigemptyset(&action.sa_mask);
    for (const int signal_number : STOP_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
    // A closed reader and a file-size limit show as write errors, handled like
    // any other, rather than as a silent death that leaves a temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void block_stop_signals(sigset_t *old)
{
    sigset_t stops;
    sigemptyset(&stops);
    add_stop_signals(&stops);
    sigprocmask(SIG_BLOCK, &stops, old);
}

[[noreturn]] void end_by_signal()
{
    const int signal_number = exporter_stop_signal;
    std::fprintf(stderr, "%s: stopped by signal %d (%s)\n", PROGRAM, signal_number, strsignal(signal_number));
    std::fflush(stderr);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

// A scheduler may start the exporter with 0, 1 or 2 closed; a pipe opened later
// would take its place and be mistaken for it.
bool open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

// How much of PATH names its directory, the last slash included: 0 for a bare name.
int directory_length(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
}

// The tool that stands beside the exporter's own executable, so that an
// install under any prefix, staged or moved, runs its own tool.
const char *tool_beside_exporter()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(self) - 1) {
        return nullptr;
    }
    self[length] = '\0';
    if (std::snprintf(default_tool, sizeof(default_tool), "%.*s%s", directory_length(self), self, TOOL_NAME) >=
        static_cast<int>(sizeof(default_tool))) {
        return nullptr;
    }
    return default_tool;
}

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

void write_path(std::FILE *out, const char *path) { write_log_text(out, {path, std::strlen(path)}); }

// The output is replaced by a rename: anything but a regular file (a device, a
// FIFO, a link whose target would be left alone) is refused before the tool runs.
int check_output(const char *path)
{
    struct stat info = {};
    const bool found = lstat(path, &info) == 0;
    const int error = found ? 0 : errno;
    // The temporary file's path is up to a dot and TEMPORARY_SUFFIX longer.
    if (error == ENAMETOOLONG || std::strlen(path) + sizeof(TEMPORARY_SUFFIX) >= PATH_MAX) {
        std::fprintf(stderr, "%s: --output: cannot use '", PROGRAM);
        write_path(stderr, path);
        std::fprintf(stderr, "': %s\n", std::strerror(ENAMETOOLONG));
        return 2;
    }
    if (!found || S_ISREG(info.st_mode)) {
        return 0; // a missing file is made; other errors show when it is written
    }
    std::fprintf(stderr, "%s: --output: refusing to replace '", PROGRAM);
    write_path(stderr, path);
    std::fprintf(stderr, "': it is %s, not a regular file\n", file_kind(info.st_mode));
    return 2;
}

void print_usage(std::FILE *out)
{
    std::fprintf(out,
                 "Usage: %s --format=prometheus|json [--output=FILE] [--tool=PATH] [--timeout=SECONDS]\n"
                 "       %s --help | --version\n",
                 PROGRAM, PROGRAM);
}

void print_help()
{
    print_usage(stdout);
    std::printf("\nRuns %s once and writes its report for fleet collection: Prometheus\n"
                "text for the node exporter's textfile collector, or one JSON object.\n"
                "\n"
                "  --format=FORMAT     prometheus or json (required)\n"
                "  --output=FILE       replace FILE whole instead of writing standard output\n"
                "                      (default: standard output); FILE, if it exists, must be\n"
                "                      a regular file\n"
                "  --tool=PATH         the report tool to run (default: the %s\n"
                "                      in this program's own directory)\n"
                "  --timeout=SECONDS   end the tool's process group after this long, 1 to %u\n"
                "                      (default %u), with SIGTERM, then SIGKILL %ld s later\n"
                "  -h, --help          print this help and exit\n"
                "  -V, --version       print the version and exit\n"
                "\n"
                "The service read-board-versions-export.service (started by its timer) writes\n"
                "/var/lib/prometheus/node-exporter/mil_board.prom.\n"
                "\n"
                "Exit status: 0 report written, 1 the report failed or could not be written,\n"
                "2 a usage mistake or an output that is not a regular file or whose name is\n"
                "too long, 128+N ended by signal N.\n",
                TOOL_NAME, TOOL_NAME, LONGEST_TIMEOUT, DEFAULT_TIMEOUT, TERM_GRACE_MS / 1000);
}

Bytes whole(const char *text) { return {text, std::strlen(text)}; }

// One message and the hint, and nothing else is written: BEFORE, then VALUE
// from the command line escaped as any outside text is, so that the message
// stays one line, then AFTER.
int usage_error(const char *before, Bytes value = {"", 0}, const char *after = "")
{
    std::fprintf(stderr, "%s: %s", PROGRAM, before);
    write_log_text(stderr, value);
    std::fprintf(stderr, "%s\nTry '%s --help' for more information.\n", after, PROGRAM);
    return 2;
}

bool parse_timeout(const char *text, unsigned *seconds)
{
    unsigned long value = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > LONGEST_TIMEOUT) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (value == 0 || value > LONGEST_TIMEOUT) {
        return false;
    }
    *seconds = static_cast<unsigned>(value);
    return true;
}

enum OptionId { OPTION_FORMAT = 'f', OPTION_OUTPUT = 'o', OPTION_TOOL = 't', OPTION_TIMEOUT = 'T' };

// Every option, once: getopt_long reads "--name=value" and "--name value" alike.
// In alphabetical order, as a message lists the options an abbreviation fits.
constexpr option LONG_OPTIONS[] = {
    {"format", required_argument, nullptr, OPTION_FORMAT},
    {"help", no_argument, nullptr, 'h'},
    {"output", required_argument, nullptr, OPTION_OUTPUT},
    {"timeout", required_argument, nullptr, OPTION_TIMEOUT},
    {"tool", required_argument, nullptr, OPTION_TOOL},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// "+": options end at the first other argument, which is then refused;
// ":": a missing value is told apart from an unknown option.
constexpr char SHORT_OPTIONS[] = "+:hV";

// The long name of an option, for messages.
const char *option_name(int id)
{
    for (const option &entry : LONG_OPTIONS) {
        if (entry.val == id) {
            return entry.name;
        }
    }
    return "?";
}

// What getopt_long refused, named as given. It sets optopt to the option's
// letter for a short option and for a long one given a value it takes none
// ('h', 'V': as short options these are never refused), and to 0 for a long
// one it does not know or cannot tell; a long one is always ARG whole.
int option_error(const char *arg)
{
    if (optopt != 0 && optopt != 'h' && optopt != 'V') {
        // A short option inside a group of them is named alone.
        const char letter = static_cast<char>(optopt);
        return usage_error("unknown option '-", {&letter, 1}, "'");
    }
    const char *equals = std::strchr(arg, '=');
    const Bytes given = {arg, equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg)};
    if (optopt != 0) {
        return usage_error("option '", given, "' takes no value");
    }
    // Which options it could be short for.
    char matches[128] = "";
    int count = 0;
    for (const option &entry : LONG_OPTIONS) {
        if (entry.name != nullptr && given.length > 2 && given.length - 2 <= std::strlen(entry.name) &&
            std::strncmp(entry.name, given.data + 2, given.length - 2) == 0) {
            const size_t used = std::strlen(matches);
            std::snprintf(matches + used, sizeof(matches) - used, "%s--%s", count++ == 0 ? "" : ", ", entry.name);
        }
    }
    if (count > 1) {
        char after[sizeof(matches) + 32];
        std::snprintf(after, sizeof(after), "' is ambiguous (%s)", matches);
        return usage_error("option '", given, after);
    }
    return usage_error("unknown option '", given, "'");
}

// 0 to go on, or the exit status: 0 after --help or --version, 2 for a mistake,
// 1 when the tool beside the exporter cannot be found.
int parse_options(int argc, char **argv, Options *options, bool *done)
{
    *options = {FORMAT_NONE, nullptr, nullptr, DEFAULT_TIMEOUT, false};
    *done = false;
    opterr = 0;
    optind = 1;
    int id = 0;
    while ((id = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        // Never null for an option that takes a value; "" keeps the analyzers sure of it.
        const char *value = optarg != nullptr ? optarg : "";
        switch (id) {
        case 'h':
            print_help();
            *done = true;
            return 0;
        case 'V':
            std::printf("%s %s\n", PROGRAM, RBV_VERSION);
            *done = true;
            return 0;
        case OPTION_FORMAT:
            if (options->format != FORMAT_NONE) {
                return usage_error("--format given more than once");
            }
            if (std::strcmp(value, "prometheus") == 0) {
                options->format = FORMAT_PROMETHEUS;
            } else if (std::strcmp(value, "json") == 0) {
                options->format = FORMAT_JSON;
            } else {
                return usage_error("unknown format '", whole(value), "' (expected prometheus or json)");
            }
            break;
        case OPTION_OUTPUT:
            if (options->output != nullptr) {
                return usage_error("--output given more than once");
            }
            if (*value == '\0') {
                return usage_error("--output needs a file name");
            }
            options->output = value;
            break;
        case OPTION_TOOL:
            if (options->tool != nullptr) {
                return usage_error("--tool given more than once");
            }
            options->tool = value;
            break;
        case OPTION_TIMEOUT:
            if (options->timeout_set) {
                return usage_error("--timeout given more than once");
            }
            options->timeout_set = true;
            if (!parse_timeout(value, &options->timeout)) {
                char expected[64];
                std::snprintf(expected, sizeof(expected), "' (expected whole seconds, 1 to %u)", LONGEST_TIMEOUT);
                return usage_error("bad --timeout '", whole(value), expected);
            }
            break;
        case ':': {
            char name[32];
            std::snprintf(name, sizeof(name), "--%s needs a value", option_name(optopt));
            return usage_error(name);
        }
        default:
            return option_error(argv[optind - 1]);
        }
    }
    if (optind < argc) {
        return usage_error("unknown argument '", whole(argv[optind]), "'");
    }
    if (options->format == FORMAT_NONE) {
        return usage_error("--format is required");
    }
    if (options->tool == nullptr) {
        options->tool = tool_beside_exporter();
        if (options->tool == nullptr) {
            std::fprintf(stderr, "%s: cannot find %s: /proc/self/exe cannot be read\n", PROGRAM, TOOL_NAME);
            return 1;
        }
    } else {
        // A tool named on the command line must be one; the default one missing
        // is a failed report, which the scrape must see.
        struct stat info = {};
        if (stat(options->tool, &info) != 0) {
            char reason[128];
            std::snprintf(reason, sizeof(reason), "': %s", std::strerror(errno));
            return usage_error("--tool: cannot run '", whole(options->tool), reason);
        }
        if (!S_ISREG(info.st_mode) || access(options->tool, X_OK) != 0) {
            return usage_error("--tool: cannot run '", whole(options->tool), "': not an executable file");
        }
    }
    return 0;
}

void write_result(std::FILE *out, Format format)
{
    if (format == FORMAT_PROMETHEUS) {
        write_prometheus(out, &report);
    } else {
        write_json(out, &report);
    }
}

int write_failed(const char *what, int error)
{
    std::fprintf(stderr, "%s: cannot write ", PROGRAM);
    write_path(stderr, what);
    std::fprintf(stderr, ": %s\n", std::strerror(error));
    return -1;
}

// Replaces PATH as a whole: a temporary file in its folder, synced, renamed over
// it, so a scrape never sees half a file; on any failure PATH stays as it was.
int write_file(const char *path, Format format)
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
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        return write_failed(path, errno);
    }
    // Readable as a newly created file would be: mkostemp makes it 0600.
    const mode_t mask = umask(0);
    umask(mask);
    std::FILE *out = fdopen(fd, "w");
    if (out == nullptr || fchmod(fd, 0666 & ~mask) != 0) {
        const int error = errno;
        if (out != nullptr) {
            std::fclose(out);
        } else {
            close(fd);
        }
        unlink(temporary);
        return write_failed(path, error);
    }
    write_result(out, format);
    int error = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0 || fsync(fd) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (std::fclose(out) != 0 && error == 0) {
        error = errno;
    }
    // A stop request either comes before the rename, and the old file stays,
    // or after it; never in between.
    sigset_t old_mask;
    block_stop_signals(&old_mask);
    if (error == 0 && exporter_stop_signal != 0) {
        unlink(temporary);
        end_by_signal();
    }
    if (error == 0 && rename(temporary, path) != 0) {
        error = errno;
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (error != 0) {
        unlink(temporary);
        return write_failed(path, error);
    }
    // The rename itself reaches the disk with the folder.
    const int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        fsync(folder_fd);
        close(folder_fd);
    }
    return 0;
}

int write_stdout(Format format)
{
    write_result(stdout, format);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return write_failed("standard output", errno != 0 ? errno : EIO);
    }
    return 0;
}

} // namespace

volatile sig_atomic_t exporter_stop_signal = 0;

void add_stop_signals(sigset_t *set)
{
    for (const int signal_number : STOP_SIGNALS) {
        sigaddset(set, signal_number);
    }
}

int main(int argc, char **argv)
{
    if (!open_standard_descriptors()) {
        return 1;
    }
    set_signals();
    Options options = {};
    bool done = false;
    int status = parse_options(argc, argv, &options, &done);
    if (status == 0 && !done && options.output != nullptr) {
        status = check_output(options.output);
    }
    if (status != 0 || done) {
        return status;
    }

    run_tool(options.tool, options.timeout, &run);
    if (exporter_stop_signal != 0) {
        end_by_signal();
    }
    read_report(options.tool, options.timeout, &run, &report);
    // A failed report is written like a good one, so a scrape sees the failure
    // rather than stale versions.
    const int written =
        options.output != nullptr ? write_file(options.output, options.format) : write_stdout(options.format);
    if (!report.success) {
        std::fprintf(stderr, "%s: the report failed: ", PROGRAM);
        write_log_text(stderr, report.message);
        std::fputc('\n', stderr);
    }
    if (exporter_stop_signal != 0) {
        end_by_signal();
    }
    return written != 0 || !report.success ? 1 : 0;
}
