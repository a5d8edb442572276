// SPDX-License-Identifier: MIT
// UTF-8 as the exporter and the simulator read texts that are only bytes: one
// definition of a valid sequence, and one way to show any bytes in a message.
#ifndef RBV_UTF8_H
#define RBV_UTF8_H

#include <cstddef>

// Length of the valid UTF-8 sequence at TEXT (LEFT bytes remain, at least 1),
// or of the maximal subpart of one that breaks off (at least 1), with *VALID
// telling which.
size_t utf8_sequence(const unsigned char *text, size_t left, bool *valid);

// Longer than this, a quoted text or path in a message is cut at a whole
// sequence and ends with CUT_MARK, so that the reason after it always fits.
constexpr size_t SHOWN_TEXT_MAX = 200;
constexpr char CUT_MARK[] = "[...]";

// The longest prefix of TEXT, at most MAX bytes, that ends where a sequence
// (valid, or the maximal subpart of one) ends.
size_t utf8_prefix(const unsigned char *text, size_t length, size_t max);

// The longest form escape_sequence writes: \xHH for each of four bytes.
constexpr size_t ESCAPED_SEQUENCE_MAX = 16;

// How a one-line message shows the sequence at TEXT: valid printable UTF-8 as it
// is; backslash, control characters (C0, DEL, C1) and bytes that are not valid
// UTF-8 as \\, \n, \r, \t or \xHH; line and paragraph separators and
// characters shown as nothing (Unicode's default ignorable code points such as
// U+034F and U+FEFF, and U+FFF9 to U+FFFB) as \uHHHH, or as \xHH bytes above
// U+FFFF. Writes at most ESCAPED_SEQUENCE_MAX bytes to
// OUT and returns how many; *CONSUMED is the number of bytes of TEXT shown.
size_t escape_sequence(const unsigned char *text, size_t left, char *out, size_t *consumed);

#endif
