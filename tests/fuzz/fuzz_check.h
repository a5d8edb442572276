// SPDX-License-Identifier: MIT
// What the harnesses share: the entry point libFuzzer calls, and a check that
// ends the run on a broken property, with or without a sanitizer.
#ifndef RBV_FUZZ_CHECK_H
#define RBV_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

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

#endif
