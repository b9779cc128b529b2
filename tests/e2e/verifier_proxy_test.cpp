// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A verifier behind a proxy: the proxy names the caller in X-Forwarded-For,
// and the log and the audit trail name that caller; nobody else can name
// one, and the per-address bound is the proxy's to keep.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/raw_connection.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

const char* const PROXY = "127.0.0.2";
const char* const OTHER = "127.0.0.3";

std::string request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_of(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

std::vector<std::string> log_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("keyresp-verifier:", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

class VerifierBehindAProxy : public ::testing::Test {
protected:
    temp_dir dir;
    std::string url = "sqlite:" + dir.file("fleet.db");
    one_unit_fleet fleet = provision_one_unit(url, dir);
};

// Who a request is from, by where it came from and what it says: the last
// address of a trusted proxy's one X-Forwarded-For (the one the proxy saw),
// a 400 from the proxy without one; the peer itself for anyone else,
// whatever the header says.
TEST_F(VerifierBehindAProxy, OnlyATrustedProxyNamesTheCaller)
{
    const struct {
        const char* from;
        const char* headers;
        const char* status;
        const char* caller;  // as the log names it
    } cases[] = {
        {PROXY, "X-Forwarded-For: 203.0.113.7, 198.51.100.9\r\n", "HTTP/1.1 200 OK", "198.51.100.9"},
        {PROXY, "X-Forwarded-For: 2001:db8:0:0::1\r\n", "HTTP/1.1 200 OK", "2001:db8::1"},
        {PROXY, "X-Forwarded-For:   192.0.2.4  \r\n", "HTTP/1.1 200 OK", "192.0.2.4"},
        {PROXY, "", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: unknown\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: 198.51.100.9, \r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 192.0.2.2\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {OTHER, "X-Forwarded-For: 198.51.100.9\r\n", "HTTP/1.1 200 OK", OTHER},
        {OTHER, "X-Forwarded-For: nonsense\r\n", "HTTP/1.1 200 OK", OTHER},
        {"127.0.0.1", "", "HTTP/1.1 200 OK", "127.0.0.1"},
    };
    verifier_process v(url, fleet.key, dir.file("log"), {"--trusted-proxy", PROXY, "--trusted-proxy", "::1"});
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.headers);
        const int fd = connect_to(v.port(), c.from);
        const std::string response = round_trip(fd, request("GET", "/healthz", c.headers));
        close(fd);
        EXPECT_EQ(status_of(response), c.status);
        if (c.caller != nullptr) {
            expected.push_back(std::string(c.caller) + " GET /healthz 200");
        } else {
            const json body = json::parse(response.substr(response.find("\r\n\r\n") + 4), nullptr, false);
            EXPECT_EQ(body.value("error", ""), "bad_request") << response;
        }
    }
    EXPECT_EQ(v.stop(), 0);
    // After the probes of the start, which asked for /healthz until it came.
    std::vector<std::string> logged = log_lines(dir.file("log"));
    ASSERT_GE(logged.size(), expected.size());
    logged.erase(logged.begin(), logged.end() - static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(logged, expected);
}

// The admin actions' audit lines name the token and the caller behind the
// proxy.
TEST_F(VerifierBehindAProxy, TheAuditTrailNamesTheCallerBehindTheProxy)
{
    const std::string admin =
        without_line_end(run_admin({"token", "--store", url, "--name", "ops", "--role", "admin"}).out);
    verifier_process v(url, fleet.key, dir.file("log"), {"--trusted-proxy", PROXY});
    for (const char* from : {PROXY, OTHER}) {
        const int fd = connect_to(v.port(), from);
        const std::string response = round_trip(
            fd, request("POST", "/v1/units/SN-1/unlock",
                        "Authorization: Bearer " + admin + "\r\nX-Forwarded-For: 198.51.100.9\r\n"));
        close(fd);
        EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK") << response;
    }
    const std::string trail = run_admin({"audit", "--store", url, "--json"}).out;
    std::vector<std::string> who;
    std::istringstream lines(trail);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (j["action"] == "unlock") {
            who.push_back(j["who"]);
        }
    }
    EXPECT_EQ(who, (std::vector<std::string>{"ops@198.51.100.9", std::string("ops@") + OTHER}));
}

// The proxy's connections are its callers': the per-address bound, which
// would cap every caller behind it together, is left to the proxy, while
// another address keeps its own.
TEST_F(VerifierBehindAProxy, TheProxyIsNotBoundedAsOneAddress)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 256) {
        GTEST_SKIP() << "descriptors are limited to " << limit.rlim_cur;
    }
    verifier_process v(url, fleet.key, dir.file("log"),
                       {"--trusted-proxy", PROXY, "--max-connections-per-client", "4", "--request-timeout", "30"});
    std::vector<int> proxy;
    std::vector<int> other;
    for (int i = 0; i < 40; i++) {
        proxy.push_back(connect_to(v.port(), PROXY));
        other.push_back(connect_to(v.port(), OTHER));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto open = [](const std::vector<int>& fds) {
        int n = 0;
        for (const int fd : fds) {
            n += wait_for_close(fd, 1).closed ? 0 : 1;
        }
        return n;
    };
    EXPECT_EQ(open(proxy), 40);
    EXPECT_EQ(open(other), 4);
    for (const int fd : proxy) {
        close(fd);
    }
    for (const int fd : other) {
        close(fd);
    }
}

}  // namespace
