// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier and its service manager: SIGHUP reloads the limits of
// its configuration file and serves on, refuses a reload it cannot make
// (and says why), and tells systemd's notification socket READY once it
// listens, RELOADING and READY around a reload, STOPPING on its way out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <string>
#include <thread>

#include "support/fixtures.h"
#include "support/raw_connection.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits up to 5 s for `what` to stand in the log.
bool logged(const std::string& log, const std::string& what)
{
    for (int i = 0; i < 200; i++) {
        if (text_of(log).find(what) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

struct VerifierSignals : ::testing::Test {
    temp_dir dir;
    std::string url = "sqlite:" + dir.file("fleet.db");
    one_unit_fleet fleet = provision_one_unit(url, dir);
    std::string conf = dir.file("verifier.conf");
    std::string log = dir.file("log");

    void configure(const std::string& more)
    {
        std::ofstream(conf) << "store = \"" << url << "\"\nfleet-key = \"" << fleet.key << "\"\n" << more;
    }
    int challenge(const verifier_process& v)
    {
        const auto r = v.client().Post("/v1/challenges", {{"Authorization", "Bearer " + fleet.check_token}},
                                       R"({"unit": "SN-1"})", "application/json");
        return r ? r->status : 0;
    }
};

TEST_F(VerifierSignals, SighupTakesTheFilesNewLimitsAndRefusesWhatNeedsARestart)
{
    // A limit counts the time each challenge takes of the minute: 100 a
    // minute lets two through at once, and a lower limit the next one not.
    configure("unit-challenges-per-minute = 100\n");
    verifier_process v({"--config", conf}, log);
    ASSERT_EQ(challenge(v), 201);
    ASSERT_EQ(challenge(v), 201);

    // A request under way when the signal comes is answered whole.
    const int slow = connect_to(v.port());
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(write(slow, head.data(), head.size()), static_cast<ssize_t>(head.size()));

    configure("unit-challenges-per-minute = 1\n");
    kill(v.pid(), SIGHUP);
    ASSERT_TRUE(logged(log, "keyresp-verifier: reloaded: unit-challenges-per-minute 100 -> 1\n")) << text_of(log);
    EXPECT_EQ(challenge(v), 429) << "the new limit";
    const std::string rest = "Connection: close\r\n\r\n";
    ASSERT_EQ(write(slow, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(wait_for_close(slow, 5000).received.rfind("HTTP/1.1 200", 0), 0u);
    close(slow);

    // What needs a restart refuses the whole reload, the limits with it.
    configure("unit-challenges-per-minute = 100\nthreads = 3\nstore-timeout = 900\n");
    kill(v.pid(), SIGHUP);
    EXPECT_TRUE(logged(log, "keyresp-verifier: reload refused, nothing changed: --threads, --store-timeout changes "
                            "only with a restart\n"))
        << text_of(log);
    // A file it cannot read refuses it too, naming the line.
    configure("unit-challenges-per-minute = 100\nthreds = 3\n");
    kill(v.pid(), SIGHUP);
    EXPECT_TRUE(logged(log, "keyresp-verifier: reload refused, nothing changed: " + conf +
                                ":4: threds is not an option of keyresp-verifier"))
        << text_of(log);
    EXPECT_EQ(challenge(v), 429) << "still 1 a minute";
    EXPECT_EQ(v.stop(), 0) << "SIGHUP never ended it";
}

// The dry run and the reload a service manager waits for, over the same
// table of configurations: a start, --check-config and --reload agree on
// each, and a refused reload is a failure to whoever asked for it.
TEST_F(VerifierSignals, TheDryRunAndAWaitedReloadTellTheTruth)
{
    const std::string run = dir.file("run");
    std::filesystem::create_directory(run);
    setenv("RUNTIME_DIRECTORY", run.c_str(), 1);
    const std::string unreadable = dir.file("unreadable.key");
    std::filesystem::copy_file(fleet.key, unreadable);
    chmod(unreadable.c_str(), 0644);  // others may read it: refused, as ssh refuses such a key

    configure("ttl = 60\n");
    const auto check = [&] { return run_program(verifier_path(), {verifier_path(), "--config", conf, "--check-config"}); };
    const program_result good = check();
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out, "keyresp-verifier: the configuration is good: 1 file, 1 fleet key, the store of their fleet "
                        "and taking writes\n");
    verifier_process v({"--config", conf}, log);
    const auto reload = [&] {
        return run_program(verifier_path(), {verifier_path(), "--config", conf, "--reload", std::to_string(v.pid())});
    };

    const struct {
        std::string more;  // after the store and the key
        int reload_status;
        std::string said;  // what --reload and the log say, after "keyresp-verifier: "
        std::string check_said;  // the dry run's first line, "" when the configuration is good
    } rows[] = {
        {"ttl = 30\n", 0, "reloaded: ttl 60 -> 30", ""},
        {"ttl = 30\n", 0, "reloaded: nothing changed", ""},
        {"ttl = 30\nthreds = 2\n", 2, conf + ":4: threds is not an option", conf + ":4: threds is not an option"},
        {"ttl = 30\nmax-failures = 3\nttl = 20\n", 2, conf + ":5: ttl is set again (first on line 3)",
         conf + ":5: ttl is set again (first on line 3)"},
        // A key appended apart from the first is a key all the same: one
        // that cannot be read refuses the reload, and the dry run and the
        // start name it.
        {"ttl = 30\nfleet-key = \"" + unreadable + "\"\n", 1, "reload refused, nothing changed: " + unreadable,
         unreadable},
        {"ttl = 30\nfleet-key = \"" + dir.file("missing.key") + "\"\n", 1,
         "reload refused, nothing changed: " + dir.file("missing.key"), dir.file("missing.key")},
        {"ttl = 30\nthreads = 3\n", 1, "reload refused, nothing changed: --threads changes only with a restart", ""},
        {"ttl = 30\nunit-challenges-per-minute = 10\ntoken-unit-challenges-per-minute = 50\n", 2,
         "--token-unit-challenges-per-minute 50 is above --unit-challenges-per-minute 10",
         "--token-unit-challenges-per-minute 50 is above --unit-challenges-per-minute 10"},
        {"ttl = 20\n", 0, "reloaded: ttl 30 -> 20", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.more);
        configure(r.more);
        const program_result asked = reload();
        EXPECT_EQ(asked.exit_code, r.reload_status) << asked.err;
        // A mistake in the file is told by --reload itself, before any
        // signal; the rest by the verifier, in its log too.
        EXPECT_EQ(asked.err.rfind("keyresp-verifier: " + r.said, 0), 0u) << asked.err;
        if (r.reload_status != 2) {
            EXPECT_TRUE(logged(log, "keyresp-verifier: " + r.said)) << text_of(log);
        }
        const program_result dry = check();
        EXPECT_EQ(dry.exit_code, r.check_said.empty() ? 0 : 2) << dry.err;
        EXPECT_EQ(dry.err.rfind(r.check_said.empty() ? "" : "keyresp-verifier: " + r.check_said, 0), 0u) << dry.err;
        if (!r.check_said.empty()) {
            const program_result start = run_program(verifier_path(), {verifier_path(), "--config", conf, "--listen",
                                                                       "127.0.0.1:0"});
            EXPECT_EQ(start.exit_code, 2) << "a start refuses what the dry run does";
            EXPECT_NE(start.err.find(r.check_said), std::string::npos) << start.err;
        }
        const auto metrics = v.client().Get("/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_NE(metrics->body.find(std::string("keyresp_config_last_reload_successful ") +
                                     (r.reload_status == 0 ? "1\n" : r.reload_status == 1 ? "0\n" : "")),
                  std::string::npos);
    }
    EXPECT_EQ(v.stop(), 0);
    unsetenv("RUNTIME_DIRECTORY");
}

// systemd's notification protocol, as libsystemd speaks it: datagrams to
// the socket named by NOTIFY_SOCKET.
TEST_F(VerifierSignals, TheServiceManagerHearsReadyReloadingAndStopping)
{
    const std::string path = dir.file("notify");
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof at.sun_path);
    path.copy(at.sun_path, path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    const timeval wait{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto next = [&] {
        char buf[512];
        const ssize_t n = recv(sock, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
    };
    configure("");
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    verifier_process v({"--config", conf}, log);
    unsetenv("NOTIFY_SOCKET");
    const std::string ready = next();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=listening on 127.0.0.1:", 0), 0u) << ready;
    EXPECT_TRUE(logged(log, "listening on")) << "READY only once it listens";
    kill(v.pid(), SIGHUP);
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    EXPECT_EQ(v.stop(), 0);
    EXPECT_EQ(next(), "STOPPING=1");
    close(sock);
}

// Its log on a pipe whose reader is gone (a logger that died, a broken
// `| tee`): the next line cannot be written, and the process goes on
// answering, a committed verdict included.
TEST_F(VerifierSignals, ALogWithNoReaderEndsNothing)
{
    int log_pipe[2];
    ASSERT_EQ(pipe(log_pipe), 0);
    const int port = free_loopback_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(log_pipe[1], 2);
        close(log_pipe[0]);
        close(log_pipe[1]);
        execl(verifier_path().c_str(), "keyresp-verifier", "--store", url.c_str(), "--fleet-key", fleet.key.c_str(),
              "--listen", listen.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(log_pipe[1]);
    httplib::Client c("127.0.0.1", port);
    bool up = false;
    for (int i = 0; i < 200 && !up; i++) {
        const auto r = c.Get("/healthz");
        up = r && r->status == 200;
        if (!up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_TRUE(up);
    close(log_pipe[0]);  // the reader goes away
    for (int i = 0; i < 3; i++) {
        const auto r = c.Post("/v1/challenges", {{"Authorization", "Bearer " + fleet.check_token}},
                              R"({"unit": "SN-1"})", "application/json");
        ASSERT_TRUE(r) << i << ": no answer";
        EXPECT_EQ(r->status, 201) << i;
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "it ended, signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

}  // namespace
