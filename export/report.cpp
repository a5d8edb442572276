// SPDX-License-Identifier: MIT
// The tool's result as a report: its lines split at the first comma, the
// serial-number line, or why the run failed. A successful run whose output does
// not have the shape the tool writes is a failure too, never passed on half-read.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "export.h"
#include "report_contract.h"
#include "utf8.h"

namespace {

constexpr char SERIAL_NAME[] = RBV_SERIAL_NAME;
constexpr size_t SERIAL_NAME_LENGTH = sizeof(SERIAL_NAME) - 1;

char own_message[512];
// The tool's path as the exporter's own messages name it: cut as utf8.h says,
// so that the reason always fits in own_message.
char shown_tool[SHOWN_TEXT_MAX + sizeof(CUT_MARK)];

const char *shown_path(const char *path)
{
    const size_t length = std::strlen(path);
    const size_t kept = utf8_prefix(reinterpret_cast<const unsigned char *>(path), length, SHOWN_TEXT_MAX);
    std::snprintf(shown_tool, sizeof(shown_tool), "%.*s%s", static_cast<int>(kept), path,
                  kept < length ? CUT_MARK : "");
    return shown_tool;
}

void fail(Report *report, int exit_status, const char *format, ...) __attribute__((format(printf, 3, 4)));

void fail(Report *report, int exit_status, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above; clang 14 misreads it in C++
    const int length = std::vsnprintf(own_message, sizeof(own_message), format, arguments);
    va_end(arguments);
    report->success = false;
    report->exit_status = exit_status;
    report->message = {own_message, length < 0 ? 0 : std::strlen(own_message)};
}

// The report lines among the first LENGTH bytes: only whole lines count.
// Returns the number of the first line without a comma, or 0.
size_t split_lines(const char *text, size_t length, Report *report, bool *too_many)
{
    report->line_count = 0;
    *too_many = false;
    size_t number = 0;
    for (size_t start = 0; start < length;) {
        const auto *newline = static_cast<const char *>(std::memchr(text + start, '\n', length - start));
        if (newline == nullptr) {
            break;
        }
        ++number;
        const size_t end = static_cast<size_t>(newline - text);
        const auto *comma = static_cast<const char *>(std::memchr(text + start, ',', end - start));
        if (comma == nullptr) {
            return number;
        }
        if (report->line_count == MAX_REPORT_LINES) {
            *too_many = true;
            return 0;
        }
        ReportLine *line = &report->lines[report->line_count++];
        line->name = {text + start, static_cast<size_t>(comma - (text + start))};
        line->value = {comma + 1, static_cast<size_t>(newline - comma - 1)};
        start = end + 1;
    }
    return 0;
}

// A 32-bit unsigned decimal number, as the tool writes it with %u.
bool parse_serial(Bytes text, uint32_t *value)
{
    if (text.length == 0 || text.length > 10 || (text.length > 1 && text.data[0] == '0')) {
        return false;
    }
    uint64_t number = 0;
    for (size_t i = 0; i < text.length; ++i) {
        if (text.data[i] < '0' || text.data[i] > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(text.data[i] - '0');
    }
    if (number > 0xFFFFFFFFu) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

bool is_serial_line(const ReportLine &line)
{
    return line.name.length == SERIAL_NAME_LENGTH && std::memcmp(line.name.data, SERIAL_NAME, SERIAL_NAME_LENGTH) == 0;
}

// The last line is the serial number if it has that name and a valid number.
bool take_serial(Report *report)
{
    if (report->line_count == 0) {
        return false;
    }
    const ReportLine &last = report->lines[report->line_count - 1];
    if (!is_serial_line(last) || !parse_serial(last.value, &report->serial_number)) {
        return false;
    }
    report->has_serial = true;
    --report->line_count;
    return true;
}

// The tool's own message, without the line break a loader or shell may add.
Bytes tool_message(const ToolRun *run)
{
    size_t length = run->err_length;
    while (length > 0 && (run->err[length - 1] == '\n' || run->err[length - 1] == '\r')) {
        --length;
    }
    return {run->err, length};
}

} // namespace

void read_report(const char *tool_path, unsigned timeout_seconds, const ToolRun *run, Report *report)
{
    const char *tool = shown_path(tool_path);
    report->success = true;
    report->exit_status = 0;
    report->message = {"", 0};
    report->line_count = 0;
    report->has_serial = false;
    bool too_many = false;

    switch (run->outcome) {
    case TOOL_NOT_STARTED:
        // A missing /dev/null is not a missing tool: the message names the step.
        if (run->start_step != nullptr) {
            fail(report, EXIT_CANNOT_EXECUTE, "cannot start %s: %s: %s", tool, run->start_step,
                 std::strerror(run->start_error));
        } else {
            fail(report, run->start_error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE, "cannot start %s: %s", tool,
                 std::strerror(run->start_error));
        }
        return;
    case TOOL_TIMED_OUT:
        fail(report, EXIT_SIGNAL_BASE + run->signal, "%s timed out after %u s and was ended by signal %d (%s)", tool,
             timeout_seconds, run->signal, strsignal(run->signal));
        break;
    case TOOL_STOPPED:
        fail(report, EXIT_SIGNAL_BASE + run->signal, "%s was ended by signal %d (%s) when the exporter was stopped",
             tool, run->signal, strsignal(run->signal));
        break;
    case TOOL_SIGNALLED:
        fail(report, EXIT_SIGNAL_BASE + run->signal, "%s was killed by signal %d (%s)", tool, run->signal,
             strsignal(run->signal));
        break;
    case TOOL_EXITED:
        if (run->exit_code != 0) {
            report->success = false;
            report->exit_status = run->exit_code;
            report->message = tool_message(run);
            if (report->message.length == 0) {
                fail(report, run->exit_code, "%s exited with status %d and no message", tool, run->exit_code);
            }
        }
        break;
    }

    if (!report->success) {
        // What was written before the failure is kept, whole lines only. Only
        // the close comes after the serial-number line; before it, a last line
        // that looks like one is a version item of that name.
        if (split_lines(run->out, run->out_length, report, &too_many) != 0 || too_many) {
            report->line_count = 0;
        }
        if (run->outcome == TOOL_EXITED && rbv_serial_may_precede(report->message.data, report->message.length)) {
            take_serial(report);
        }
        return;
    }
    if (run->out_overflow) {
        fail(report, 0, "malformed report from %s: more than %zu bytes", tool, MAX_REPORT_BYTES);
        return;
    }
    if (run->out_length > 0 && run->out[run->out_length - 1] != '\n') {
        fail(report, 0, "malformed report from %s: the last line has no line feed", tool);
        return;
    }
    const size_t bad_line = split_lines(run->out, run->out_length, report, &too_many);
    if (bad_line != 0) {
        fail(report, 0, "malformed report from %s: line %zu has no comma", tool, bad_line);
    } else if (too_many) {
        fail(report, 0, "malformed report from %s: more than %zu lines", tool, MAX_REPORT_LINES);
    } else if (report->line_count == 0) {
        fail(report, 0, "malformed report from %s: no serial-number line", tool);
    } else if (!take_serial(report)) {
        if (is_serial_line(report->lines[report->line_count - 1])) {
            fail(report, 0, "malformed report from %s: line %zu: the serial number is not a 32-bit unsigned decimal",
                 tool, report->line_count);
        } else {
            fail(report, 0, "malformed report from %s: line %zu is not the serial-number line", tool,
                 report->line_count);
        }
    }
    if (!report->success) {
        report->line_count = 0;
        report->has_serial = false;
    }
}
