// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/output.h"
#include "support/capture_stdout.h"

namespace {

// An exec with an empty argument vector cannot be made on every kernel (some
// put an empty argv[0] in its place), so argc 0 is tried in-process.
TEST(Entry, EmptyArgumentVectorPrintsNothing)
{
    char* argv[] = {nullptr};
    stdout_capture cap;
    EXPECT_EQ(keyresp_main(0, argv), 0);
    EXPECT_EQ(cap.finish(), "");
}

TEST(Entry, PrintArgsWritesEachWordWithABlank)
{
    const struct {
        std::vector<std::string> words;
        int count;
        std::string out;
    } cases[] = {
        {{}, 0, ""},
        {{"a"}, 1, "a "},
        {{"a", "", "b"}, 3, "a  b "},
        {{"x y", "l\nm"}, 2, "x y l\nm "},
        {{"a", "b", "c"}, 2, "a b "},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const std::string& w : c.words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        stdout_capture cap;
        print_args(c.count, argv.data());
        EXPECT_EQ(out_flush(), 0);
        EXPECT_EQ(cap.finish(), c.out);
    }
}

}  // namespace
