// SPDX-License-Identifier: MIT
// What the harnesses share: the entry point libFuzzer calls, and a check that
// ends the run on a broken property, with or without a sanitizer.
#ifndef RBV_FUZZ_CHECK_H
#define RBV_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

#endif
