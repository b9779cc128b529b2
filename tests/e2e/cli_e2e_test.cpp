// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The front end as a caller sees it: the exact bytes on standard output and
// the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

TEST(CliE2e, EchoVersionAndUnknownWords)
{
    // Words count only when they match whole and in the same case, so "-V", "-vv", "f11" and "f1 "
    // do nothing. "-v" counts only as the first word, and whatever follows it is echoed but not
    // acted on.
    const struct {
        std::vector<std::string> words;
        std::string after_echo;
    } cases[] = {
        {{}, ""},
        {{"-v"}, "Version V1.2 \r\n"},
        {{"-v", "x"}, "Version V1.2 \r\n"},
        {{"-v", "f1", "", "a b"}, "Version V1.2 \r\n"},
        {{"-V"}, ""},
        {{"-vv"}, ""},
        {{"F1"}, ""},
        {{"f"}, ""},
        {{"f11"}, ""},
        {{"f1 "}, ""},
        {{"F3", "sig", "msg"}, ""},
        {{"hello", "world"}, ""},
        {{""}, ""},
        {{"", "", "-v"}, ""},
        {{"two words", "line\nend", "tab\there", "\r"}, ""},
        {{"\xff\x80", "%s%n%d"}, ""},
    };
    for (const auto& c : cases) {
        const program_result r = run_keyresp(c.words);
        // The whole output is compared, so the row with "%s%n%d" passes only if the words are
        // printed as they are and not taken as a format.
        EXPECT_EQ(r.out, echo_of(keyresp_path(), c.words) + c.after_echo);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliE2e, ProgramPathIsEchoedAsGiven)
{
    // The first entry is argv[0], which need not be the path of the file that is run.
    const program_result r = run_target(keyresp_path(), {"any name at all", "-v", "x"});
    EXPECT_EQ(r.out, "any name at all -v x Version V1.2 \r\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(CliE2e, OnlyTheProgramPath)
{
    const program_result r = run_target(keyresp_path(), {"keyresp"});
    // The space follows every echoed word, the last one too.
    EXPECT_EQ(r.out, "keyresp ");
    EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
