// SPDX-License-Identifier: MIT
// What the harnesses share: the entry point libFuzzer calls, and a check that
// ends the run on a broken property, with or without a sanitizer.
#ifndef RBV_FUZZ_CHECK_H
#define RBV_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "text_checks.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// What a harness made of one input, as text: checked, for a regression input,
// against the NAME.expected file beside it, so that an input that once found
// a fault keeps saying what the right answer is. Each harness defines it; its
// LLVMFuzzerTestOneInput runs it.
std::string fuzz_outcome(const uint8_t *data, size_t size);

// BYTES with every byte outside printable ASCII, and the backslash, as \xHH:
// how an outcome shows texts, by a rule of its own.
inline std::string fuzz_shown(const char *bytes, size_t length)
{
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c > 0x7E || c == '\\') {
            shown += "\\x";
            shown += HEX[c >> 4];
            shown += HEX[c & 0xF];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// A file in memory, for the writers that take a descriptor.
inline int fuzz_memory_file() { return memfd_create("fuzz_output", MFD_CLOEXEC); }

// What was written to FD from its start, FD closed.
inline std::string fuzz_take_written(int fd)
{
    std::string text;
    char chunk[65536];
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    ssize_t count = 0;
    while ((count = read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<size_t>(count));
    }
    FUZZ_CHECK(count == 0);
    close(fd);
    return text;
}

#endif
