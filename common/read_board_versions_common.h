/* SPDX-License-Identifier: MIT */
/* read_board_versions_common: writes a version held as numbers as a report line,
 * "name,major.minor.patch[-suffix_major.suffix_minor]", the form that
 * read_board_versions writes, for any C or C++ program that has version numbers
 * at hand. Its interface is stable within a major version. */
#ifndef READ_BOARD_VERSIONS_COMMON_H
#define READ_BOARD_VERSIONS_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VersionNumbers {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t suffix_major;
    uint32_t suffix_minor;
} VersionNumbers;

typedef struct NamedVersion {
    const char *name;
    const VersionNumbers *numbers;
} NamedVersion;

/* Compilers that know it check the first of the contract at each call. */
#if defined(__GNUC__) || defined(__clang__)
#define RBV_NONNULL __attribute__((nonnull))
#else
#define RBV_NONNULL
#endif

/* Writes "name,major.minor.patch" to standard output, with
 * "-suffix_major.suffix_minor" when either suffix number is set, and a line
 * feed; writes nothing for a version of 0.0.0.
 * ENTRY, ENTRY->name and ENTRY->numbers must not be null. */
void print_version(const NamedVersion *entry) RBV_NONNULL;

#ifdef __cplusplus
}
#endif

#endif
