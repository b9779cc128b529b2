// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Standard output as a caller meets it: answers that cannot be written,
// a reader that has gone or takes one byte at a time, a closed descriptor
// 1, and argument vectors far larger than any buffer of the program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "support/fixtures.h"
#include "support/key_file_fixture.h"
#include "support/model.h"
#include "support/run_program.h"

namespace {

class Output : public key_file_test {
protected:
    Output() : key_file_test(91) {}

    // Requests of every kind: answers, failure lines, the echo alone.
    std::vector<std::vector<std::string>> requests() const
    {
        return {
            {},
            {"-v"},
            {"unknown", "words"},
            {"f1", key_, "Zm9vYmFy", "3"},
            {"f1", key_, "Zm9vYmFy"},
            {"f1", dir_.file("missing"), "Zm9v"},
            {"f2", key_, "5"},
            {"f2", key_},
            {"f2", dir_.file("missing")},
            {"f3", std::string(171, 'A') + "=", "m"},
        };
    }

};

TEST_F(Output, AnAnswerThatCannotBeWrittenEndsWithStatus255)
{
    for (const auto& words : requests()) {
        const program_result r = run_keyresp(words, 30, stdout_to::dev_full);
        EXPECT_EQ(r.exit_code, 255) << (words.empty() ? "" : words[0]);
        EXPECT_EQ(r.signal, 0);
    }
}

// With descriptor 1 closed, a key file opened by the request would take
// its place and receive the answer: the request ends before anything is
// opened.
TEST_F(Output, AClosedStandardOutputEndsTheRequestAtOnce)
{
    for (const auto& words : requests()) {
        const program_result r = run_keyresp(words, 30, stdout_to::closed);
        EXPECT_EQ(r.exit_code, 255) << (words.empty() ? "" : words[0]);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "");
    }
}

// The kernel tells who opens the key file (inotify). With descriptor 1
// closed nobody may, or the file would stand where the answer goes; with it
// open the same request does open it, which shows the watch sees opens.
TEST_F(Output, WithStandardOutputClosedTheKeyFileIsNeverOpened)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, key_.c_str(), IN_OPEN), 0);
    auto opens = [&] {
        alignas(inotify_event) char buf[4096];
        size_t n = 0;
        for (ssize_t got; (got = read(watch, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                 reinterpret_cast<const inotify_event*>(buf + at)->len) {
                n++;
            }
        }
        return n;
    };
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"f1", key_, "Zm9vYmFy", "3"}, std::vector<std::string>{"f2", key_, "5"}}) {
        EXPECT_EQ(run_keyresp(words, 30, stdout_to::closed).exit_code, 255);
        EXPECT_EQ(opens(), 0u) << words[0] << " opened the key file with descriptor 1 closed";
        EXPECT_EQ(run_keyresp(words, 30, stdout_to::pipe).exit_code, 0);
        EXPECT_EQ(opens(), 1u) << words[0];
    }
    close(watch);
}

TEST_F(Output, AReaderThatHasGoneEndsTheProcessBySigpipe)
{
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-v"}, std::vector<std::string>{"f2", key_, "5"}}) {
        const program_result r = run_keyresp(words, 30, stdout_to::closed_pipe);
        EXPECT_EQ(r.signal, SIGPIPE) << words[0] << ": exit " << r.exit_code;
    }
}

// About 1 MiB of words, each different, read whole and read one byte at a
// time: the echo is complete and in order, and the answer follows it.
TEST_F(Output, LongArgumentVectorsAreEchoedWholeAndInOrder)
{
    std::vector<std::string> words{"f2", key_, "7"};
    for (int i = 0; i < 16; i++) {
        std::string w(65535, '\0');
        for (size_t k = 0; k < w.size(); k++) {
            w[k] = static_cast<char>('!' + (k * 7 + static_cast<size_t>(i) * 13 + k / 4099) % 94);
        }
        words.push_back(w);
    }
    words.push_back("");
    words.push_back("end");
    const std::string expected = echo_of(keyresp_path(), words) + "\nf2rsp:" +
                                 model_base64_encode(record_at(records_, 7)) + "\n";
    ASSERT_GT(expected.size(), 1024u * 1024u);
    for (stdout_to where : {stdout_to::pipe, stdout_to::slow_pipe}) {
        const program_result r = run_keyresp(words, 120, where);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_TRUE(r.out == expected) << "the echo differs";
    }
}

}  // namespace
