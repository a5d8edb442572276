// SPDX-License-Identifier: MIT
// The exporter's report reader and both forms on any tool output, message and
// way of ending: a strict reader takes every result, and a failure never
// carries a serial number it cannot have.
#include <cstring>
#include <string>

#include "export.h"
#include "fuzz_check.h"
#include "report_contract.h"

namespace {

ToolRun run;
Report report;

// Input: how the tool ended (with bit 3, ended because the exporter was
// stopped), its code, the length of its output (16 bits, low byte first), its
// output, then its message.
void make_run(const uint8_t *data, size_t size)
{
    run = ToolRun{};
    if (size < 4) {
        run.outcome = TOOL_EXITED;
        return;
    }
    constexpr ToolOutcome OUTCOMES[] = {TOOL_EXITED, TOOL_SIGNALLED, TOOL_TIMED_OUT, TOOL_NOT_STARTED};
    run.outcome = (data[0] & 8) != 0 ? TOOL_STOPPED : OUTCOMES[data[0] & 3];
    run.out_overflow = (data[0] & 4) != 0;
    run.exit_code = data[1];
    run.signal = 1 + data[1] % 64;
    run.start_error = data[1];
    size_t out_length = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
    data += 4;
    size -= 4;
    out_length = out_length < size ? out_length : size;
    std::memcpy(run.out, data, out_length);
    run.out_length = out_length;
    const size_t err_length = size - out_length < MAX_MESSAGE_BYTES ? size - out_length : MAX_MESSAGE_BYTES;
    std::memcpy(run.err, data + out_length, err_length);
    run.err_length = err_length;
}

// The bytes a writer puts out.
template <typename Writer>
std::string written(Writer write)
{
    const int fd = fuzz_memory_file();
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd) == 0);
    return fuzz_take_written(fd);
}

} // namespace

std::string fuzz_outcome(const uint8_t *data, size_t size)
{
    make_run(data, size);
    read_report("tool", 30, &run, &report);
    FUZZ_CHECK(!report.success || report.has_serial);
    FUZZ_CHECK(report.success || !report.has_serial ||
               rbv_serial_may_precede(report.message.data, report.message.length));

    const std::string json_text = written([](int fd) { return write_json(fd, &report); });
    const char *json = json_text.data();
    const size_t json_length = json_text.size();
    FUZZ_CHECK(is_valid_utf8(json, json_length));
    FUZZ_CHECK(json_length >= 3 && json[0] == '{' && std::memcmp(json + json_length - 2, "}\n", 2) == 0);
    for (size_t i = 0; i + 1 < json_length; ++i) {
        FUZZ_CHECK(static_cast<unsigned char>(json[i]) >= 0x20);
    }
    std::string outcome = "json: " + fuzz_shown(json, json_length) + "\n";

    const std::string prometheus_text = written([](int fd) { return write_prometheus(fd, &report); });
    const char *text = prometheus_text.data();
    const size_t text_length = prometheus_text.size();
    FUZZ_CHECK(is_valid_utf8(text, text_length));
    FUZZ_CHECK(text_length > 0 && text[text_length - 1] == '\n');
    for (size_t start = 0; start < text_length;) {
        const char *line = text + start;
        FUZZ_CHECK(std::strncmp(line, "# HELP ", 7) == 0 || std::strncmp(line, "# TYPE ", 7) == 0 ||
                   std::strncmp(line, "mil_board_", 10) == 0);
        start = static_cast<size_t>(static_cast<const char *>(std::memchr(line, '\n', text_length - start)) - text) + 1;
    }
    outcome += "prometheus: " + fuzz_shown(text, text_length) + "\n";
    return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_outcome(data, size);
    return 0;
}
