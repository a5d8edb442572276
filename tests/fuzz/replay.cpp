// SPDX-License-Identifier: MIT
// Runs a harness on every file of the folders it is given, as libFuzzer would
// run one input: the seed corpora and every input that ever found a fault are
// replayed by ordinary test runs, without clang.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fuzz_check.h"

namespace {

// Inputs are small; a larger file is a mistake in the tree.
constexpr size_t LARGEST_INPUT = 1 << 20;
unsigned char input[LARGEST_INPUT];

bool replay_file(const char *path)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot read\n", path);
        return false;
    }
    const size_t size = std::fread(input, 1, sizeof(input), file);
    const bool whole = std::feof(file) != 0 && std::ferror(file) == 0;
    std::fclose(file);
    if (!whole) {
        std::fprintf(stderr, "%s: larger than %zu bytes or unreadable\n", path, LARGEST_INPUT);
        return false;
    }
    LLVMFuzzerTestOneInput(input, size);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned replayed = 0;
    for (int i = 1; i < argc; ++i) {
        DIR *folder = opendir(argv[i]);
        if (folder == nullptr) {
            std::fprintf(stderr, "%s: not a folder\n", argv[i]);
            return 1;
        }
        while (const dirent *entry = readdir(folder)) {
            char path[4096];
            std::snprintf(path, sizeof(path), "%s/%s", argv[i], entry->d_name);
            struct stat info = {};
            if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            if (!replay_file(path)) {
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
