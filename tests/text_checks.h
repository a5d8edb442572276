// SPDX-License-Identifier: MIT
// What the tests and fuzzers ask of a text that left the exporter or the
// simulator, written once: valid UTF-8, and one line with no control character.
#ifndef RBV_TESTS_TEXT_CHECKS_H
#define RBV_TESTS_TEXT_CHECKS_H

#include <cstddef>

#include "utf8.h"

inline bool is_valid_utf8(const char *text, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < length;) {
        bool valid = false;
        at += utf8_sequence(bytes + at, length - at, &valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

// Valid UTF-8 without C0 controls (the line feed included), DEL or C1 controls
// (U+0080 to U+009F, C2 80 to C2 9F); LENGTH, or the offset of the first
// offending byte.
inline size_t clean_line_length(const char *text, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < length;) {
        bool valid = false;
        const size_t sequence = utf8_sequence(bytes + at, length - at, &valid);
        if (!valid || bytes[at] < 0x20 || bytes[at] == 0x7F || (bytes[at] == 0xC2 && bytes[at + 1] < 0xA0)) {
            return at;
        }
        at += sequence;
    }
    return length;
}

inline bool is_one_clean_line(const char *text, size_t length) { return clean_line_length(text, length) == length; }

#endif
