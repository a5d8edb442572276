// SPDX-License-Identifier: MIT
// The two forms of a report: Prometheus text format for the node exporter's
// textfile collector, and one JSON object on one line.
#include "export.h"

void write_prometheus(std::FILE *out, const Report *report)
{
    std::fputs("# HELP mil_board_report_success Whether the last board version report succeeded.\n"
               "# TYPE mil_board_report_success gauge\n",
               out);
    std::fprintf(out, "mil_board_report_success %d\n", report->success ? 1 : 0);
    if (!report->success) {
        std::fputs("# HELP mil_board_report_error_info The failure message of the last board version report.\n"
                   "# TYPE mil_board_report_error_info gauge\n"
                   "mil_board_report_error_info{message=\"",
                   out);
        write_label_value(out, report->message);
        std::fputs("\"} 1\n", out);
    }
    if (report->line_count > 0) {
        std::fputs("# HELP mil_board_version_info Version items reported by the MIL data-bus interface board.\n"
                   "# TYPE mil_board_version_info gauge\n",
                   out);
    }
    // The position keeps two items of the same name and version apart.
    for (size_t i = 0; i < report->line_count; ++i) {
        std::fprintf(out, "mil_board_version_info{position=\"%zu\",item=\"", i + 1);
        write_label_value(out, report->lines[i].name);
        std::fputs("\",version=\"", out);
        write_label_value(out, report->lines[i].value);
        std::fputs("\"} 1\n", out);
    }
    if (report->has_serial) {
        std::fprintf(out,
                     "# HELP mil_board_info The board's serial number.\n"
                     "# TYPE mil_board_info gauge\n"
                     "mil_board_info{serial_number=\"%u\"} 1\n",
                     static_cast<unsigned>(report->serial_number));
    }
}

void write_json(std::FILE *out, const Report *report)
{
    std::fputc('{', out);
    if (!report->success) {
        std::fputs("\"error\":\"", out);
        write_json_string(out, report->message);
        std::fprintf(out, "\",\"exit_status\":%d,", report->exit_status);
    }
    std::fputs("\"versions\":[", out);
    for (size_t i = 0; i < report->line_count; ++i) {
        std::fputs(i == 0 ? "{\"name\":\"" : ",{\"name\":\"", out);
        write_json_string(out, report->lines[i].name);
        std::fputs("\",\"version\":\"", out);
        write_json_string(out, report->lines[i].value);
        std::fputs("\"}", out);
    }
    std::fputc(']', out);
    if (report->has_serial) {
        std::fprintf(out, ",\"serial_number\":%u", static_cast<unsigned>(report->serial_number));
    }
    std::fputs("}\n", out);
}
