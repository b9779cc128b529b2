// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/reply.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Feeds literal outputs and hand-filled process results to the reply functions and compares the
// exact results, down to the wording of each failure. No unit is started, so each test stands
// alone.
TEST(AdminReply, TheEchoEndsWithTheWordsSent)
{
    const std::vector<std::string> words{"f2", "/k", "0"};
    const struct {
        std::string out;
        bool splits;
        std::string path;
        std::string after;
    } cases[] = {
        {"/usr/bin/keyresp f2 /k 0 \nf2rsp:x\n", true, "/usr/bin/keyresp", "\nf2rsp:x\n"},
        {"a b f2 /k 0 f2 /k 0 \nz", true, "a b f2 /k 0", "\nz"},  // the last place counts
        {" f2 /k 0 \n", false, "", ""},                             // no program path
        {"k f2 /k 0\n", false, "", ""},                             // the last blank missing
        {"k f2  /k 0 \n", false, "", ""},
    };
    for (const auto& c : cases) {
        // In the second case the words stand twice and the two places share a blank: one match
        // begins at 3, the last at 11, so the path is the first 11 characters.
        const auto split = split_echo(c.out, words);
        ASSERT_EQ(split.has_value(), c.splits) << c.out;
        if (split) {
            EXPECT_EQ(split->program_path, c.path);
            EXPECT_EQ(split->after, c.after);
        }
    }
}

TEST(AdminReply, TheAnswerLineEndsTheOutput)
{
    EXPECT_EQ(answer_text("echo \nf1rsp:abc\n", "f1rsp:"), "abc");
    EXPECT_EQ(answer_text("\nf3rsp:ok\n", "f3rsp:"), "ok");
    // An output cut off before its final newline gives no answer, even though the tag and text are
    // there.
    EXPECT_EQ(answer_text("echo \nf1rsp:abc", "f1rsp:"), std::nullopt);
    EXPECT_EQ(answer_text("echo \nf2rsp:abc\n", "f1rsp:"), std::nullopt);
    // A tag at the very start fails too, since the line must be opened by a newline.
    EXPECT_EQ(answer_text("f1rsp:abc\n", "f1rsp:"), std::nullopt);
}

TEST(AdminReply, WordsThatSurviveARemoteShell)
{
    // Together these words use each punctuation character that shell_safe lets through.
    for (const std::string w : {"/etc/keyresp/keys.bin", "a_b.c+d=e:f,g@h%i-j", "Zm9v"}) {
        EXPECT_TRUE(shell_safe(w)) << w;
    }
    // The last word needs its explicit length of 3; built from the literal alone it would end at
    // the zero byte and be just "a".
    for (const std::string& w : std::vector<std::string>{"", "a b", "$(reboot)", "a;b", "a'b", "a\"b", "~x", "a*", std::string("a\0b", 3)}) {
        EXPECT_FALSE(shell_safe(w)) << w;
    }
}

TEST(AdminReply, WhyAReplyIsNoAnswer)
{
    process_result r;
    r.exit_code = 0;
    EXPECT_TRUE(ended_well(r));
    r.exit_code = 255;
    // The prefix is 5 bytes, so the cut after 200 leaves 195 of the 300 y's in the expected text.
    r.out = std::string("x\n\r\x01\xff", 5) + std::string(300, 'y');
    EXPECT_FALSE(ended_well(r));
    EXPECT_EQ(reply_failure(r, 10, 65536),
              "exit status 255, output \"x\\n\\r\\x01\\xff" + std::string(195, 'y') + "...\"");
    // Resetting the whole result keeps the exit status and output of the previous case from
    // leaking into the next one.
    r = {};
    r.signal = SIGSEGV;
    EXPECT_EQ(reply_failure(r, 10, 65536), "ended by signal 11 (Segmentation fault)");
    r = {};
    r.timed_out = true;
    EXPECT_FALSE(ended_well(r));
    EXPECT_EQ(reply_failure(r, 3, 65536), "no answer within the timeout of 3 s");
    r = {};
    r.over_limit = true;
    // With a zero exit status, the limit flag alone must make ended_well false.
    r.exit_code = 0;
    r.out = "y\ny\n";
    EXPECT_FALSE(ended_well(r));
    EXPECT_EQ(reply_failure(r, 3, 65536), "the unit printed more than 65536 bytes for one request: \"y\\ny\\n\"");
}

}  // namespace
