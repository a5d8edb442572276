// SPDX-License-Identifier: MIT
// What the parts of export_test share: the fixture that runs the built
// exporter, and the tool and the default board's output that several parts
// compare with.
#ifndef RBV_TESTS_EXPORT_TEST_H
#define RBV_TESTS_EXPORT_TEST_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "default_board.h"
#include "test_support.h"

// Not in an anonymous namespace: the tests of suite Export stand in several
// files, and GoogleTest wants one fixture class for a suite.
class Export : public ScratchFolder {
protected:
    // A stand-in for the report tool: a shell script, so it runs on any build.
    std::string fake_tool(const std::string &body)
    {
        const std::string tool = path("fake_tool");
        write_file(tool, "#!/bin/sh\n" + body + "\n");
        chmod(tool.c_str(), 0755);
        return tool;
    }

    // Runs the exporter with ARGS; SCENARIO (if any) steers the simulated board.
    ChildRun run_export(const std::vector<std::string> &args, const std::string &scenario = "",
                        Stdout mode = Stdout::File, const ChildOptions &options = {})
    {
        SimulatorBoard board;
        board.scenario = scenario.empty() ? nullptr : &scenario;
        board.trace = false;
        return run_with_simulator(test_setting("exporter"), args, dir_, board, mode, options);
    }

    std::vector<std::string> folder_entries() const { return ::folder_entries(dir_); }
};

inline const std::string TOOL = test_setting("tool_for_exporter");

inline const std::string SUCCESS_HEAD =
    "# HELP mil_board_report_success Whether the last board version report succeeded.\n"
    "# TYPE mil_board_report_success gauge\n";
inline const std::string VERSIONS_HEAD =
    "# HELP mil_board_version_info Version items reported by the MIL data-bus interface board.\n"
    "# TYPE mil_board_version_info gauge\n";
inline std::string serial_lines(const char *serial)
{
    return std::string("# HELP mil_board_info The board's serial number.\n# TYPE mil_board_info gauge\n"
                       "mil_board_info{serial_number=\"") +
           serial + "\"} 1\n";
}
// The default board's JSON, as tests/data holds it for every test.
inline const std::string DEFAULT_JSON = fixture("default.json");
// The versions array of the default board's JSON.
inline const std::string DEFAULT_JSON_VERSIONS =
    DEFAULT_JSON.substr(DEFAULT_JSON.find('['), DEFAULT_JSON.rfind(']') - DEFAULT_JSON.find('[') + 1);

#endif
