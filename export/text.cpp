// SPDX-License-Identifier: MIT
// Texts from the board library are bytes; what leaves here is always valid UTF-8.
#include "export.h"

namespace {

// Length of the valid UTF-8 sequence at TEXT, or of the maximal subpart of one
// that breaks off (at least 1), with *valid telling which.
size_t next_sequence(const unsigned char *text, size_t left, bool *valid)
{
    const unsigned char lead = text[0];
    *valid = true;
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        *valid = false;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= left || text[i] < low || text[i] > high) {
            *valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

enum Escaping { LABEL_VALUE, JSON_STRING };

void write_escaped(std::FILE *out, Bytes text, Escaping escaping)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data);
    for (size_t at = 0; at < text.length;) {
        bool valid = false;
        const size_t length = next_sequence(bytes + at, text.length - at, &valid);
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
    for (size_t at = 0; at < text.length;) {
        bool valid = false;
        const size_t length = next_sequence(bytes + at, text.length - at, &valid);
        const unsigned char c = bytes[at];
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
        const bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && length == 2 && bytes[at + 1] < 0xA0);
        if (valid && !control && c != '\\') {
            std::fwrite(bytes + at, 1, length, out);
        } else if (c == '\\') {
            std::fputs("\\\\", out);
        } else if (c == '\n') {
            std::fputs("\\n", out);
        } else if (c == '\r') {
            std::fputs("\\r", out);
        } else if (c == '\t') {
            std::fputs("\\t", out);
        } else {
            for (size_t i = 0; i < length; ++i) {
                std::fprintf(out, "\\x%02x", bytes[at + i]);
            }
        }
        at += length;
    }
}

void write_json_string(std::FILE *out, Bytes text) { write_escaped(out, text, JSON_STRING); }
