// SPDX-License-Identifier: MIT
// Texts from the board library are bytes; what leaves here is always valid UTF-8.
#include <cstring>

#include "export.h"
#include "utf8.h"

void start_sink_in(Sink *sink, std::FILE *out, char *buffer, size_t capacity)
{
    sink->out = out;
    sink->used = 0;
    sink->buffer = buffer;
    sink->capacity = capacity;
}

void start_sink(Sink *sink, std::FILE *out) { start_sink_in(sink, out, sink->own, sizeof(sink->own)); }

void put_bytes(Sink *sink, const char *bytes, size_t length)
{
    while (length > 0) {
        if (sink->used == sink->capacity) {
            flush_sink(sink);
        }
        const size_t room = sink->capacity - sink->used;
        const size_t piece = length < room ? length : room;
        std::memcpy(sink->buffer + sink->used, bytes, piece);
        sink->used += piece;
        bytes += piece;
        length -= piece;
    }
}

void put_decimal(Sink *sink, unsigned long value)
{
    // Twenty digits hold the largest 64-bit value. They are filled from the back: 307 puts 7, 0
    // and 3 at indexes 19, 18 and 17, and the three bytes from 17 are written. The do loop makes 0
    // come out as one digit.
    char digits[20];
    size_t at = sizeof(digits);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put_bytes(sink, digits + at, sizeof(digits) - at);
}

void flush_sink(Sink *sink)
{
    (void)!std::fwrite(sink->buffer, 1, sink->used, sink->out);
    // Emptied whatever fwrite returned, so bytes are never sent twice; a failed write shows only
    // in the stream's error flag.
    sink->used = 0;
}

namespace {

enum Escaping { LABEL_VALUE, JSON_STRING };

// The bytes from kept up to at are passed but not yet written. For a"b the quote at index 1 first
// writes the run "a", then the escaped pair, and moves kept to 2; the call after the loop writes
// "b".
void put_escaped(Sink *sink, Bytes text, Escaping escaping)
{
    static const char HEX[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data);
    // Bytes that stay as they are go in runs, not one by one.
    size_t kept = 0;
    for (size_t at = 0; at < text.length;) {
        const unsigned char c = bytes[at];
        bool valid = true;
        const size_t length = c < 0x80 ? 1 : utf8_sequence(bytes + at, text.length - at, &valid);
        const bool escaped =
            c == '\\' || c == '"' || (c == '\n' && escaping == LABEL_VALUE) || (c < 0x20 && escaping == JSON_STRING);
        if (valid && !escaped) {
            at += length;
            continue;
        }
        put_bytes(sink, text.data + kept, at - kept);
        if (!valid) {
            put_bytes(sink, "\xEF\xBF\xBD", 3);
        } else if (c == '\\' || c == '"') {
            const char pair[] = {'\\', static_cast<char>(c)};
            put_bytes(sink, pair, 2);
        } else if (escaping == LABEL_VALUE) { // a line feed
            put_bytes(sink, "\\n", 2);
        } else { // a control character
            const char code[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            put_bytes(sink, code, sizeof(code));
        }
        at += length;
        kept = at;
    }
    put_bytes(sink, text.data + kept, text.length - kept);
}

} // namespace

void put_label_value(Sink *sink, Bytes text) { put_escaped(sink, text, LABEL_VALUE); }

void put_json_string(Sink *sink, Bytes text) { put_escaped(sink, text, JSON_STRING); }

void put_log_text(Sink *sink, Bytes text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data);
    char shown[ESCAPED_SEQUENCE_MAX];
    for (size_t at = 0; at < text.length;) {
        size_t consumed = 0;
        // The bytes shown and the bytes consumed may differ in number, so the input advances by
        // consumed and the output by size.
        const size_t size = escape_sequence(bytes + at, text.length - at, shown, &consumed);
        put_bytes(sink, shown, size);
        at += consumed;
    }
}

Bytes whole(const char *text) { return {text, std::strlen(text)}; }

namespace {

// The longest line say writes: a value of up to MAX_MESSAGE_BYTES (the tool's
// message, or a path; only a refused --output can be longer, and leaves in
// more writes), each byte escaped to at most four, and the words around it.
constexpr size_t LONGEST_LINE = 4 * MAX_MESSAGE_BYTES + 1024;
char line_buffer[LONGEST_LINE];

} // namespace

// One line, put together whole, so that it leaves unbuffered standard error in
// one write and no other writer's output lands inside it.
void say(const char *before, Bytes value, const char *after)
{
    Sink line;
    start_sink_in(&line, stderr, line_buffer, sizeof(line_buffer));
    put_text(&line, PROGRAM);
    put_bytes(&line, ": ", 2);
    put_text(&line, before);
    put_log_text(&line, value);
    put_text(&line, after);
    put_bytes(&line, "\n", 1);
    flush_sink(&line);
}
