// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A verifier behind a proxy: the proxy names the caller in X-Forwarded-For,
// and the log and the audit trail name that caller; nobody else can name
// one, and the per-address bound is the proxy's to keep.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
            out.push_back(line.substr(0, line.find(" request_id=")));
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
        {PROXY, "X-Forwarded-For: 203.0.113.7, 192.0.2.77, 198.51.100.9\r\n", "HTTP/1.1 200 OK", "198.51.100.9"},
        {PROXY, "X-Forwarded-For: 2001:db8:0:0::1\r\n", "HTTP/1.1 200 OK", "2001:db8::1"},
        {PROXY, "X-Forwarded-For:   192.0.2.4  \r\n", "HTTP/1.1 200 OK", "192.0.2.4"},
        {PROXY, "", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: unknown\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: 198.51.100.9, \r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: fe80::1%eth0 x\r\n", "HTTP/1.1 400 Bad Request", nullptr},  // an address and more
        {PROXY, "X-Forwarded-For: fe80::1%eth0\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: fe80::1%lo\r\n", "HTTP/1.1 400 Bad Request", nullptr},  // a zone this machine has
        {PROXY, "X-Forwarded-For: fe80::1%1\r\n", "HTTP/1.1 400 Bad Request", nullptr},  // a zone by number
        {PROXY, "X-Forwarded-For: 198.51.100.9:8080\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {PROXY, "X-Forwarded-For: 192.0.2.1\r\nX-Forwarded-For: 192.0.2.2\r\n", "HTTP/1.1 400 Bad Request", nullptr},
        {OTHER, "X-Forwarded-For: 198.51.100.9\r\n", "HTTP/1.1 200 OK", OTHER},
        {OTHER, "X-Forwarded-For: nonsense\r\n", "HTTP/1.1 200 OK", OTHER},
        {"127.0.0.1", "", "HTTP/1.1 200 OK", "127.0.0.1"},
    };
    verifier_process v(url, fleet.key, dir.file("log"),
                       {"--trusted-proxy", PROXY, "--trusted-proxy", "::1", "--log-probes"});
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

// Listening on [::], an IPv4 peer arrives as ::ffff:a.b.c.d: it is the
// IPv4 proxy that --trusted-proxy names, and its callers are named.
TEST_F(VerifierBehindAProxy, AnIpv4ProxyIsTrustedOnAnIpv6Socket)
{
    process_options both;
    both.host = "[::]";
    verifier_process v({"--store", url, "--fleet-key", fleet.key, "--trusted-proxy", PROXY, "--log-probes"},
                       dir.file("log"), both);
    const int fd = connect_to(v.port(), PROXY);
    const std::string response = round_trip(fd, request("GET", "/healthz", "X-Forwarded-For: 198.51.100.9\r\n"));
    close(fd);
    EXPECT_EQ(status_of(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(v.stop(), 0);
    const std::vector<std::string> logged = log_lines(dir.file("log"));
    EXPECT_NE(std::find(logged.begin(), logged.end(), "198.51.100.9 GET /healthz 200"), logged.end())
        << ::testing::PrintToString(logged);
}

// A request's id, from the proxy that made it (nginx's $request_id) when
// the proxy is trusted, else the verifier's own: sent back and logged, so
// that the proxy's log line and the verifier's are found together.
TEST_F(VerifierBehindAProxy, ARequestIdComesFromATrustedProxyOrIsMadeHere)
{
    verifier_process v(url, fleet.key, dir.file("log"), {"--trusted-proxy", PROXY});
    const auto id_of = [](const std::string& response) {
        const size_t at = response.find("\r\nX-Request-Id: ");
        return at == std::string::npos ? std::string() : response.substr(at + 16, response.find("\r\n", at + 2) - at - 16);
    };
    const std::string ask = "Authorization: Bearer " + fleet.check_token + "\r\n";
    const std::string forwarded = "X-Forwarded-For: 192.0.2.4\r\n";
    const struct {
        const char* from;
        std::string headers;
        const char* id;  // "" for one of the verifier's own, nullptr for the 128 f's sent
    } cases[] = {
        {PROXY, forwarded + "X-Request-Id: 5f0c1e7a9b2d4c6e8f10a3b5c7d9e1f2\r\n", "5f0c1e7a9b2d4c6e8f10a3b5c7d9e1f2"},
        {PROXY, forwarded + "X-Request-Id: a b\r\n", ""},  // not an id a proxy makes
        {PROXY, forwarded + "X-Request-Id: " + std::string(128, 'f') + "\r\n", nullptr},  // the longest taken
        {PROXY, forwarded + "X-Request-Id: " + std::string(129, 'f') + "\r\n", ""},
        {PROXY, forwarded + "X-Request-Id: a\r\nX-Request-Id: b\r\n", ""},
        {PROXY, forwarded, ""},
        {OTHER, "X-Request-Id: chosen-by-the-caller\r\n", ""},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        const int fd = connect_to(v.port(), c.from);
        const std::string response = round_trip(fd, request("POST", "/v1/challenges", ask + c.headers, "{}"));
        close(fd);
        EXPECT_EQ(status_of(response), "HTTP/1.1 201 Created") << response;
        const std::string id = id_of(response);
        if (c.id == nullptr) {
            EXPECT_EQ(id, std::string(128, 'f'));
        } else if (*c.id) {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_EQ(id.size(), 16u) << response;
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        }
        ids.push_back(id);
    }
    EXPECT_EQ(v.stop(), 0);
    std::ifstream in(dir.file("log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& id : ids) {
        EXPECT_NE(log.find(" POST /v1/challenges 201 anonymous request_id=" + id + " token=backend ms="),
                  std::string::npos)
            << id << "\n" << log;
    }
    EXPECT_EQ(log.find("GET /healthz"), std::string::npos) << "probes that answered are not logged";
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
