// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier against callers that mean harm and a store that fails:
// requests built to crash it or to be framed two ways, a store that hangs,
// answers sent after their challenge was pruned, a process whose memory
// another process wants to read. Each gets a defined answer, the process
// goes on, and nothing is accepted that should not be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "store/sqlite_engine.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/store_contents.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

// Sends `request` on a connection of its own and reads until the verifier
// closes it or `wait_ms` pass: everything it sent.
std::string raw_exchange(int port, const std::string& request, int wait_ms = 3000)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "cannot send";
        if (fd >= 0) {
            close(fd);
        }
        return "";
    }
    std::string received;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        received.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return received;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class VerifierHardening : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::string url;
    one_unit_fleet fleet;
    std::string admin_token;
    std::unique_ptr<postgres_server> own_pg;  // for the tests that stop or freeze it

    void make_fleet(bool own_server = false)
    {
        if (GetParam() == "sqlite") {
            url = "sqlite:" + dir.file("fleet.db");
        } else if (own_server) {
            own_pg = std::make_unique<postgres_server>();
            url = own_pg->new_database();
        } else {
            url = shared_postgres().new_database();
        }
        fleet = provision_one_unit(url, dir);
        admin_token = without_line_end(run_admin({"token", "--store", url, "--name", "ops", "--role", "admin"}).out);
    }

    std::string answer(const std::string& challenge, std::optional<uint32_t> index) const
    {
        std::vector<std::string> words{"f1", fleet.file, challenge};
        if (index) {
            words.push_back(std::to_string(*index));
        }
        const std::string out = run_keyresp(words).out;
        return without_line_end(out.substr(out.find("f1rsp:")));
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, VerifierHardening, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

std::pair<int, json> post(const verifier_process& v, const std::string& token, const std::string& path,
                          const std::string& body)
{
    auto c = v.client();
    const auto r = c.Post(path.c_str(), {{"Authorization", "Bearer " + token}}, body, "application/json");
    return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
}

// Bodies built to break the parser's callers: each is a 400 with its code,
// nothing is written, and the process answers the next request.
TEST_P(VerifierHardening, NoBodyEndsTheProcess)
{
    make_fleet();
    verifier_process v(url, fleet.key, dir.file("log"));
    const std::string before = store_contents(url);
    const std::string cut_inside = "{\"" + std::string(63, 'a') + "\xc3\xa9\": \"x\"}";
    const struct {
        const char* path;
        std::string body;
        const char* error;
    } cases[] = {
        {"/v1/checks", cut_inside, "unknown_field"},
        {"/v1/challenges", cut_inside, "unknown_field"},
        {"/v1/challenges", R"({"unit": "SN-1", "unit": "SN-2"})", "duplicate_field"},
        {"/v1/checks", R"({"challenge_id": "a", "challenge_id": "b", "answer": "c"})", "duplicate_field"},
        {"/v1/checks", std::string(2000, '[') + std::string(2000, ']'), "malformed_json"},
        {"/v1/checks", json{{"challenge_id", std::string(34, 'a')}, {"answer", "x"}}.dump(), "bad_challenge_id"},
        {"/v1/checks", "{\"challenge_id\": \"\\ud800\", \"answer\": \"x\"}", "malformed_json"},
    };
    for (const auto& c : cases) {
        const auto [status, body] = post(v, fleet.check_token, c.path, c.body);
        EXPECT_EQ(status, 400) << c.body.substr(0, 80);
        EXPECT_EQ(body["error"], c.error) << c.body.substr(0, 80);
    }
    EXPECT_EQ(store_contents(url), before);
    EXPECT_EQ(v.client().Get("/healthz")->status, 200);
    EXPECT_EQ(v.stop(), 0) << "still running, and stopped cleanly";
}

// The framing as RFC 9112 has it, requests of the same connection told
// apart one way only; and the answers' headers as RFC 9110 has them.
TEST_P(VerifierHardening, FramingAndHeadersAsTheRfcsSay)
{
    make_fleet();
    verifier_process v(url, fleet.key, dir.file("log"));
    const std::string check_auth = "Authorization: Bearer " + fleet.check_token + "\r\n";
    const std::string admin_auth = "Authorization: Bearer " + admin_token + "\r\n";
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string unit = R"({"unit": "SN-1"})";
    const std::string chunked_unit = "10\r\n" + unit + "\r\n0\r\n\r\n";
    const struct {
        const char* what;
        std::string request;
        const char* status_line;
        const char* header;  // a header the answer must carry, or ""
    } cases[] = {
        {"identity is not chunked",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth + "Transfer-Encoding: identity\r\n\r\n" + smuggled,
         "HTTP/1.1 400", "Connection: close"},
        {"chunked must come last",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth + "Transfer-Encoding: chunked, identity\r\n\r\n" +
             chunked_unit + smuggled,
         "HTTP/1.1 400", "Connection: close"},
        {"a coding before chunked",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
             chunked_unit + smuggled,
         "HTTP/1.1 501", "Connection: close"},
        {"chunked in two header lines",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth +
             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_unit + smuggled,
         "HTTP/1.1 501", ""},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /v1/challenges HTTP/1.0\r\n" + check_auth + "Transfer-Encoding: chunked\r\n\r\n" + chunked_unit,
         "HTTP/1.1 400", ""},
        {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400", ""},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400", ""},
        {"no Host in HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 200", ""},
        {"two Authorization headers",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth + admin_auth +
             "Content-Length: 16\r\nConnection: close\r\n\r\n" + unit,
         "HTTP/1.1 400", ""},
        {"two Idempotency-Keys",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth +
             "Idempotency-Key: \"a\"\r\nIdempotency-Key: \"b\"\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" + unit,
         "HTTP/1.1 400", ""},
        {"chunked, in any case, taken",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth +
             "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked_unit,
         "HTTP/1.1 201", ""},
        {"the scheme in lower case",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\nAuthorization: bearer " + fleet.check_token +
             "\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" + unit,
         "HTTP/1.1 201", ""},
        {"no token", "POST /v1/checks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
         "HTTP/1.1 401", "WWW-Authenticate: Bearer"},
        {"GET of an unlock",
         "GET /v1/units/SN-1/unlock HTTP/1.1\r\nHost: x\r\n" + admin_auth + "Connection: close\r\n\r\n",
         "HTTP/1.1 405", "Allow: POST"},
        {"POST of a unit", "POST /v1/units/SN-1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405", "Allow: GET"},
        {"a body of 4,097 bytes",
         "POST /v1/checks HTTP/1.1\r\nHost: x\r\n" + check_auth + "Content-Length: 4097\r\n\r\n" +
             std::string(4097, ' '),
         "HTTP/1.1 413", ""},
        {"a body of 4,096 bytes is read",
         "POST /v1/challenges HTTP/1.1\r\nHost: x\r\n" + check_auth + "Content-Length: 4096\r\nConnection: close\r\n\r\n" +
             unit + std::string(4096 - unit.size(), ' '),
         "HTTP/1.1 201", ""},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(v.port(), c.request);
        EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << c.what << ":\n" << got;
        EXPECT_EQ(count_of("\n" + got, "\nHTTP/1.1 "), 1u) << c.what << ": one answer, the rest is not read:\n" << got;
        if (*c.header != '\0') {
            EXPECT_NE(got.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos) << c.what << ":\n" << got;
        }
    }
    // A path is the client's: in the log, only what a path of ours holds.
    raw_exchange(v.port(), "GET /v1/x\"<b>'\\y%0a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(v.stop(), 0);
    const bytes logged = read_file(dir.file("log"));
    const std::string log(logged.begin(), logged.end());
    EXPECT_NE(log.find(" GET /v1/x??b???y?0a 404 "), std::string::npos) << log;
}

// An answer to a challenge that was pruned still spends its record: the
// record's crc_seed follows from the answer, and a forgery from it to a
// new challenge must not be valid.
TEST_P(VerifierHardening, APrunedChallengesAnswerSpendsItsRecord)
{
    make_fleet();
    verifier_process v(url, fleet.key, dir.file("log"), {"--ttl", "1", "--prune-after", "1"});
    const auto [issued, challenge] = post(v, fleet.check_token, "/v1/challenges", "{}");
    ASSERT_EQ(issued, 201);
    const std::string late = answer(challenge["challenge"], 970);
    // Expired a second after it was issued, pruned a second after that.
    bool pruned = false;
    for (int i = 0; i < 100 && !pruned; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pruned = v.client().Get("/metrics")->body.find("keyresp_challenges_pruned_total 1\n") != std::string::npos;
    }
    ASSERT_TRUE(pruned);
    const auto [status, verdict] =
        post(v, fleet.check_token, "/v1/checks", json{{"challenge_id", challenge["challenge_id"]}, {"answer", late}}.dump());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(verdict, (json{{"verdict", "challenge_unknown"}, {"unit", nullptr}, {"index", nullptr}}));
    const auto [again, fresh] = post(v, fleet.check_token, "/v1/challenges", "{}");
    ASSERT_EQ(again, 201);
    const auto [_, forged] = post(v, fleet.check_token, "/v1/checks",
                                  json{{"challenge_id", fresh["challenge_id"]},
                                       {"answer", answer(fresh["challenge"], 970)}}
                                      .dump());
    EXPECT_EQ(forged["verdict"], "record_spent");
    // An id never issued spends the record it names too.
    const auto [unknown_status, unknown] = post(
        v, fleet.check_token, "/v1/checks",
        json{{"challenge_id", std::string(32, 'c')}, {"answer", answer(fresh["challenge"], 971)}}.dump());
    EXPECT_EQ(unknown["verdict"], "challenge_unknown");
    const auto [__, issued3] = post(v, fleet.check_token, "/v1/challenges", "{}");
    const auto [___, after] = post(v, fleet.check_token, "/v1/checks",
                                   json{{"challenge_id", issued3["challenge_id"]},
                                        {"answer", answer(issued3["challenge"], 971)}}
                                       .dump());
    EXPECT_EQ(after["verdict"], "record_spent");
}

// The store stays bounded without an operator: challenges go once they
// expired --prune-after ago, a batch at a time.
// Not before --prune-after past their expiry: an answer late by less is
// told challenge_expired, one later challenge_unknown.
TEST_P(VerifierHardening, ChallengesArePrunedOnlyPruneAfterTheirExpiry)
{
    make_fleet();
    verifier_process v(url, fleet.key, dir.file("log"), {"--ttl", "1", "--prune-after", "3"});
    const auto [issued, c] = post(v, fleet.check_token, "/v1/challenges", "{}");
    ASSERT_EQ(issued, 201);
    const std::string late = json{{"challenge_id", c["challenge_id"]}, {"answer", std::string(30, 'A') + "=="}}.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // expired, and pruning has run since
    EXPECT_EQ(post(v, fleet.check_token, "/v1/checks", late).second["verdict"], "challenge_expired");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(post(v, fleet.check_token, "/v1/checks", late).second["verdict"], "challenge_unknown");
}

TEST_P(VerifierHardening, ExpiredChallengesArePrunedByTheService)
{
    make_fleet();
    verifier_process v(url, fleet.key, dir.file("log"), {"--ttl", "1", "--prune-after", "1"});
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(post(v, fleet.check_token, "/v1/challenges", "{}").first, 201);
    }
    const std::string counted = "keyresp_challenges_pruned_total 30\n";
    bool pruned = false;
    for (int i = 0; i < 100 && !pruned; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pruned = v.client().Get("/metrics")->body.find(counted) != std::string::npos;
    }
    EXPECT_TRUE(pruned);
    const std::string stored = store_contents(url);
    EXPECT_NE(stored.find("SELECT * FROM challenges ORDER BY id\nSELECT * FROM spent_records"), std::string::npos)
        << stored;
}

// Anonymous challenges are rows until pruned: one token may only ask for
// so many a minute; another token, and a unit's challenges, are apart.
TEST_P(VerifierHardening, AnonymousChallengesAreLimitedPerToken)
{
    make_fleet();
    const std::string other =
        without_line_end(run_admin({"token", "--store", url, "--name", "other", "--role", "check"}).out);
    verifier_process v(url, fleet.key, dir.file("log"),
                       {"--anonymous-challenges-per-minute", "3", "--unit-challenges-per-minute", "2",
                        "--token-unit-challenges-per-minute", "2"});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", "{}").first, 201) << i;
    }
    const auto [limited, why] = post(v, fleet.check_token, "/v1/challenges", "{}");
    EXPECT_EQ(limited, 429);
    EXPECT_EQ(why["error"], "rate_limited");
    EXPECT_EQ(post(v, other, "/v1/challenges", "{}").first, 201);
    EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first, 201);
    EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first, 201);
    EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first, 429);
    // Serials the fleet does not have cost nothing and count against nothing.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-9"})").first, 404) << i;
    }
}

// A store that hangs (every process of the server stopped: connections
// stay open, nothing answers): requests that need it get 503 within the
// bound, those that do not are answered at once, and once the store is
// back, so is the service.
TEST(VerifierHungStore, BoundedWaitsAndAnswersThatNeedNoStore)
{
    temp_dir dir;
    postgres_server pg;
    const std::string url = pg.new_database();
    const one_unit_fleet fleet = provision_one_unit(url, dir);
    verifier_process v(url, fleet.key, dir.file("log"), {"--store-timeout", "1000", "--threads", "2"});
    ASSERT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first, 201);

    pg.freeze(true);
    // More store requests than workers, all at once.
    std::vector<std::thread> callers;
    std::vector<int> statuses(6);
    std::vector<double> seconds(6);
    for (size_t i = 0; i < statuses.size(); i++) {
        callers.emplace_back([&, i] {
            const auto started = clock_type::now();
            statuses[i] = post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first;
            seconds[i] = std::chrono::duration<double>(clock_type::now() - started).count();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* path : {"/healthz", "/metrics"}) {
        const auto started = clock_type::now();
        const auto r = v.client().Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_LT(clock_type::now() - started, std::chrono::milliseconds(500)) << path << " waited for the store";
    }
    for (auto& t : callers) {
        t.join();
    }
    for (size_t i = 0; i < statuses.size(); i++) {
        EXPECT_EQ(statuses[i], 503) << i;
        // At most the bound to wait for a worker and the bound for the
        // store; a generous margin for a loaded machine.
        EXPECT_LT(seconds[i], 6.0) << i;
    }
    const auto ready = v.client().Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(json::parse(ready->body)["detail"], "the store did not answer; try again later")
        << "no host, port or path for a caller without a token";

    pg.freeze(false);
    int status = 0;
    for (int i = 0; i < 50 && status != 201; i++) {
        status = post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first;
    }
    EXPECT_EQ(status, 201);
    EXPECT_EQ(v.client().Get("/readyz")->status, 200);
}

// One bound for a whole request: what it waited for a worker is taken from
// what it may wait on the store. Another process holds the SQLite store's
// write lock; requests come 200 ms apart to one worker, so that each finds
// it held and waits in line.
TEST(VerifierHungStore, ARequestWaitsOneBoundInAll)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const one_unit_fleet fleet = provision_one_unit(url, dir);
    verifier_process v(url, fleet.key, dir.file("log"), {"--store-timeout", "2000", "--threads", "1"});
    const auto holder = open_sqlite(dir.file("fleet.db"), false);
    holder->exec("BEGIN IMMEDIATE");
    std::vector<std::thread> callers;
    std::vector<int> statuses(3);
    std::vector<double> seconds(3);
    for (size_t i = 0; i < statuses.size(); i++) {
        callers.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200) * static_cast<int>(i));
            const auto started = clock_type::now();
            statuses[i] = post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first;
            seconds[i] = std::chrono::duration<double>(clock_type::now() - started).count();
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    holder->exec("ROLLBACK");
    for (size_t i = 0; i < statuses.size(); i++) {
        EXPECT_EQ(statuses[i], 503) << i;
        // A request that waited 1.8 s for the worker and then the whole
        // bound on the store took 3.8 s; a margin for a loaded machine.
        EXPECT_LT(seconds[i], 3.2) << i;
    }
    EXPECT_EQ(post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").first, 201);
}

// An answer given while the service stops tells the client the connection
// ends with it; more signals while it stops (an impatient operator, a
// supervisor) neither cut the answer off nor end the process by the signal.
TEST(VerifierHungStore, AnAnswerWhileStoppingClosesTheConnection)
{
    temp_dir dir;
    postgres_server pg;
    const std::string url = pg.new_database();
    const one_unit_fleet fleet = provision_one_unit(url, dir);
    verifier_process v(url, fleet.key, dir.file("log"), {"--store-timeout", "3000"});
    std::string got;
    pg.freeze(true);
    std::thread caller([&] {
        got = raw_exchange(v.port(),
                           "POST /v1/challenges HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + fleet.check_token +
                               "\r\nContent-Length: 16\r\n\r\n{\"unit\": \"SN-1\"}",
                           10000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Signals through a descriptor of the process, never its number again:
    // the number may belong to another process once this one is reaped.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, v.pid(), 0));
    ASSERT_GE(process, 0);
    std::atomic<bool> stopped{false};
    std::thread impatient([&] {
        for (int n = 0; !stopped; n++) {
            syscall(SYS_pidfd_send_signal, process, n % 2 == 0 ? SIGTERM : SIGINT, nullptr, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pg.freeze(false);
    caller.join();
    const int status = v.stop();
    stopped = true;
    impatient.join();
    close(process);
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(status, 0) << "a signal while stopping ended the process";
}

// A field of /proc/PID/status, in the kernel's unit (kB for memory); -1
// when it is not there.
long status_field(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) {
            return std::stol(line.substr(name.size()));
        }
    }
    return -1;
}

// The process holds the fleet key: it leaves no core file when it
// crashes, another process of the same user cannot read its memory, and
// the key is never written to swap.
TEST(VerifierMemory, NoCoreFileAndNoReadingItsMemory)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const one_unit_fleet fleet = provision_one_unit(url, dir);
    // As root, both sides run as nobody: root may read any memory.
    const bool root = geteuid() == 0;
    const int user = root ? 65534 : static_cast<int>(getuid());
    const int group = root ? 65534 : static_cast<int>(getgid());
    if (root) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            ASSERT_EQ(chown(entry.path().c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)), 0);
        }
        ASSERT_EQ(chown(dir.path().c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)), 0);
    }
    process_options how;
    how.uid = user;
    how.gid = group;
    how.cwd = dir.path();
    how.core_unlimited = true;
    for (const int signal : {SIGABRT, SIGSEGV}) {
        verifier_process v({"--store", url, "--fleet-key", fleet.key}, dir.file("log"), how);
        const std::string mem = "/proc/" + std::to_string(v.pid()) + "/mem";
        struct stat st{};
        ASSERT_EQ(stat(mem.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "a process that may dump is its user's own";
        // The fleet key and the keys derived from it lie in locked pages,
        // which never go to swap: the kernel counts them.
        EXPECT_GT(status_field(v.pid(), "VmLck:"), 0) << "kB locked";
        const pid_t reader = fork();
        if (reader == 0) {
            if (root && (setgid(static_cast<gid_t>(group)) != 0 || setuid(static_cast<uid_t>(user)) != 0)) {
                _exit(3);
            }
            const int fd = open(mem.c_str(), O_RDONLY);
            const bool traced = ptrace(PTRACE_ATTACH, v.pid(), nullptr, nullptr) == 0;
            if (traced) {
                waitpid(v.pid(), nullptr, __WALL);
                ptrace(PTRACE_DETACH, v.pid(), nullptr, nullptr);
            }
            _exit(fd >= 0 ? 1 : traced ? 2 : 0);
        }
        int read_status = 0;
        waitpid(reader, &read_status, 0);
        kill(v.pid(), SIGCONT);  // had an attach stopped it
        EXPECT_TRUE(WIFEXITED(read_status) && WEXITSTATUS(read_status) == 0)
            << "another process read its memory: " << read_status;
        // Ended by the signal (or, under AddressSanitizer, which takes
        // SIGSEGV itself, by its report), and never with a core.
        const int status = v.kill_with(signal);
        EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << status;
        EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core was dumped";
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
        }
    }
}

}  // namespace
