// SPDX-License-Identifier: MIT
// The simulated default board as its fixtures in tests/data show it. The
// update-fixtures target writes them from the built programs after a change to
// that board; a test that expects something of the default board takes it from
// here, so that it follows the fixtures instead of holding values of its own.
#ifndef RBV_TESTS_DEFAULT_BOARD_H
#define RBV_TESTS_DEFAULT_BOARD_H

#include <string>
#include <utility>
#include <vector>

#include "qen_mil.h"

// One version item the tool reads from the default board, in the tool's order.
struct DefaultRead {
    VersionItemId item;
    Status status;    // as the default board's trace shows it
    std::string line; // its report line with the line feed, "" for an item left out
};

struct DefaultBoard {
    std::string report; // default.report, whole
    std::string trace;  // default.trace, whole
    std::vector<DefaultRead> reads;
    std::string lines;         // the report without its serial-number line
    std::string serial_line;   // "Serial Number,N\n"
    std::string serial_number; // N
};

// A fixture of tests/data, whole; a test fails if it cannot be read.
std::string fixture(const char *name);

// The default board, read once; a test fails, naming the fixture and the
// command that rewrites it, if the fixtures do not fit together.
const DefaultBoard &default_board();

// The default board's version lines with the given items' lines in place of
// theirs (each "name,version\n"); an item the board leaves out gets its line
// at its place in the tool's order.
std::string default_lines_with(const std::vector<std::pair<VersionItemId, std::string>> &lines);

// The version lines of the items the tool reads before ITEM.
std::string default_lines_before(VersionItemId item);

#endif
