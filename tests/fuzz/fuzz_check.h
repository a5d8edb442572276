// SPDX-License-Identifier: MIT
// What the harnesses share: the entry point libFuzzer calls, and a check that
// ends the run on a broken property, with or without a sanitizer.
#ifndef RBV_FUZZ_CHECK_H
#define RBV_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
