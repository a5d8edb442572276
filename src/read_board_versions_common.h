// SPDX-License-Identifier: MIT
// Report lines for versions held as numbers.
#ifndef READ_BOARD_VERSIONS_COMMON_H
#define READ_BOARD_VERSIONS_COMMON_H

#include <cstdint>

struct VersionNumbers {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t suffix_major;
    uint32_t suffix_minor;
};

struct NamedVersion {
    const char *name;
    const VersionNumbers *numbers;
};

// Writes "name,major.minor.patch" with "-suffix_major.suffix_minor" when either suffix
// number is set; writes nothing for a version of 0.0.0.
void print_version(const NamedVersion *entry);

#endif
