// SPDX-License-Identifier: MIT
// The scenario reader on any bytes: it never crashes, a refusal is one clean
// line that keeps its reason, and an accepted scenario leaves a board the
// library can hand out.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "sim.h"

// Each input is parsed over a freshly made default board, so values the scenario leaves alone show
// up in the outcome too. Both branches check their properties and then return text that replay
// compares byte for byte, so a change of wording here breaks the stored expectations.
std::string fuzz_outcome(const uint8_t *data, size_t size)
{
    SimBoard board;
    sim_default_board(&board);
    ScenarioError error = {};
    if (sim_parse_scenario("fuzz", reinterpret_cast<const char *>(data), size, &board, &error)) {
        // Must hold before the loop below uses the count to index the items.
        FUZZ_CHECK(board.item_count <= SIM_MAX_ITEMS);
        std::string outcome = "accepted: boards " + std::to_string(board.board_count) + ", open " +
                              std::to_string(board.open_status) + ", info " + std::to_string(board.info_status) +
                              ", close " + std::to_string(board.close_status) + ", serial " +
                              std::to_string(board.serial_number) +
                              (board.null_descriptions ? ", null descriptions\n" : "\n");
        for (size_t i = 0; i < board.item_count; ++i) {
            const SimItem &item = board.items[i];
            // Equality is allowed: a text may fill its record field to the last byte, leaving no
            // room for a terminator.
            FUZZ_CHECK(item.name.length <= sizeof(VersionRecord::description));
            FUZZ_CHECK(item.version.length <= sizeof(VersionRecord::version_text));
            outcome += "item " + std::to_string(item.id) + ": status " + std::to_string(item.status) + ", name '" +
                       fuzz_shown(item.name.bytes, item.name.length) +
                       (item.name.unterminated ? "' unterminated" : "'") + ", version '" +
                       fuzz_shown(item.version.bytes, item.version.length) +
                       (item.version.unterminated ? "' unterminated\n" : "'\n");
        }
        return outcome;
    }
    const size_t length = std::strlen(error.message);
    // The longest string the buffer can hold is sizeof - 1 bytes, and that length fails too, since
    // a message filling the buffer may have been cut short.
    FUZZ_CHECK(length > 0 && length < sizeof(error.message) - 1);
    FUZZ_CHECK(is_one_clean_line(error.message, length));
    // The message must open with the scenario name passed to the parser above.
    FUZZ_CHECK(std::strncmp(error.message, "fuzz", 4) == 0);
    return "refused: " + fuzz_shown(error.message, length) + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text is dropped here; a broken property aborts inside the call, so returning means the
    // input passed.
    fuzz_outcome(data, size);
    return 0;
}
