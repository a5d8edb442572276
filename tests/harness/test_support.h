// SPDX-License-Identifier: MIT
// What the C++ tests share beside running a child: a scratch folder per
// test, and test names from the names of table rows.
#ifndef RBV_TESTS_TEST_SUPPORT_H
#define RBV_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

// A test with a scratch folder of its own, removed with everything in it.
class ScratchFolder : public testing::Test {
protected:
    void SetUp() override { dir_ = make_scratch_dir(); }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    std::string dir_;
};

namespace {

// A row of a case table names its test by its name.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const
    {
        return info.param.name;
    }
};

} // namespace

#endif
