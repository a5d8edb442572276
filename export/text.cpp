// SPDX-License-Identifier: MIT
// Texts from the board library are bytes; what leaves here is always valid UTF-8.
#include <cstring>

#include "export.h"
#include "utf8.h"

namespace {

enum Escaping { LABEL_VALUE, JSON_STRING };

void write_escaped(std::FILE *out, Bytes text, Escaping escaping)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data);
    for (size_t at = 0; at < text.length;) {
        bool valid = false;
        const size_t length = utf8_sequence(bytes + at, text.length - at, &valid);
        const unsigned char c = bytes[at];
        if (!valid) {
            std::fputs("\xEF\xBF\xBD", out);
        } else if (c == '\\' || c == '"') {
            std::fputc('\\', out);
            std::fputc(c, out);
        } else if (c == '\n' && escaping == LABEL_VALUE) {
            std::fputs("\\n", out);
        } else if (c < 0x20 && escaping == JSON_STRING) {
            std::fprintf(out, "\\u%04x", c);
        } else {
            std::fwrite(bytes + at, 1, length, out);
        }
        at += length;
    }
}

} // namespace

void write_label_value(std::FILE *out, Bytes text) { write_escaped(out, text, LABEL_VALUE); }

void write_log_text(std::FILE *out, Bytes text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data);
    char shown[ESCAPED_SEQUENCE_MAX];
    for (size_t at = 0; at < text.length;) {
        size_t consumed = 0;
        const size_t size = escape_sequence(bytes + at, text.length - at, shown, &consumed);
        std::fwrite(shown, 1, size, out);
        at += consumed;
    }
}

void write_json_string(std::FILE *out, Bytes text) { write_escaped(out, text, JSON_STRING); }

Bytes whole(const char *text) { return {text, std::strlen(text)}; }

void say(const char *before, Bytes value, const char *after)
{
    std::fprintf(stderr, "%s: %s", PROGRAM, before);
    write_log_text(stderr, value);
    std::fprintf(stderr, "%s\n", after);
}
