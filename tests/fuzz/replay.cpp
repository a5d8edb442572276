// SPDX-License-Identifier: MIT
// Runs a harness on every file of the folders it is given, as libFuzzer would
// run one input: the seed corpora and every input that ever found a fault are
// replayed by ordinary test runs, without clang. A folder given after
// --expect holds inputs that once found a fault: each NAME there has a
// NAME.expected beside it, what the harness must make of it. With --write
// FOLDER first, each input's outcome is written to FOLDER/NAME.expected
// instead: for the harnesses that start from the default board, whose
// expectations follow it (the update-fixtures target).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"

namespace {

// Inputs are small; a larger file is a mistake in the tree.
constexpr size_t LARGEST_INPUT = 1 << 20;
unsigned char input[LARGEST_INPUT];

constexpr char EXPECTED[] = ".expected";

bool read_whole(const char *path, unsigned char *buffer, size_t capacity, size_t *size)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot read\n", path);
        return false;
    }
    *size = std::fread(buffer, 1, capacity, file);
    const bool whole = std::feof(file) != 0 && std::ferror(file) == 0;
    std::fclose(file);
    if (!whole) {
        std::fprintf(stderr, "%s: larger than %zu bytes or unreadable\n", path, capacity);
    }
    return whole;
}

bool write_whole(const std::string &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot create\n", path.c_str());
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        return false;
    }
    return true;
}

// Into WRITE_TO, if given, the outcome is written rather than compared.
bool replay_file(const char *path, const char *name, bool expect, const char *write_to)
{
    size_t size = 0;
    if (!read_whole(path, input, sizeof(input), &size)) {
        return false;
    }
    if (!expect) {
        LLVMFuzzerTestOneInput(input, size);
        return true;
    }
    const std::string outcome = fuzz_outcome(input, size);
    if (write_to != nullptr) {
        return write_whole(std::string(write_to) + "/" + name + EXPECTED, outcome);
    }
    static unsigned char expected[LARGEST_INPUT];
    size_t expected_size = 0;
    const std::string expected_path = std::string(path) + EXPECTED;
    if (!read_whole(expected_path.c_str(), expected, sizeof(expected), &expected_size)) {
        return false;
    }
    if (outcome != std::string(reinterpret_cast<const char *>(expected), expected_size)) {
        std::fprintf(stderr, "%s: expected\n%.*s-- but got\n%s", path, static_cast<int>(expected_size),
                     reinterpret_cast<const char *>(expected), outcome.c_str());
        return false;
    }
    return true;
}

bool is_expectation(const char *name)
{
    const size_t length = std::strlen(name);
    return length >= sizeof(EXPECTED) - 1 && std::strcmp(name + length - (sizeof(EXPECTED) - 1), EXPECTED) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned replayed = 0;
    bool expect = false;
    const char *write_to = nullptr;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--write") == 0) {
        write_to = argv[2];
        expect = true;
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--expect") == 0) {
            expect = true;
            continue;
        }
        DIR *folder = opendir(argv[i]);
        if (folder == nullptr) {
            std::fprintf(stderr, "%s: not a folder\n", argv[i]);
            return 1;
        }
        while (const dirent *entry = readdir(folder)) {
            char path[4096];
            std::snprintf(path, sizeof(path), "%s/%s", argv[i], entry->d_name);
            struct stat info = {};
            if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || (expect && is_expectation(entry->d_name))) {
                continue;
            }
            if (!replay_file(path, entry->d_name, expect, write_to)) {
                closedir(folder);
                return 1;
            }
            ++replayed;
        }
        closedir(folder);
    }
    std::printf("replayed %u inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
