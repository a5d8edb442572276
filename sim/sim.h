// SPDX-License-Identifier: MIT
// Internal records of the simulated board library.
#ifndef QEN_MIL_SIM_H
#define QEN_MIL_SIM_H

#include <cstddef>
#include <cstdint>

#include "qen_mil.h"
#include "sim_codes.h"

constexpr size_t SIM_MAX_ITEMS = 32;

// One text field as it will be copied into a VersionRecord: `length` bytes of
// `bytes`, followed by a NUL unless `unterminated`.
struct SimText {
    char bytes[QEN_MIL_DESCRIPTION_SIZE]; // the larger of the two fields
    size_t length;
    bool unterminated;
};

struct SimItem {
    VersionItemId id;
    Status status;
    SimText name;
    SimText version;
};

struct SimBoard {
    int board_count;
    Status open_status;
    Status info_status;
    Status close_status;
    uint32_t serial_number;
    bool null_descriptions;
    SimItem items[SIM_MAX_ITEMS];
    size_t item_count;
};

// Why a scenario was refused: its line (0 for the file as a whole) and the whole
// message, "path:line: reason", one line of valid UTF-8.
struct ScenarioError {
    unsigned line;
    char message[1024];
};

// The item of BOARD with ID, or null.
const SimItem *sim_find_item(const SimBoard *board, VersionItemId id);

// The board the library shows without a scenario.
void sim_default_board(SimBoard *board);

// Applies the scenario in BYTES, SIZE bytes named PATH in messages, to BOARD.
// False at the first fault, with ERROR telling it; BOARD is then half changed.
bool sim_parse_scenario(const char *path, const char *bytes, size_t size, SimBoard *board, ScenarioError *error);

// The board the library presents: the default board, changed by the scenario file
// named in QEN_MIL_SIM_SCENARIO. A faulty scenario ends the process.
void sim_load_board(SimBoard *board);

// Starts the library afresh on NEXT, as a new process would with that board:
// for a program that runs many boards in one process (the tool's fuzzer).
void sim_use_board(const SimBoard *next);

// Appends one line to the file named in QEN_MIL_SIM_TRACE, if set.
void sim_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
