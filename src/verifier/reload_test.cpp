// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/reload.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/fixtures.h"

namespace {

TEST(Reload, TheOutcomeFileNamesWhoseReloadAndWhichOne)
{
    temp_dir dir;
    const std::string path = dir.file("reload");
    EXPECT_FALSE(read_reload(path)) << "none yet";
    publish_reload(path, {123, 1, {true, "reloaded: ttl 60 -> 30"}});
    publish_reload(path, {123, 2, {false, "reload refused, nothing changed: v.conf:3: ttl is set again"}});
    const auto s = read_reload(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pid, 123);
    EXPECT_EQ(s->reloads, 2u);
    EXPECT_FALSE(s->outcome.taken);
    EXPECT_EQ(s->outcome.said, "reload refused, nothing changed: v.conf:3: ttl is set again");

    setenv("RUNTIME_DIRECTORY", "/run/keyresp-verifier:/run/other", 1);
    EXPECT_EQ(reload_status_path(), "/run/keyresp-verifier/reload");
    unsetenv("RUNTIME_DIRECTORY");
    EXPECT_EQ(reload_status_path(), "");
}

// A process that takes SIGHUP and says nothing (hung, or an older
// verifier): the wait ends at its bound and the reload counts as failed;
// one that answers, with its answer.
TEST(Reload, AskingWaitsForTheAnswerAndNoLonger)
{
    temp_dir dir;
    const std::string path = dir.file("reload");
    const pid_t silent = fork();
    ASSERT_GE(silent, 0);
    if (silent == 0) {
        std::signal(SIGHUP, SIG_IGN);
        pause();
        _exit(0);
    }
    usleep(100000);  // its SIGHUP ignored before it is sent
    std::ostringstream err;
    EXPECT_EQ(ask_reload(silent, path, std::chrono::milliseconds(300), err), 1);
    EXPECT_NE(err.str().find("said nothing of the reload within"), std::string::npos) << err.str();
    kill(silent, SIGKILL);
    waitpid(silent, nullptr, 0);

    // One that answers: the file it writes names its own pid and a count
    // beyond the one before (an outcome left by an earlier reload is not
    // taken for this one's).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t answering = fork();
    ASSERT_GE(answering, 0);
    if (answering == 0) {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigprocmask(SIG_BLOCK, &hup, nullptr);
        publish_reload(path, {static_cast<long>(getpid()), 4, {true, "reloaded: an earlier one"}});
        (void)!write(ready[1], "x", 1);
        int got = 0;
        sigwait(&hup, &got);
        publish_reload(path, {static_cast<long>(getpid()), 5, {false, "reload refused, nothing changed: why"}});
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::ostringstream said;
    EXPECT_EQ(ask_reload(answering, path, std::chrono::milliseconds(5000), said), 1);
    EXPECT_EQ(said.str(), "keyresp-verifier: reload refused, nothing changed: why\n");
    waitpid(answering, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    std::ostringstream none;
    EXPECT_EQ(ask_reload(answering, "", std::chrono::milliseconds(100), none), 1) << "no runtime folder";
    EXPECT_NE(none.str().find("RUNTIME_DIRECTORY"), std::string::npos);
}

}  // namespace
