// SPDX-License-Identifier: MIT
// The command line: options, their checks and messages, and --help.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export.h"

namespace {

#define TOOL_NAME "read_board_versions"
constexpr unsigned DEFAULT_TIMEOUT = 30;
constexpr unsigned LONGEST_TIMEOUT = 86400;

// Where the install put the tool, for a system without /proc.
constexpr char INSTALLED_TOOL[] = RBV_INSTALLED_BINDIR "/" TOOL_NAME;

char default_tool[PATH_MAX];

// The tool that stands beside the exporter's own executable, so that an
// install under any prefix, staged or moved, runs its own tool. Without /proc
// (an early boot script, a minimal container) the installed one: a tool that
// is not there either is a failed report, which the scrape must see.
const char *default_tool_path()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(self) - 1) {
        return INSTALLED_TOOL;
    }
    self[length] = '\0';
    if (std::snprintf(default_tool, sizeof(default_tool), "%.*s%s", directory_length(self), self, TOOL_NAME) >=
        static_cast<int>(sizeof(default_tool))) {
        return INSTALLED_TOOL;
    }
    return default_tool;
}

// What FORMAT makes, written to FD whole: stdio's printf and fprintf would be
// two more functions for the loader to bind at every start.
void print_to(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

void print_to(int fd, const char *format, ...)
{
    char text[PATH_MAX + 2048]; // the help, with the installed tool's path
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (length > 0) {
        (void)write_whole(fd, text, std::min(static_cast<size_t>(length), sizeof(text) - 1));
    }
}

void print_help()
{
    print_to(STDOUT_FILENO,
             "Usage: %s --format=prometheus|json [--output=FILE] [--tool=PATH] [--timeout=SECONDS]\n"
             "       %s --help | --version\n"
             "\nRuns %s once and writes its report for fleet collection: Prometheus\n"
             "text for the node exporter's textfile collector, or one JSON object.\n"
             "\n"
             "  --format=FORMAT     prometheus or json (required)\n"
             "  --output=FILE       replace FILE whole instead of writing standard output\n"
             "                      (default: standard output); FILE, if it exists, must be\n"
             "                      a regular file\n"
             "  --tool=PATH         the report tool to run (default: the %s\n"
             "                      in this program's own directory or, without /proc,\n"
             "                      %s)\n"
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
             PROGRAM, PROGRAM, TOOL_NAME, TOOL_NAME, INSTALLED_TOOL, LONGEST_TIMEOUT, DEFAULT_TIMEOUT,
             TERM_GRACE_MS / 1000);
}

// One message and the hint, and nothing else is written: BEFORE, then VALUE
// from the command line escaped as any outside text is, so that the message
// stays one line, then AFTER.
int usage_error(const char *before, Bytes value = {"", 0}, const char *after = "")
{
    say(before, value, after);
    print_to(STDERR_FILENO, "Try '%s --help' for more information.\n", PROGRAM);
    return EXIT_USAGE;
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

// Whether the LENGTH bytes at GIVEN begin NAME (its end stops the comparison).
bool abbreviates(const char *given, size_t length, const char *name)
{
    size_t at = 0;
    while (at < length && given[at] == name[at]) {
        ++at;
    }
    return at == length;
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
    size_t length = 0; // up to a value given with '='
    while (arg[length] != '\0' && arg[length] != '=') {
        ++length;
    }
    const Bytes given = {arg, length};
    if (optopt != 0) {
        return usage_error("option '", given, "' takes no value");
    }
    // Which options it could be short for.
    char matches[128] = "";
    int count = 0;
    for (const option &entry : LONG_OPTIONS) {
        if (entry.name != nullptr && given.length > 2 && abbreviates(given.data + 2, given.length - 2, entry.name)) {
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

} // namespace

// 0 to go on, or the exit status: 0 after --help or --version, EXIT_USAGE for
// a mistake. The tool beside the exporter is not looked for here: its absence
// is a failed report, not a usage mistake.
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
            print_to(STDOUT_FILENO, "%s %s\n", PROGRAM, RBV_VERSION);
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
        options->tool = default_tool_path();
    } else {
        // A tool named on the command line must be one; the default one missing
        // is a failed report, which the scrape must see.
        struct stat info = {};
        if (fstatat(AT_FDCWD, options->tool, &info, 0) != 0) {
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
