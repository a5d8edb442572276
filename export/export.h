// SPDX-License-Identifier: MIT
// read_board_versions_export: runs the report tool and hands its result on as
// Prometheus text or JSON. Shared records of its units.
#ifndef RBV_EXPORT_H
#define RBV_EXPORT_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// What the tool may write: far beyond its longest report, and bounded so that a
// runaway tool cannot exhaust the exporter.
constexpr size_t MAX_REPORT_BYTES = 65536;
constexpr size_t MAX_MESSAGE_BYTES = 4096;
constexpr size_t MAX_REPORT_LINES = 1024;

// How long the tool has to end after SIGTERM before its group gets SIGKILL.
constexpr long TERM_GRACE_MS = 2000;

// The signals that stop a run early: every one whose default action ends a
// process and that comes from outside, so that none ends the exporter and
// leaves the tool's group running. The tool's group is ended, a temporary file
// removed, and the exporter ends as the signal would have ended it. Beside
// these, the real-time signals (their numbers are only known at run time).
// SIGKILL cannot be caught; SIGPIPE and SIGXFSZ are ignored, and the faults
// (SIGSEGV, SIGBUS, ...) are the exporter's own.
constexpr int STOP_SIGNALS[] = {SIGTERM,   SIGINT,  SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSTKFLT};

// The stop signal that asked the exporter to stop, or 0.
extern volatile sig_atomic_t exporter_stop_signal;

// Adds the stop signals to SET (once set_signals has run).
void add_stop_signals(sigset_t *set);

// How the tool ended: by itself, by a signal not ours, ended by us at the
// deadline, or ended by us because a stop signal came to the exporter.
enum ToolOutcome { TOOL_EXITED, TOOL_SIGNALLED, TOOL_TIMED_OUT, TOOL_STOPPED, TOOL_NOT_STARTED };

struct ToolRun {
    ToolOutcome outcome;
    int exit_code;   // TOOL_EXITED
    int signal;      // TOOL_SIGNALLED, TOOL_TIMED_OUT, TOOL_STOPPED: the signal that ended it
    int start_error; // TOOL_NOT_STARTED: errno
    // TOOL_NOT_STARTED: what failed before the tool could be executed, or
    // nullptr where its execution (or the fork) did.
    const char *start_step;
    char out[MAX_REPORT_BYTES + 1];
    size_t out_length;
    bool out_overflow;
    char err[MAX_MESSAGE_BYTES + 1];
    size_t err_length;
};

// Bytes as they came: not terminated, not yet valid UTF-8.
struct Bytes {
    const char *data;
    size_t length;
};

struct ReportLine {
    Bytes name;
    Bytes value;
};

struct Report {
    bool success;
    int exit_status; // as a shell shows it: 128+N for signal N, 126/127 when it did not start
    Bytes message;   // the failure message
    ReportLine lines[MAX_REPORT_LINES];
    size_t line_count;
    bool has_serial;
    uint32_t serial_number;
};

// The exporter's name, at the head of each of its own messages.
constexpr char PROGRAM[] = "read_board_versions_export";

// Exit statuses beside EXIT_SUCCESS (report written) and EXIT_FAILURE (the
// report failed or could not be written).
constexpr int EXIT_USAGE = 2; // a usage mistake, or an output that cannot be used
// A POSIX shell's statuses for a command that did not run to its end: the
// exporter tells its tool's end in the same terms, and ends so itself on a stop.
constexpr int EXIT_CANNOT_EXECUTE = 126; // found, but could not be executed
constexpr int EXIT_NOT_FOUND = 127;      // not found
constexpr int EXIT_SIGNAL_BASE = 128;    // plus the number of the signal that ended it

enum Format { FORMAT_NONE, FORMAT_PROMETHEUS, FORMAT_JSON };

struct Options {
    Format format;
    const char *output;
    const char *tool;
    unsigned timeout;
    bool timeout_set;
};

// options.cpp: reads the command line into OPTIONS. 0 to go on, or the exit
// status: 0 after --help or --version (*DONE set), EXIT_USAGE for a mistake.
int parse_options(int argc, char **argv, Options *options, bool *done);

// signals.cpp: the stop signals caught (but SIGHUP and SIGINT that came
// ignored, which stay so) and unblocked, SIGPIPE and SIGXFSZ ignored; the stop
// signals blocked, the old mask in *OLD; the end a stop signal asked for, with
// its message.
void set_signals();
void block_stop_signals(sigset_t *old);
[[noreturn]] void end_by_signal();

// output.cpp: 0, or EXIT_USAGE with a message for an output that cannot be
// replaced; the result written whole to PATH (0 once it is renamed into
// place), or to standard output, 0 or -1 with a message.
int check_output(const char *path);
int write_file(const char *path, Format format, const Report *report);
int write_stdout(Format format, const Report *report);
// How much of PATH names its directory, the last slash included: 0 for a bare name.
int directory_length(const char *path);

// text.cpp: one message of the exporter's own on standard error, one line:
// PROGRAM, ": ", BEFORE, VALUE (from outside, so escaped as put_log_text
// does), AFTER.
void say(const char *before, Bytes value = {"", 0}, const char *after = "");
Bytes whole(const char *text);

// Runs TOOL without a shell, with the exporter's environment, in a process
// group of its own, and collects its output and how it ended; after TIMEOUT
// seconds, or once exporter_stop_signal is set, the group is ended with
// SIGTERM, then SIGKILL. Once the tool has exited, what is left of its group
// is killed.
void run_tool(const char *tool, unsigned timeout_seconds, ToolRun *run);

// Turns a finished run into a report: its lines, serial number, or the failure.
void read_report(const char *tool, unsigned timeout_seconds, const ToolRun *run, Report *report);

// text.cpp: output put together in a buffer and handed to stdio in large
// pieces: a stdio call for each small piece costs more than the piece.
struct Sink {
    std::FILE *out;
    size_t used;
    size_t capacity;
    char *buffer; // own, or one of the caller's
    char own[4096];
};
// Starts SINK empty, writing to OUT, with its own buffer or with CAPACITY bytes
// at BUFFER.
void start_sink(Sink *sink, std::FILE *out);
void start_sink_in(Sink *sink, std::FILE *out, char *buffer, size_t capacity);
// Appends LENGTH bytes; TEXT up to its terminating zero; VALUE in decimal.
void put_bytes(Sink *sink, const char *bytes, size_t length);
inline void put_text(Sink *sink, const char *text) { put_bytes(sink, text, std::strlen(text)); }
void put_decimal(Sink *sink, unsigned long value);
// Appends TEXT as valid UTF-8, each maximal invalid subsequence as U+FFFD,
// escaped for a Prometheus label value or a JSON string.
void put_label_value(Sink *sink, Bytes text);
void put_json_string(Sink *sink, Bytes text);
// Appends TEXT for a log line as escape_sequence (utf8.h) shows it, so a
// message stays one visible line.
void put_log_text(Sink *sink, Bytes text);
// Hands what is buffered to stdio; a failed write shows in ferror.
void flush_sink(Sink *sink);

void write_prometheus(std::FILE *out, const Report *report);
void write_json(std::FILE *out, const Report *report);

#endif
