/* SPDX-License-Identifier: MIT */
/* A C program outside the project's build, compiled with what pkg-config says. */
#include <read_board_versions_common.h>

int main(void)
{
    static const VersionNumbers with_suffix = {1, 2, 3, 0, 4};
    static const VersionNumbers plain = {24, 3, 1, 0, 0};
    static const VersionNumbers zero = {0, 0, 0, 7, 9};
    const NamedVersion lines[] = {{"C Driver", &with_suffix}, {"C Firmware", &plain}, {"C Nothing", &zero}};
    unsigned i;
    for (i = 0; i < sizeof(lines) / sizeof(lines[0]); ++i) {
        print_version(&lines[i]);
    }
    return 0;
}
