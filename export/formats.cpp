// SPDX-License-Identifier: MIT
// The two forms of a report: Prometheus text format for the node exporter's
// textfile collector, and one JSON object on one line. Each is put together in
// a sink and written in a few large pieces.
#include "export.h"

int write_prometheus(int fd, const Report *report)
{
    Sink sink;
    start_sink(&sink, fd);
    put_text(&sink, "# HELP mil_board_report_success Whether the last board version report succeeded.\n"
                    "# TYPE mil_board_report_success gauge\n");
    put_text(&sink, report->success ? "mil_board_report_success 1\n" : "mil_board_report_success 0\n");
    if (!report->success) {
        put_text(&sink, "# HELP mil_board_report_error_info The failure message of the last board version report.\n"
                        "# TYPE mil_board_report_error_info gauge\n"
                        "mil_board_report_error_info{message=\"");
        put_label_value(&sink, report->message);
        put_text(&sink, "\"} 1\n");
    }
    if (report->line_count > 0) {
        put_text(&sink, "# HELP mil_board_version_info Version items reported by the MIL data-bus interface board.\n"
                        "# TYPE mil_board_version_info gauge\n");
    }
    // The position keeps two items of the same name and version apart.
    for (size_t i = 0; i < report->line_count; ++i) {
        put_text(&sink, "mil_board_version_info{position=\"");
        put_decimal(&sink, i + 1);
        put_text(&sink, "\",item=\"");
        put_label_value(&sink, report->lines[i].name);
        put_text(&sink, "\",version=\"");
        put_label_value(&sink, report->lines[i].value);
        put_text(&sink, "\"} 1\n");
    }
    if (report->has_serial) {
        put_text(&sink, "# HELP mil_board_info The board's serial number.\n"
                        "# TYPE mil_board_info gauge\n"
                        "mil_board_info{serial_number=\"");
        put_decimal(&sink, report->serial_number);
        put_text(&sink, "\"} 1\n");
    }
    flush_sink(&sink);
    return sink.error;
}

int write_json(int fd, const Report *report)
{
    Sink sink;
    start_sink(&sink, fd);
    put_text(&sink, "{");
    if (!report->success) {
        put_text(&sink, "\"error\":\"");
        put_json_string(&sink, report->message);
        // Never negative: an exit status as a shell shows it.
        put_text(&sink, "\",\"exit_status\":");
        put_decimal(&sink, static_cast<unsigned long>(report->exit_status));
        put_text(&sink, ",");
    }
    put_text(&sink, "\"versions\":[");
    for (size_t i = 0; i < report->line_count; ++i) {
        put_text(&sink, i == 0 ? "{\"name\":\"" : ",{\"name\":\"");
        put_json_string(&sink, report->lines[i].name);
        put_text(&sink, "\",\"version\":\"");
        put_json_string(&sink, report->lines[i].value);
        put_text(&sink, "\"}");
    }
    put_text(&sink, "]");
    if (report->has_serial) {
        put_text(&sink, ",\"serial_number\":");
        put_decimal(&sink, report->serial_number);
    }
    put_text(&sink, "}\n");
    flush_sink(&sink);
    return sink.error;
}
