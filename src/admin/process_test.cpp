// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs real programs through run_process, many of them short shell scripts, and compares what
// comes back: exit code, signal, both streams and the flags of a run that was cut short. sh()
// fills in the specification for /bin/sh with no address-space cap; tests that need another
// program or argument vector call run_process themselves. The tests rely on Linux, as they read
// /proc and write to /dev/full.
process_result sh(const std::string& script, unsigned timeout_s = 30, size_t limit = 0,
                  stdout_to out = stdout_to::pipe)
{
    return run_process({"/bin/sh", {"sh", "-c", script}, timeout_s, limit, out, 0});
}

TEST(Process, ExitStatusSignalsOutputAndAnEmptyInput)
{
    // The first case prints a zero byte, so its expected output is built with an explicit length
    // of 3; from the bare literal std::string would stop after "a". A process ended by a signal
    // keeps exit_code at -1.
    const struct {
        std::string script;
        int exit_code;
        int signal;
        std::string out;
        std::string err;
    } cases[] = {
        {"printf 'a\\0b'; printf e >&2", 0, 0, std::string("a\0b", 3), "e"},
        {"exit 3", 3, 0, "", ""},
        {"exit 255", 255, 0, "", ""},
        {"kill -TERM $$", -1, SIGTERM, "", ""},
        {"kill -KILL $$", -1, SIGKILL, "", ""},
        {"cat; echo end", 0, 0, "end\n", ""},  // standard input is empty, not ours
    };
    for (const auto& c : cases) {
        const process_result r = sh(c.script);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
        EXPECT_FALSE(r.timed_out || r.over_limit) << c.script;
        EXPECT_EQ(r.start_error, 0);
    }
}

TEST(Process, TheWholeArgumentVectorIsPassedAsGiven)
{
    // The shell reads its own /proc entry, where each argument ends in a zero byte, and tr turns
    // those into bars. The empty argument shows as two bars in a row, and "*" arrives unexpanded
    // because no shell handles the vector on its way.
    const std::string script = "tr '\\0' '|' </proc/$$/cmdline";
    const process_result r = run_process({"/bin/sh", {"any name", "-c", script, "a b", "", "*"}, 30, 0, {}, 0});
    EXPECT_EQ(r.out, "any name|-c|" + script + "|a b||*|");
}

TEST(Process, AProgramThatCannotBeStartedRunsNothing)
{
    const process_result r = run_process({"/no/such/program", {"x"}, 30, 0, {}, 0});
    EXPECT_EQ(r.start_error, ENOENT);
    // The child leaves with 127 after the failed exec, but run_process keeps that from passing for
    // an exit code of the program.
    EXPECT_EQ(r.exit_code, -1);
    const process_result found = run_process({"true", {"true"}, 30, 0, {}, 0});
    EXPECT_EQ(found.start_error, 0) << "looked up in PATH";
    EXPECT_EQ(found.exit_code, 0);
}

// Gone when it no longer exists or only its exit status is left.
bool gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The program name stands in parentheses and may hold blanks or a ")" itself, so the state
    // letter is sought two places after the last one. Z marks a process that has ended but has not
    // been waited for.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// The deadline ends the process and what it started, even a child that
// holds its output open, and the caller gets back at once.
TEST(Process, ATimeoutEndsTheWholeProcessGroup)
{
    const auto start = std::chrono::steady_clock::now();
    // The shell prints the pid of the background sleep and waits for it. The sleep inherits
    // standard output and would outlive the shell if only the shell were killed.
    const process_result r = sh("sleep 300 & echo $!; wait", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    // reap() returns before it looks at the status of a run that was cut, so its own SIGKILL is
    // not reported.
    EXPECT_EQ(r.signal, 0);
    EXPECT_LT(took, std::chrono::seconds(60));
    ASSERT_FALSE(r.out.empty());
    const auto child = static_cast<pid_t>(std::stol(r.out));
    // The sleep is a grandchild, so this process cannot simply wait for it. Polling gives it up to
    // 100 times 10 ms, about one second, to go.
    for (int i = 0; i < 100 && !gone(child); i++) {
        usleep(10000);
    }
    EXPECT_TRUE(gone(child)) << "the child " << child << " outlived the timeout";
}

// A flood is cut at the limit, on either stream, and the process ended;
// what was kept is the limit's worth, the first bytes printed.
TEST(Process, OutputPastTheLimitEndsTheProcess)
{
    for (const std::string script : {"yes", "yes >&2"}) {
        const auto start = std::chrono::steady_clock::now();
        // The timeout of 600 seconds lies far above the 60 allowed below, so only the output limit
        // can end the run in time.
        const process_result r = sh(script, 600, 65536);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << script;
        EXPECT_TRUE(r.over_limit) << script;
        EXPECT_FALSE(r.timed_out) << script;
        EXPECT_EQ(r.exit_code, -1) << script;
        const std::string& kept = script == "yes" ? r.out : r.err;
        EXPECT_EQ(kept.size(), 65536u) << script;
        EXPECT_EQ(kept.substr(0, 4), "y\ny\n") << script;
    }
    // Exactly the limit is no flood.
    const process_result r = sh("head -c 65536 /dev/zero", 30, 65536);
    // take() sets the flag only when the total would exceed the limit, so 65,536 bytes fit and the
    // stream is read to its normal end.
    EXPECT_FALSE(r.over_limit);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 65536u);
}

TEST(Process, WhereStandardOutputGoes)
{
    // More than the 64 KiB a Linux pipe holds by default, so the writer has to block and wait for
    // the slow reader.
    const std::string big = "head -c 100000 /dev/zero | tr '\\0' x";
    const process_result slow = sh(big, 60, 0, stdout_to::slow_pipe);
    EXPECT_EQ(slow.out, std::string(100000, 'x'));
    EXPECT_EQ(slow.exit_code, 0);

    const process_result no_reader = run_process({"/bin/echo", {"echo", "x"}, 30, 0, stdout_to::closed_pipe, 0});
    // start_child restores the default action for SIGPIPE, so the write ends echo whatever the
    // test process does with that signal.
    EXPECT_EQ(no_reader.signal, SIGPIPE);

    const process_result full = run_process({"/bin/echo", {"echo", "x"}, 30, 0, stdout_to::dev_full, 0});
    EXPECT_NE(full.exit_code, 0);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

    // The answer goes to standard error, since standard output is what is being tested.
    const std::string which = "if [ -e /proc/$$/fd/1 ]; then echo open >&2; else echo closed >&2; fi";
    EXPECT_EQ(sh(which, 30, 0, stdout_to::closed).err, "closed\n");
    EXPECT_EQ(sh(which, 30, 0, stdout_to::pipe).err, "open\n");
}

TEST(Process, AnAddressSpaceCap)
{
    // The cap is given in bytes and ulimit -v prints units of 1,024: 64 MiB is 67,108,864 bytes,
    // which gives 65,536.
    const process_result r = run_process({"/bin/sh", {"sh", "-c", "ulimit -v"}, 30, 0, {}, 64u << 20});
    EXPECT_EQ(r.out, "65536\n");
}

}  // namespace
