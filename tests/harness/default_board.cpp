// SPDX-License-Identifier: MIT
#include "default_board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "child_process.h"
#include "report_contract.h"

namespace {

// Matches the version reads in the default board's trace with the lines of its report, so that
// tests can build expected output from them. read_default_board sets the last report line aside as
// the serial number and hands the others, in order, to the reads with status 0. default_board
// keeps the result for the whole process, and the two default_lines functions join its lines.
// Fixtures that do not fit together record a test failure and leave the board partly filled.
constexpr char READ_CALL[] = "ApiReadVersion(";
constexpr char UPDATE[] = "; after a change to the default board, cmake --build BUILD --target update-fixtures";

// "... item=ID) = STATUS": false if the line is not of that form.
bool parse_read(const std::string &line, DefaultRead *read)
{
    const size_t item = line.find(", item=");
    const size_t result = line.find(") = ");
    if (item == std::string::npos || result == std::string::npos) {
        return false;
    }
    char *end = nullptr;
    read->item = static_cast<VersionItemId>(std::strtol(line.c_str() + item + 7, &end, 10));
    // The number must end exactly where ") = " begins: "item=4) = 0" gives item 4 and status 0,
    // while "item=4x) = 0" is refused.
    if (end != line.c_str() + result) {
        return false;
    }
    read->status = static_cast<Status>(std::strtoll(line.c_str() + result + 4, &end, 10));
    return *end == '\0';
}

DefaultBoard read_default_board()
{
    DefaultBoard board;
    board.report = fixture("default.report");
    board.trace = fixture("default.trace");
    std::istringstream report(board.report);
    std::istringstream trace(board.trace);
    std::string line;
    std::vector<std::string> report_lines;
    while (std::getline(report, line)) {
        report_lines.push_back(line + "\n");
    }
    if (report_lines.empty() || report_lines.back().rfind(RBV_SERIAL_NAME ",", 0) != 0) {
        ADD_FAILURE() << "tests/data/default.report does not end with its serial-number line" << UPDATE;
        return board;
    }
    board.serial_line = report_lines.back();
    // sizeof counts the terminating null, which here makes up for the comma: "Serial Number,123\n"
    // has 18 characters, so the 3 from position 14 are taken, without the line feed.
    board.serial_number =
        board.serial_line.substr(sizeof(RBV_SERIAL_NAME), board.serial_line.size() - sizeof(RBV_SERIAL_NAME) - 1);
    size_t next = 0;
    while (std::getline(trace, line)) {
        if (line.rfind(READ_CALL, 0) != 0) {
            continue;
        }
        DefaultRead read{};
        if (!parse_read(line, &read)) {
            ADD_FAILURE() << "tests/data/default.trace: not a version read: " << line << UPDATE;
            return board;
        }
        if (read.status == 0) {
            // The last line is the serial number's and must not go to a read: of three lines, only
            // the first two can be handed out.
            if (next + 1 >= report_lines.size()) {
                ADD_FAILURE() << "tests/data/default.report has fewer lines than default.trace has items read"
                              << UPDATE;
                return board;
            }
            read.line = report_lines[next++];
            board.lines += read.line;
        }
        // A read with another status is kept with an empty line, which marks its place for
        // default_lines_with.
        board.reads.push_back(read);
    }
    if (next + 1 != report_lines.size()) {
        ADD_FAILURE() << "tests/data/default.report has more lines than default.trace has items read" << UPDATE;
    }
    return board;
}

} // namespace

std::string fixture(const char *name)
{
    const std::string path = test_setting("data_dir") + "/" + name;
    const std::string text = read_file(path);
    if (text.empty()) {
        ADD_FAILURE() << "tests/data/" << name << " is missing or empty" << UPDATE;
    }
    return text;
}

const DefaultBoard &default_board()
{
    // Only the first caller's test records a failure from reading; later callers get the same
    // board without one.
    static const DefaultBoard board = read_default_board();
    return board;
}

std::string default_lines_with(const std::vector<std::pair<VersionItemId, std::string>> &lines)
{
    std::string out;
    for (const DefaultRead &read : default_board().reads) {
        std::string line = read.line;
        // If an item is given twice, the last line wins; an item the board never reads is not
        // added.
        for (const auto &[item, instead] : lines) {
            if (item == read.item) {
                line = instead;
            }
        }
        out += line;
    }
    return out;
}

std::string default_lines_before(VersionItemId item)
{
    std::string out;
    for (const DefaultRead &read : default_board().reads) {
        // An item that was never read gives all the version lines.
        if (read.item == item) {
            break;
        }
        out += read.line;
    }
    return out;
}
