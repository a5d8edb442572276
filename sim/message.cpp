// SPDX-License-Identifier: MIT
#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

// Escapes text for messages, one sequence at a time, into one of three static buffers used in
// turn, and ends the process with status 78 once a formatted fault is on stderr.
const char *sim_shown(const char *text, size_t length)
{
    static char buffers[3][SHOWN_TEXT_MAX + sizeof(CUT_MARK)];
    static unsigned turn = 0;
    char *out = buffers[turn++ % 3];
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0;
    char piece[ESCAPED_SEQUENCE_MAX];
    for (size_t i = 0; i < length;) {
        size_t consumed = 0;
        const size_t size = escape_sequence(bytes + i, length - i, piece, &consumed);
        // A sequence goes in whole or not at all. The mark may start as late as SHOWN_TEXT_MAX, so
        // the buffer has sizeof(CUT_MARK) more bytes, enough for it and the NUL.
        if (at + size > SHOWN_TEXT_MAX) {
            std::memcpy(out + at, CUT_MARK, sizeof(CUT_MARK) - 1);
            at += sizeof(CUT_MARK) - 1;
            break;
        }
        std::memcpy(out + at, piece, size);
        at += size;
        i += consumed;
    }
    out[at] = '\0';
    return out;
}

const char *sim_shown(const char *text) { return sim_shown(text, std::strlen(text)); }

void sim_fatal(const char *format, ...)
{
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above; clang 14 misreads it in C++
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "qen_mil simulator: %s\n", message);
    std::exit(78);
}
