// SPDX-License-Identifier: MIT
#include <read_board_versions_common.h>

// Passes a suffixed, a plain and a zero version from C++ to the C function.
int main()
{
    // Prints as 4294967295.0.7-5.0, which needs unsigned formatting.
    const VersionNumbers with_suffix = {4294967295u, 0, 7, 5, 0};
    const VersionNumbers plain = {1, 0, 0, 0, 0};
    const VersionNumbers zero = {0, 0, 0, 0, 0};
    const NamedVersion lines[] = {{"C++ Driver", &with_suffix}, {"C++ Firmware", &plain}, {"C++ Nothing", &zero}};
    for (const NamedVersion &line : lines) {
        print_version(&line);
    }
    return 0;
}
