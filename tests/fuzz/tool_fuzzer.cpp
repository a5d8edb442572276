// SPDX-License-Identifier: MIT
// The tool itself, its own code unchanged, against boards whose texts and
// statuses come from the fuzzer through the simulator's scenario reader: it
// ends with 0 or -1, and a good run ends with the board's serial-number line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "sim.h"

int rbv_tool_main();

namespace {

// Standard output goes to memory; the tool's messages to nowhere.
int capture = -1;

void start_capture()
{
    if (capture >= 0) {
        return;
    }
    capture = memfd_create("tool-output", MFD_CLOEXEC);
    FUZZ_CHECK(capture >= 0);
    FUZZ_CHECK(dup2(capture, 1) == 1);
}

std::string captured()
{
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    FUZZ_CHECK(lseek(capture, 0, SEEK_SET) == 0);
    while ((count = read(capture, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(count));
    }
    FUZZ_CHECK(ftruncate(capture, 0) == 0 && lseek(capture, 0, SEEK_SET) == 0);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SimBoard board;
    sim_default_board(&board);
    ScenarioError error = {};
    if (!sim_parse_scenario("fuzz", reinterpret_cast<const char *>(data), size, &board, &error)) {
        return 0;
    }
    start_capture();
    sim_use_board(&board);
    const int result = rbv_tool_main();
    const std::string out = captured();
    FUZZ_CHECK(result == 0 || result == -1);
    // Every line is a name, a comma and a value.
    size_t lines = 0;
    for (size_t start = 0; start < out.size(); ++lines) {
        const size_t end = out.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);
        FUZZ_CHECK(out.find(',', start) < end);
        start = end + 1;
    }
    FUZZ_CHECK(lines <= 7);
    if (result == 0) {
        const std::string serial = "Serial Number," + std::to_string(board.serial_number) + "\n";
        FUZZ_CHECK(out.size() >= serial.size() && out.compare(out.size() - serial.size(), serial.size(), serial) == 0);
    }
    return 0;
}
