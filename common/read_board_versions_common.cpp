// SPDX-License-Identifier: MIT
#include "read_board_versions_common.h"

#include <cstdio>

// Builds one report line from successive printf calls, deciding on 0.0.0 before the first, so a
// skipped version leaves no partial line.
void print_version(const NamedVersion *entry)
{
    const VersionNumbers *numbers = entry->numbers;
    if (numbers->major == 0 && numbers->minor == 0 && numbers->patch == 0) {
        return;
    }
    std::printf("%s,", entry->name);
    std::printf("%u.%u.%u", numbers->major, numbers->minor, numbers->patch);
    // One nonzero number prints both: 1.2.3 with suffix 0 and 4 ends in "-0.4".
    if (numbers->suffix_major != 0 || numbers->suffix_minor != 0) {
        std::printf("-%u.%u", numbers->suffix_major, numbers->suffix_minor);
    }
    std::printf("\n");
}
