// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "read_board_versions_common.h"

namespace {

// What print_version writes to standard output, captured through a temporary file.
std::string printed(const NamedVersion &entry)
{
    // Text still buffered from earlier output would otherwise land in the capture.
    std::fflush(stdout);
    std::FILE *capture = std::tmpfile();
    if (capture == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return "";
    }
    // The stdout stream keeps writing to descriptor 1, so pointing that descriptor at the file
    // captures the output without touching the stream. The copy is what brings the old target
    // back.
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    print_version(&entry);
    // Must come before the descriptor is restored, or the buffered line would go to the real
    // output and the capture stay empty.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    std::string text;
    std::rewind(capture);
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(capture)) != EOF) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(capture);
    return text;
}

struct Case {
    const char *label;
    const char *name;
    VersionNumbers numbers;
    const char *expected;
};

// Printed as a signed number this would come out as -1.
constexpr uint32_t MAX = 4294967295u;

// Two rules show here: nothing is written when the first three numbers are all zero, whatever the
// suffix, and the suffix appears when either of its numbers is not zero, so {1, 2, 3, 0, 4} gives
// 1.2.3-0.4.
const Case CASES[] = {
    {"ZeroVersionWritesNothingDespiteSuffix", "Driver", {0, 0, 0, 7, 9}, ""},
    {"ZeroVersionWritesNothing", "Driver", {0, 0, 0, 0, 0}, ""},
    {"PatchAloneIsEnough", "Driver", {0, 0, 1, 0, 0}, "Driver,0.0.1\n"},
    {"MinorAloneIsEnough", "Driver", {0, 3, 0, 0, 0}, "Driver,0.3.0\n"},
    {"OneSuffixNumberIsEnough", "Driver", {1, 2, 3, 0, 4}, "Driver,1.2.3-0.4\n"},
    {"SuffixMajorAlone", "Driver", {1, 2, 3, 5, 0}, "Driver,1.2.3-5.0\n"},
    {"NoSuffix", "Driver", {1, 0, 0, 0, 0}, "Driver,1.0.0\n"},
    {"LargestValuesUnsigned",
     "Driver",
     {MAX, MAX, MAX, MAX, MAX},
     "Driver,4294967295.4294967295.4294967295-4294967295.4294967295\n"},
    {"NameWrittenAsIs", "Bus, FPGA", {2, 10, 0, 0, 0}, "Bus, FPGA,2.10.0\n"},
    {"EmptyName", "", {2, 10, 0, 0, 0}, ",2.10.0\n"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

class PrintVersion : public testing::TestWithParam<Case> {};

TEST_P(PrintVersion, WritesTheReportLine)
{
    const Case &c = GetParam();
    const NamedVersion entry = {c.name, &c.numbers};
    EXPECT_EQ(printed(entry), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintVersion, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

} // namespace
