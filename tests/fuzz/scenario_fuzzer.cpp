// SPDX-License-Identifier: MIT
// The scenario reader on any bytes: it never crashes, a refusal is one clean
// line that keeps its reason, and an accepted scenario leaves a board the
// library can hand out.
#include <cstring>

#include "fuzz_check.h"
#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SimBoard board;
    sim_default_board(&board);
    ScenarioError error = {};
    if (sim_parse_scenario("fuzz", reinterpret_cast<const char *>(data), size, &board, &error)) {
        FUZZ_CHECK(board.item_count <= SIM_MAX_ITEMS);
        for (size_t i = 0; i < board.item_count; ++i) {
            FUZZ_CHECK(board.items[i].name.length <= sizeof(VersionRecord::description));
            FUZZ_CHECK(board.items[i].version.length <= sizeof(VersionRecord::version_text));
        }
        return 0;
    }
    const size_t length = std::strlen(error.message);
    FUZZ_CHECK(length > 0 && length < sizeof(error.message) - 1);
    FUZZ_CHECK(is_one_clean_line(error.message, length));
    FUZZ_CHECK(std::strncmp(error.message, "fuzz", 4) == 0);
    return 0;
}
