// SPDX-License-Identifier: MIT
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace {

struct CodeRange {
    uint32_t first;
    uint32_t last;
};

// Characters that a terminal or a log reader takes as a line break (U+2028,
// U+2029) or shows as nothing: every code point Unicode marks
// Default_Ignorable_Code_Point (format and bidirectional controls, variation
// selectors, fillers, tags and the room kept for more), and the interlinear
// annotation controls beside U+FFF8, which hide the text between them. A
// message shows them escaped, so that it stays one visible line that reads as
// it is. In order, for is_hidden.
constexpr CodeRange HIDDEN[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

constexpr bool in_order()
{
    for (size_t i = 0; i < sizeof(HIDDEN) / sizeof(HIDDEN[0]); ++i) {
        if (HIDDEN[i].first > HIDDEN[i].last || (i > 0 && HIDDEN[i - 1].last >= HIDDEN[i].first)) {
            return false;
        }
    }
    return true;
}
static_assert(in_order(), "is_hidden stops at the first range above the value");

// The code point of a valid sequence of LENGTH bytes.
uint32_t code_point(const unsigned char *text, size_t length)
{
    static const unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = text[0] & LEAD_BITS[length];
    for (size_t i = 1; i < length; ++i) {
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    return value;
}

bool is_hidden(uint32_t value)
{
    // ASCII, most of any message, lies below the first range: one comparison.
    for (const CodeRange &range : HIDDEN) {
        if (value < range.first) {
            return false;
        }
        if (value <= range.last) {
            return true;
        }
    }
    return false;
}

} // namespace

size_t utf8_sequence(const unsigned char *text, size_t left, bool *valid)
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
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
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

size_t utf8_prefix(const unsigned char *text, size_t length, size_t max)
{
    size_t at = 0;
    while (at < length) {
        bool valid = false;
        const size_t next = at + utf8_sequence(text + at, length - at, &valid);
        if (next > max) {
            break;
        }
        at = next;
    }
    return at;
}

size_t escape_sequence(const unsigned char *text, size_t left, char *out, size_t *consumed)
{
    static const char HEX[] = "0123456789abcdef";
    bool valid = false;
    const size_t length = utf8_sequence(text, left, &valid);
    *consumed = length;
    const unsigned char c = text[0];
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
    const bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && length == 2 && text[1] < 0xA0);
    const char *short_form = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (short_form != nullptr) {
        std::memcpy(out, short_form, 2);
        return 2;
    }
    const uint32_t value = valid && !control && length > 1 ? code_point(text, length) : 0;
    if (valid && !control && !is_hidden(value)) {
        std::memcpy(out, text, length);
        return length;
    }
    if (valid && !control && value <= 0xFFFF) {
        out[0] = '\\';
        out[1] = 'u';
        for (int i = 0; i < 4; ++i) {
            out[2 + i] = HEX[(value >> (12 - 4 * i)) & 0xF];
        }
        return 6;
    }
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = HEX[text[i] >> 4];
        out[at++] = HEX[text[i] & 0xF];
    }
    return at;
}
