// SPDX-License-Identifier: MIT
// read_board_versions_export: runs the report tool once and writes its result
// for fleet collection, as Prometheus text or as JSON.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "export.h"

namespace {

// Large records live here, not on a small target's stack.
ToolRun run;
Report report;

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

} // namespace

int main(int argc, char **argv)
{
    if (!open_standard_descriptors()) {
        return EXIT_FAILURE;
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
    const int written = options.output != nullptr ? write_file(options.output, options.format, &report)
                                                  : write_stdout(options.format, &report);
    if (!report.success) {
        say("the report failed: ", report.message);
    }
    // Once the file is renamed into place the run is done: a stop that comes
    // later changes nothing, so the run ends as it went.
    const bool replaced = options.output != nullptr && written == 0;
    if (exporter_stop_signal != 0 && !replaced) {
        end_by_signal();
    }
    return written != 0 || !report.success ? EXIT_FAILURE : EXIT_SUCCESS;
}
