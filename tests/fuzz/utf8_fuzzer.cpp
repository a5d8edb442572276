// SPDX-License-Identifier: MIT
// The exporter's three text writers on any bytes: the output is valid UTF-8,
// every control character its form forbids is escaped, and valid text without
// anything to escape comes out unchanged.
#include <cstring>
#include <string>

#include "export.h"
#include "fuzz_check.h"

namespace {

// Valid UTF-8 with no control character, backslash or quote: nothing to escape.
bool is_plain(Bytes text)
{
    return is_one_clean_line(text.data, text.length) && std::memchr(text.data, '\\', text.length) == nullptr &&
           std::memchr(text.data, '"', text.length) == nullptr;
}

enum Form { LABEL, JSON, LOG };

std::string check_form(Form form, Bytes input)
{
    const int fd = fuzz_memory_file();
    FUZZ_CHECK(fd >= 0);
    Sink sink;
    start_sink(&sink, fd);
    if (form == LABEL) {
        put_label_value(&sink, input);
    } else if (form == JSON) {
        put_json_string(&sink, input);
    } else {
        put_log_text(&sink, input);
    }
    flush_sink(&sink);
    FUZZ_CHECK(sink.error == 0);
    const std::string written = fuzz_take_written(fd);
    const char *text = written.data();
    const size_t length = written.size();
    FUZZ_CHECK(is_valid_utf8(text, length));
    FUZZ_CHECK(form != LOG || is_one_clean_line(text, length));
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length; ++i) {
        FUZZ_CHECK(bytes[i] != '\n');
        FUZZ_CHECK(form != JSON || bytes[i] >= 0x20);
    }
    if (is_plain(input)) {
        FUZZ_CHECK(length == input.length && std::memcmp(text, input.data, length) == 0);
    }
    return fuzz_shown(text, length);
}

} // namespace

std::string fuzz_outcome(const uint8_t *data, size_t size)
{
    const Bytes input = {reinterpret_cast<const char *>(data), size};
    std::string outcome = "label: " + check_form(LABEL, input) + "\n";
    outcome += "json: " + check_form(JSON, input) + "\n";
    return outcome + "log: " + check_form(LOG, input) + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_outcome(data, size);
    return 0;
}
