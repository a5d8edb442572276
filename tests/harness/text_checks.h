// SPDX-License-Identifier: MIT
// What the tests and fuzzers ask of a text that left the exporter or the
// simulator, written once: valid UTF-8, and one visible line. Decoded here by
// a validator of its own, so that a fault in the code under test cannot hide
// behind the same fault in its oracle.
#ifndef RBV_TESTS_TEXT_CHECKS_H
#define RBV_TESTS_TEXT_CHECKS_H

#include <cstddef>
#include <cstdint>

// The code point that starts at TEXT, and its length in bytes; 0 bytes if no
// well-formed sequence starts there (Unicode's Table 3-7, decoded by value).
inline size_t decode_utf8(const unsigned char *text, size_t left, uint32_t *value)
{
    struct Form {
        unsigned char lead_mask;
        unsigned char lead_bits;
        size_t length;
        uint32_t lowest;
    };
    static const Form FORMS[] = {
        {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    for (const Form &form : FORMS) {
        if ((text[0] & form.lead_mask) != form.lead_bits) {
            continue;
        }
        if (form.length > left) {
            return 0;
        }
        uint32_t decoded = text[0] & static_cast<unsigned char>(~form.lead_mask & 0xFF);
        for (size_t i = 1; i < form.length; ++i) {
            if ((text[i] & 0xC0) != 0x80) {
                return 0;
            }
            decoded = (decoded << 6) | (text[i] & 0x3Fu);
        }
        if (decoded < form.lowest || decoded > 0x10FFFF || (decoded >= 0xD800 && decoded <= 0xDFFF)) {
            return 0;
        }
        *value = decoded;
        return form.length;
    }
    return 0;
}

inline bool is_valid_utf8(const char *text, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < length;) {
        uint32_t value = 0;
        const size_t size = decode_utf8(bytes + at, length - at, &value);
        if (size == 0) {
            return false;
        }
        at += size;
    }
    return true;
}

// What may not stand raw in a one-line message: controls (C0 with the line
// feed, DEL, C1), the line and paragraph separators, the interlinear
// annotation controls, and what Unicode 15 marks Default_Ignorable_Code_Point
// (soft hyphen, joiners, bidirectional controls, variation selectors, the byte
// order mark, fillers, tags). shown_text_test checks the escaper against
// Unicode's own file; this list serves the checks that have no file at hand.
inline bool breaks_or_hides(uint32_t c)
{
    static const uint32_t RANGES[][2] = {
        {0x0000, 0x001F}, {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
        {0x115F, 0x1160}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F}, {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto &range : RANGES) {
        if (c >= range[0] && c <= range[1]) {
            return true;
        }
    }
    return false;
}

// LENGTH, or the offset of the first byte that is not valid UTF-8 or starts a
// character that breaks or hides.
inline size_t clean_line_length(const char *text, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < length;) {
        uint32_t value = 0;
        const size_t size = decode_utf8(bytes + at, length - at, &value);
        if (size == 0 || breaks_or_hides(value)) {
            return at;
        }
        at += size;
    }
    return length;
}

inline bool is_one_clean_line(const char *text, size_t length) { return clean_line_length(text, length) == length; }

#endif
