// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Clients that hold connections without finishing a request: a thousand
// idle ones, one that sends its headers a byte a second, more than the
// verifier takes. Each is cut, the verifier's memory stays bounded, and
// meanwhile other clients get their challenges and verdicts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "codec/formats.h"
#include "store/sqlite_engine.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/raw_connection.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

constexpr int TIMEOUT_S = 2;  // the verifier's --request-timeout here

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class VerifierConnections : public ::testing::Test {
protected:
    temp_dir dir;
    std::string url;
    std::string key;
    std::string file;
    std::string token;

    void SetUp() override
    {
        // A thousand connections need as many descriptors, here as in the verifier.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 2200) {
            GTEST_SKIP() << "descriptors are limited to " << limit.rlim_cur;
        }
        url = "sqlite:" + dir.file("fleet.db");
        const one_unit_fleet fleet = provision_one_unit(url, dir);
        key = fleet.key;
        file = fleet.file;
        token = fleet.check_token;
    }

    // A whole round: a challenge for the unit, keyresp's answer, its verdict.
    void expect_served(const verifier_process& v)
    {
        auto c = v.client();
        c.set_read_timeout(TIMEOUT_S, 0);
        const httplib::Headers auth{{"Authorization", "Bearer " + token}};
        const auto issued = c.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
        ASSERT_TRUE(issued);
        ASSERT_EQ(issued->status, 201) << issued->body;
        const json ch = json::parse(issued->body);
        const std::string out =
            run_keyresp({"f1", file, ch["challenge"], std::to_string(ch["index"].get<int>())}).out;
        const json body{{"challenge_id", ch["challenge_id"]}, {"answer", without_line_end(out.substr(out.find("f1rsp:")))}};
        const auto checked = c.Post("/v1/checks", auth, body.dump(), "application/json");
        ASSERT_TRUE(checked);
        EXPECT_EQ(json::parse(checked->body)["verdict"], "valid") << checked->body;
    }
};

TEST_F(VerifierConnections, AThousandIdleConnectionsCostLittleAndAreCut)
{
    verifier_process v(url, key, dir.file("log"),
                       {"--request-timeout", std::to_string(TIMEOUT_S), "--unit-challenges-per-minute", "1000",
                        "--max-connections-per-client", "2000"});
    const long before = rss_kib(v.pid());
    std::vector<int> idle;
    for (int i = 0; i < 1000; i++) {
        idle.push_back(connect_to(v.port()));
    }
    // Served while all of them are open: none of them holds a thread.
    expect_served(v);
    const long with_idle = rss_kib(v.pid());
    EXPECT_LT(with_idle - before, 32 * 1024) << "KiB for 1,000 idle connections";

    int closed = 0;
    for (const int fd : idle) {
        closed += wait_for_close(fd, 5 * TIMEOUT_S * 1000).closed ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(closed, 1000);
    expect_served(v);
    EXPECT_EQ(v.stop(), 0);
}

TEST_F(VerifierConnections, HeadersSentAByteASecondAreCut)
{
    verifier_process v(url, key, dir.file("log"), {"--request-timeout", std::to_string(TIMEOUT_S)});
    const int fd = connect_to(v.port());
    const std::string request = "POST /v1/checks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    const auto start = clock_type::now();
    size_t sent = 0;
    bool cut = false;
    std::thread served([&] { expect_served(v); });
    while (sent < request.size()) {
        if (send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        sent++;
        if (wait_for_close(fd, 1000).closed) {
            cut = true;
            break;
        }
    }
    served.join();
    EXPECT_TRUE(cut) << "the whole request went through, a byte a second";
    EXPECT_LE(sent, static_cast<size_t>(TIMEOUT_S + 2));
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(TIMEOUT_S + 3));
    close(fd);
}

// Thousands of idle sockets from one address: past its share they are
// closed at once, and another address is served meanwhile.
TEST_F(VerifierConnections, OneAddressCannotKeepAnotherOut)
{
    verifier_process v(url, key, dir.file("log"),
                       {"--max-connections", "64", "--max-connections-per-client", "32", "--request-timeout", "30"});
    std::vector<int> held;
    for (int i = 0; i < 2000; i++) {
        held.push_back(connect_to(v.port(), "127.0.0.1"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int open = 0;
    for (const int fd : held) {
        open += wait_for_close(fd, 1).closed ? 0 : 1;
    }
    EXPECT_EQ(open, 32) << "of 2,000 from one address";
    for (int i = 0; i < 5; i++) {
        const int other = connect_to(v.port(), "127.0.0.2");
        EXPECT_EQ(round_trip(other, HEALTH).rfind("HTTP/1.1 200", 0), 0u) << i;
        close(other);
    }
    for (const int fd : held) {
        close(fd);
    }
}

// At the limit, the connection that has waited longest for a request makes
// room for a new one: idle sockets cannot keep anyone out.
TEST_F(VerifierConnections, AtTheLimitTheLongestIdleMakesRoom)
{
    verifier_process v(url, key, dir.file("log"), {"--max-connections", "8", "--request-timeout", "30"});
    std::vector<int> held;
    for (int i = 0; i < 8; i++) {
        held.push_back(connect_to(v.port(), "127.0.0.1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in this order
    }
    // One has been answered since: waiting for its next request, it is the
    // youngest.
    const std::string again = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(held[0], again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int newcomer = connect_to(v.port(), "127.0.0.2");
    EXPECT_EQ(round_trip(newcomer, HEALTH).rfind("HTTP/1.1 200", 0), 0u);
    close(newcomer);
    EXPECT_TRUE(wait_for_close(held[1], 2000).closed) << "the longest idle";
    EXPECT_FALSE(wait_for_close(held[0], 1).closed) << "answered since";
    for (size_t i = 2; i < held.size(); i++) {
        EXPECT_FALSE(wait_for_close(held[i], 1).closed) << i;
    }
    // An answer to one of those still held still comes.
    EXPECT_EQ(round_trip(held[2], HEALTH).rfind("HTTP/1.1 200", 0), 0u);
    for (const int fd : held) {
        close(fd);
    }
    expect_served(v);
}

// Five addresses, each at its share and together past the total, holding
// their connections at one stage of a request and opening another as soon
// as one is cut: a sixth address is still answered each time it asks, and
// a seventh that holds a few idle connections keeps them, whatever the
// stage (the verifier used to take only idle connections for room, and the
// oldest first, whoever held them).
TEST_F(VerifierConnections, ManyAddressesAtAnyStageCannotKeepAnotherOut)
{
    const struct {
        const char* stage;
        std::string sent;
    } stages[] = {
        {"idle", ""},
        {"headers on the way", "POST /v1/checks HTTP/1.1\r\nHost: x\r\nContent-"},
        {"body on the way", "POST /v1/checks HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n{"},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.stage);
        verifier_process v(url, key, dir.file("log"),
                           {"--max-connections", "64", "--max-connections-per-client", "16", "--request-timeout",
                            "30"});
        std::vector<int> few;
        for (int i = 0; i < 4; i++) {
            few.push_back(connect_to(v.port(), "127.0.0.8"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the oldest of all
        std::atomic<bool> stop{false};
        std::atomic<size_t> opened{0};
        std::vector<std::thread> floods;
        for (int a = 0; a < 5; a++) {
            floods.emplace_back([&, from = "127.0.0." + std::to_string(11 + a)] {
                std::vector<int> held;
                while (!stop) {
                    std::erase_if(held, [](int fd) {
                        const bool cut = wait_for_close(fd, 1).closed;
                        if (cut) {
                            close(fd);
                        }
                        return cut;
                    });
                    while (held.size() < 16 && !stop) {
                        const int fd = connect_to(v.port(), from.c_str());
                        if (fd < 0) {
                            return;
                        }
                        if (!stage.sent.empty()) {
                            send(fd, stage.sent.data(), stage.sent.size(), MSG_NOSIGNAL);
                        }
                        held.push_back(fd);
                        opened++;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                for (const int fd : held) {
                    close(fd);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 20; i++) {
            const int other = connect_to(v.port(), "127.0.0.9");
            const auto start = clock_type::now();
            EXPECT_EQ(round_trip(other, HEALTH).rfind("HTTP/1.1 200", 0), 0u) << i;
            EXPECT_LT(clock_type::now() - start, std::chrono::seconds(2)) << i;
            close(other);
        }
        stop = true;
        for (std::thread& t : floods) {
            t.join();
        }
        EXPECT_GT(opened.load(), 80u) << "the floods were cut and came back";
        for (const int fd : few) {
            EXPECT_FALSE(wait_for_close(fd, 1).closed) << "an address with few connections lost one";
            close(fd);
        }
        expect_served(v);
    }
}

// One address holding every connection, each with requests pipelined and
// their answers never read, so that every answer's write waits on it; a
// connection cut is opened again at once. Another address asking now and
// then is still answered (the verifier used to cut for room only
// connections whose request was not in yet, and refused it).
TEST_F(VerifierConnections, AnAddressThatNeverReadsItsAnswersCannotKeepAnotherOut)
{
    verifier_process v(url, key, dir.file("log"),
                       {"--max-connections", "32", "--max-connections-per-client", "32", "--request-timeout", "30"});
    std::string pipelined;
    for (int i = 0; i < 300; i++) {
        pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";  // some fifty of these fill a connection's buffers
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> opened{0};
    std::thread flood([&] {
        std::vector<int> held;
        while (!stop) {
            // Cut (its end or a reset), seen without reading.
            std::erase_if(held, [](int fd) {
                pollfd p{fd, POLLRDHUP, 0};
                const bool cut = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
                if (cut) {
                    close(fd);
                }
                return cut;
            });
            while (held.size() < 32 && !stop) {
                const int fd = connect_to(v.port(), "127.0.0.2", true, 1024);
                if (fd < 0) {
                    break;
                }
                send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                held.push_back(fd);
                opened++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const int fd : held) {
            close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every write waiting by then
    int answered = 0;
    for (int i = 0; i < 20; i++) {
        const int other = connect_to(v.port(), "127.0.0.3", true);
        answered += other >= 0 && round_trip(other, HEALTH).rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
        if (other >= 0) {
            close(other);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop = true;
    flood.join();
    EXPECT_EQ(answered, 20) << "of 20, " << opened.load() << " connections opened by the flood";
    expect_served(v);
}

// The load gauges count what is there: connections open (the idle ones
// and the scrape's own, none of those gone), no request waiting and no
// worker busy once every request was answered.
TEST_F(VerifierConnections, TheLoadGaugesCountWhatIsOpenAndRunning)
{
    verifier_process v(url, key, dir.file("log"));
    for (int i = 0; i < 3; i++) {
        auto c = v.client();
        c.Post("/v1/challenges", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    }
    std::vector<int> idle;
    for (int i = 0; i < 3; i++) {
        idle.push_back(connect_to(v.port()));
    }
    const auto gauge = [](const std::string& text, const std::string& name) {
        const size_t at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    std::string text;
    for (int i = 0; i < 100; i++) {  // until the closed clients' connections are gone
        const int scrape = connect_to(v.port());
        text = round_trip(scrape, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        close(scrape);
        if (gauge(text, "keyresp_http_connections") == 4) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(gauge(text, "keyresp_http_connections"), 4) << "three idle and the scrape's";
    EXPECT_EQ(gauge(text, "keyresp_http_requests_waiting"), 0);
    EXPECT_EQ(gauge(text, "keyresp_http_workers_busy"), 0);
    for (const int fd : idle) {
        close(fd);
    }
}

// Two addresses holding as many connections each: a third connection of one
// makes room among its own, never among the other's, which would then hold
// fewer than it.
TEST_F(VerifierConnections, AnAddressMakesRoomAmongItsOwnWhenNoneHoldsMore)
{
    verifier_process v(url, key, dir.file("log"), {"--max-connections", "8", "--request-timeout", "30"});
    std::vector<int> mine;
    std::vector<int> theirs;
    for (int i = 0; i < 4; i++) {
        // The other sorts after this one, so that a choice by address alone
        // would take from it.
        theirs.push_back(connect_to(v.port(), "127.0.0.6"));
        mine.push_back(connect_to(v.port(), "127.0.0.5"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int more = connect_to(v.port(), "127.0.0.5");
    EXPECT_EQ(round_trip(more, HEALTH).rfind("HTTP/1.1 200", 0), 0u);
    close(more);
    EXPECT_TRUE(wait_for_close(mine[0], 2000).closed) << "its own longest idle";
    for (const int fd : theirs) {
        EXPECT_FALSE(wait_for_close(fd, 1).closed) << "the other address lost one";
    }
    for (const int fd : mine) {
        close(fd);
    }
    for (const int fd : theirs) {
        close(fd);
    }
}

// A connection whose request is in a worker is never cut to make room: its
// answer still comes, and the newcomer is refused instead.
TEST_F(VerifierConnections, AConnectionWithARequestInAWorkerIsNeverCutForRoom)
{
    verifier_process v(url, key, dir.file("log"), {"--max-connections", "1", "--request-timeout", "30"});
    // A challenge commits a write: with another process holding the
    // store's write lock, it waits in its worker.
    const auto db = open_sqlite(dir.file("fleet.db"), false);
    db->exec("BEGIN IMMEDIATE");
    const int busy = connect_to(v.port(), "127.0.0.7");
    const std::string body = R"({"unit": "SN-1"})";
    const std::string ready = "POST /v1/challenges HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                              token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(busy, ready.data(), ready.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ready.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int newcomer = connect_to(v.port(), "127.0.0.9");
    EXPECT_EQ(round_trip(newcomer, HEALTH), "") << "the newcomer was let in";
    close(newcomer);
    db->exec("COMMIT");
    const ending answered = wait_for_close(busy, 10000);
    EXPECT_EQ(answered.received.rfind("HTTP/1.1 201", 0), 0u) << answered.received;
    close(busy);
}

// SIGTERM under load: every check the verifier took in was answered before
// it exited, so a check without a verdict never reached the store (its
// challenge is unused), and every verdict given was written.
TEST_F(VerifierConnections, StoppingAnswersEveryCheckItTookIn)
{
    verifier_process v(url, key, dir.file("log"), {"--unit-challenges-per-minute", "100000"});
    const bytes records = read_file(file);
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> checks;  // challenge_id, verdict ("" for none)
    std::atomic<size_t> verdicts{0};
    std::vector<std::thread> clients;
    // Enough clients that some are always in the middle of a check.
    for (int c = 0; c < 16; c++) {
        clients.emplace_back([&] {
            auto client = v.client();
            for (;;) {
                const auto issued = client.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
                if (!issued || issued->status != 201) {
                    return;  // stopped
                }
                const json ch = json::parse(issued->body);
                const std::string answer = model_base64_encode(model_f1_answer(
                    record_at(records, ch["index"].get<uint32_t>()), bytes(NONCE_SIZE, 7),
                    *model_base64_decode(ch["challenge"])));
                const auto r = client.Post("/v1/checks", auth,
                                           json{{"challenge_id", ch["challenge_id"]}, {"answer", answer}}.dump(),
                                           "application/json");
                const std::string verdict = r && r->status == 200 ? json::parse(r->body)["verdict"] : json("");
                verdicts += !verdict.empty();
                const std::lock_guard<std::mutex> lock(mutex);
                checks.emplace_back(ch["challenge_id"], verdict);
                if (verdict.empty()) {
                    return;
                }
            }
        });
    }
    while (verdicts < 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(v.stop(), 0);
    for (auto& t : clients) {
        t.join();
    }
    const auto db = open_sqlite(dir.file("fleet.db"), false);
    for (const auto& [id, verdict] : checks) {
        const std::string used = *db->exec("SELECT used FROM challenges WHERE id = $1", {id}).rows.at(0).at(0);
        EXPECT_EQ(used, verdict.empty() ? "0" : "1") << id << " " << verdict;
        EXPECT_TRUE(verdict.empty() || verdict == "valid") << verdict;
    }
}

}  // namespace
