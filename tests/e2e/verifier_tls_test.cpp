// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The verifier across a network, behind the nginx site the package ships:
// a backend's whole flow through TLS with curl, only the API passed on, old
// protocols and weak ciphers refused (openssl s_client offering them),
// client certificates checked against a CA and its CRL, and a certificate
// and CRL renewed under load with no failed request. Certificates are a
// test CA's, made by openssl in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <thread>

#include "support/fixtures.h"
#include "support/nginx_server.h"
#include "support/raw_connection.h"
#include "support/run_program.h"
#include "support/test_ca.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

struct curl_result {
    long status = 0;  // 0: no HTTP answer (the connection or TLS failed)
    std::string body;
};

// One request with curl, trusting `ca`; `more` are further curl words (a
// client certificate, a header).
curl_result curl(const std::string& url, const std::string& ca, const std::vector<std::string>& more = {},
                 const std::string& body = "")
{
    std::vector<std::string> words{"curl", "-sS", "--cacert", ca, "-o", "-", "-w", "\n%{http_code}", "--max-time",
                                   "20"};
    words.insert(words.end(), more.begin(), more.end());
    if (!body.empty()) {
        words.insert(words.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    words.push_back(url);
    const program_result r = run_program("/usr/bin/curl", words, 30);
    curl_result out;
    const size_t last = r.out.rfind('\n');
    if (last != std::string::npos) {
        out.status = std::atol(r.out.c_str() + last + 1);
        out.body = r.out.substr(0, last);
    }
    return out;
}

std::string bearer(const std::string& token)
{
    return "Authorization: Bearer " + token;
}

// What openssl s_client makes of a handshake that offers only `offer`
// (its words: -tls1, -cipher X, ...), at the lowest security level, so
// that the client itself refuses nothing.
std::string handshake(int port, const std::vector<std::string>& offer, const std::string& ca)
{
    std::vector<std::string> words{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", ca, "-servername", "localhost", "-verify_return_error"};
    words.insert(words.end(), offer.begin(), offer.end());
    const program_result r = run_program("/usr/bin/openssl", words, 30);
    return r.out + r.err;
}

// A year from now, as openssl's YYYYMMDDHHMMSSZ.
std::string one_year_on()
{
    const std::time_t t = std::time(nullptr) + 365 * 86400;
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%SZ", std::gmtime(&t));
    return out;
}

class VerifierThroughTls : public ::testing::Test {
protected:
    temp_dir dir;
    std::string url = "sqlite:" + dir.file("fleet.db");
    one_unit_fleet fleet = provision_one_unit(url, dir);
    test_ca ca{dir.file("ca"), "keyresp test CA"};
    // Valid for a year, as a server's certificate is.
    issued_certificate server = ca.issue("localhost", true, "", one_year_on());

    std::unique_ptr<verifier_process> start_verifier()
    {
        return std::make_unique<verifier_process>(url, fleet.key, dir.file("verifier.log"),
                                                  std::vector<std::string>{"--trusted-proxy", "127.0.0.2"});
    }

    // A whole round through the proxy: a challenge for SN-1, the unit's
    // keyresp f1, the check; the verdict.
    std::string round(const nginx_server& proxy, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> words = more;
        words.insert(words.end(), {"-H", bearer(fleet.check_token)});
        const curl_result issued = curl(proxy.url("/v1/challenges"), ca.cert(), words, R"({"unit": "SN-1"})");
        if (issued.status != 201) {
            return "challenge " + std::to_string(issued.status) + " " + issued.body;
        }
        const json ch = json::parse(issued.body);
        const std::string out =
            run_keyresp({"f1", fleet.file, ch["challenge"], std::to_string(ch["index"].get<int>())}).out;
        const json body{{"challenge_id", ch["challenge_id"]},
                        {"answer", without_line_end(out.substr(out.find("f1rsp:") + 6))}};
        const curl_result checked = curl(proxy.url("/v1/checks"), ca.cert(), words, body.dump());
        if (checked.status != 200) {
            return "check " + std::to_string(checked.status) + " " + checked.body;
        }
        return json::parse(checked.body).value("verdict", "");
    }

    // Another address, while others flood the proxy: ten challenges, each
    // within 2 s, and a whole round valid.
    void expect_answered_from(const nginx_server& proxy, const char* from)
    {
        for (int i = 0; i < 10; i++) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(curl(proxy.url("/v1/challenges"), ca.cert(), {"--interface", from, "-H", bearer(fleet.check_token)},
                           "{}")
                          .status,
                      201)
                << i;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << i;
        }
        EXPECT_EQ(round(proxy, {"--interface", from}), "valid");
    }
};

// A backend's whole flow through TLS; only the API is passed on; the
// verifier names the caller nginx saw, not one the caller made up.
TEST_F(VerifierThroughTls, ABackendChecksThroughTheShippedSite)
{
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, "", ""});
    EXPECT_EQ(round(proxy, {"-H", "X-Forwarded-For: 198.51.100.66"}), "valid");
    std::ifstream log(dir.file("verifier.log"));
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("127.0.0.1 POST /v1/checks 200 valid"), std::string::npos) << all;
    EXPECT_EQ(all.find("198.51.100.66"), std::string::npos) << "a caller named itself";

    // What stays on loopback, and what nginx refuses itself: JSON errors.
    const struct {
        const char* path;
        long status;
        const char* error;
    } refused[] = {
        {"/metrics", 404, "not_found"},
        {"/healthz", 404, "not_found"},
        {"/", 404, "not_found"},
    };
    for (const auto& r : refused) {
        const curl_result got = curl(proxy.url(r.path), ca.cert());
        EXPECT_EQ(got.status, r.status) << r.path;
        EXPECT_EQ(json::parse(got.body, nullptr, false).value("error", ""), r.error) << r.path << ": " << got.body;
        EXPECT_EQ(json::parse(got.body, nullptr, false).value("detail", "").rfind("the proxy: ", 0), 0u)
            << "nginx's own refusal says it is the proxy's: " << got.body;
    }
    EXPECT_EQ(curl(proxy.url("/readyz"), ca.cert()).status, 200) << "from loopback";

    // nginx's id of a request is the one the verifier logs and sends back.
    const std::string headers = dir.file("headers");
    ASSERT_EQ(curl(proxy.url("/v1/challenges"), ca.cert(), {"-D", headers, "-H", bearer(fleet.check_token)}, "{}").status,
              201);
    std::ifstream head(headers);
    std::string id;
    for (std::string line; std::getline(head, line);) {
        if (line.rfind("X-Request-Id: ", 0) == 0 || line.rfind("x-request-id: ", 0) == 0) {
            id = without_line_end(line.substr(14));
        }
    }
    EXPECT_EQ(id.size(), 32u) << "nginx's $request_id";
    std::ifstream again(dir.file("verifier.log"));
    const std::string logged((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("POST /v1/challenges 201 anonymous request_id=" + id + " "), std::string::npos) << logged;
    const curl_result big = curl(proxy.url("/v1/checks"), ca.cert(), {"-H", bearer(fleet.check_token)},
                                 "{\"pad\": \"" + std::string(5000, 'x') + "\"}");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(json::parse(big.body, nullptr, false).value("error", ""), "body_too_large") << big.body;
    const curl_result plain = curl("http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/checks", ca.cert());
    EXPECT_EQ(plain.status, 400) << "plain HTTP on the TLS port";
    EXPECT_EQ(json::parse(plain.body, nullptr, false).value("error", ""), "bad_request") << plain.body;

    // The verifier gone: the proxy's 503 is its own, not the store's.
    EXPECT_EQ(v->stop(), 0);
    const curl_result down = curl(proxy.url("/v1/challenges"), ca.cert(), {"-H", bearer(fleet.check_token)}, "{}");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(json::parse(down.body, nullptr, false).value("error", ""), "verifier_unavailable") << down.body;
}

// TLS 1.2 and 1.3 with forward-secret AEAD ciphers only: a client that
// offers only an older protocol, or only a cipher outside that list, gets
// the server's refusal (its alert), while the same client offering what
// the profile allows gets through.
TEST_F(VerifierThroughTls, OldProtocolsAndWeakCiphersAreRefused)
{
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, "", ""});
    const struct {
        std::vector<std::string> offer;
        const char* outcome;  // what the handshake's output holds
    } cases[] = {
        {{"-tls1_3"}, "New, TLSv1.3, Cipher is"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "New, TLSv1.2, Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "alert protocol version"},
        {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "alert protocol version"},
        {{"-tls1_2", "-cipher", "AES128-SHA@SECLEVEL=0"}, "alert handshake failure"},
        {{"-tls1_2", "-cipher", "AES256-GCM-SHA384@SECLEVEL=0"}, "alert handshake failure"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0"}, "alert handshake failure"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384@SECLEVEL=0"}, "alert handshake failure"},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& w : c.offer) {
            words += w + " ";
        }
        const std::string out = handshake(proxy.port(), c.offer, ca.cert());
        EXPECT_NE(out.find(c.outcome), std::string::npos) << words << ":\n" << out;
    }
}

// testssl.sh's whole scan of the site: no finding above LOW but those
// docs/operating.md lists with its reasons (TESTSSL_ACCEPTED).
TEST_F(VerifierThroughTls, TestsslFindsNothingAboveLow)
{
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, "", ""});
    const std::string report = dir.file("testssl.json");
    const program_result r =
        run_program("/usr/bin/testssl", {"testssl", "--quiet", "--warnings", "off", "--color", "0", "--add-ca",
                                         ca.cert(), "--jsonfile", report, "127.0.0.1:" + std::to_string(proxy.port())},
                    600);
    std::ifstream in(report);
    const json findings = json::parse(in, nullptr, false);
    ASSERT_TRUE(findings.is_array()) << r.out << r.err;
    std::string above;
    for (const json& f : findings) {
        const std::string severity = f.value("severity", "");
        const std::string line = f.value("id", "") + " " + severity + ": " + f.value("finding", "") + "\n";
        if (severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL") {
            above += line;
        } else if (severity == "LOW" || severity == "WARN") {
            std::cout << "testssl.sh: " << line;  // what docs/operating.md sums up
        }
    }
    EXPECT_EQ(above, "") << "testssl.sh's findings above LOW";
}

// Client certificates on: only a certificate of the clients' CA that is
// in its dates and not in the CRL gets through, and the bearer token still
// decides the role.
TEST_F(VerifierThroughTls, ClientCertificatesAreCheckedAgainstTheCaAndItsCrl)
{
    test_ca other(dir.file("other-ca"), "another CA");
    const issued_certificate good = ca.issue("backend-1", false);
    const issued_certificate revoked = ca.issue("backend-2", false);
    const issued_certificate expired = ca.issue("backend-3", false, "20240101000000Z", "20250101000000Z");
    const issued_certificate foreign = other.issue("backend-1", false);
    ca.revoke(revoked);
    ca.write_crl(dir.file("clients.crl"));
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, ca.cert(), dir.file("clients.crl")});

    const auto with = [](const issued_certificate& c) { return std::vector<std::string>{"--cert", c.cert, "--key", c.key}; };
    EXPECT_EQ(round(proxy, with(good)), "valid");
    const struct {
        const char* what;
        std::vector<std::string> words;
    } refused[] = {
        {"no certificate", {}},
        {"another CA's", with(foreign)},
        {"expired", with(expired)},
        {"revoked", with(revoked)},
    };
    for (const auto& r : refused) {
        std::vector<std::string> words = r.words;
        words.insert(words.end(), {"-H", bearer(fleet.check_token)});
        const curl_result got = curl(proxy.url("/v1/challenges"), ca.cert(), words, "{}");
        EXPECT_EQ(got.status, 400) << r.what;
        EXPECT_EQ(json::parse(got.body, nullptr, false).value("error", ""), "bad_request") << r.what << got.body;
    }
    std::vector<std::string> no_token = with(good);
    EXPECT_EQ(curl(proxy.url("/v1/challenges"), ca.cert(), no_token, "{}").status, 401)
        << "a certificate is no token";
}

// The server's certificate and the clients' CRL replaced and nginx
// reloaded, twice, while clients check throughout on new connections: not
// one request fails, new connections see the new certificate, and a
// client revoked by the new CRL is refused from then on.
TEST_F(VerifierThroughTls, ACertificateAndCrlRenewedUnderLoadLoseNoRequest)
{
    const issued_certificate client = ca.issue("backend-1", false);
    const issued_certificate later = ca.issue("backend-2", false);
    ca.write_crl(dir.file("clients.crl"));
    std::filesystem::copy_file(server.cert, dir.file("server.crt"));
    std::filesystem::copy_file(server.key, dir.file("server.key"));
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"),
                       {v->port(), dir.file("server.crt"), dir.file("server.key"), ca.cert(), dir.file("clients.crl")});

    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&] {
            while (!stop) {
                const curl_result r = curl(proxy.url("/v1/challenges"), ca.cert(),
                                           {"--cert", client.cert, "--key", client.key, "-H", bearer(fleet.check_token)},
                                           "{}");
                (r.status == 201 ? done : failed)++;
            }
        });
    }
    const auto serial_served = [&] {
        const std::string out = handshake(proxy.port(), {"-cert", client.cert, "-key", client.key}, ca.cert());
        const program_result r = run_program("/bin/sh", {"sh", "-c", "printf '%s' \"$0\" | openssl x509 -noout -serial",
                                                         out.substr(out.find("-----BEGIN CERTIFICATE-----"))});
        return without_line_end(r.out.substr(r.out.find('=') + 1));
    };
    for (int renewal = 0; renewal < 2; renewal++) {
        while (done < 10 * (renewal + 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const issued_certificate renewed = ca.issue("localhost", true);
        if (renewal == 1) {
            ca.revoke(later);
        }
        ca.write_crl(dir.file("clients.crl.new"));
        // As a renewal tool does: each file whole, put in place by rename.
        std::filesystem::copy_file(renewed.cert, dir.file("server.crt.new"));
        std::filesystem::copy_file(renewed.key, dir.file("server.key.new"));
        std::filesystem::rename(dir.file("server.crt.new"), dir.file("server.crt"));
        std::filesystem::rename(dir.file("server.key.new"), dir.file("server.key"));
        std::filesystem::rename(dir.file("clients.crl.new"), dir.file("clients.crl"));
        proxy.reload();
        EXPECT_EQ(serial_served(), renewed.serial) << "renewal " << renewal;
    }
    const int before = done;
    while (done < before + 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0) << "of " << done.load() + failed.load() << " requests";
    EXPECT_EQ(curl(proxy.url("/v1/challenges"), ca.cert(),
                   {"--cert", later.cert, "--key", later.key, "-H", bearer(fleet.check_token)}, "{}")
                  .status,
              400)
        << "revoked by the renewed CRL";
}

// A TLS connection to the proxy from `from`, its handshake done; nullptr
// when it cannot be made. The socket stays open until SSL_free and close.
struct tls_connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ~tls_connection()
    {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::unique_ptr<tls_connection> tls_connect(SSL_CTX* ctx, int port, const char* from, bool may_fail = false)
{
    // OpenSSL writes without MSG_NOSIGNAL: a peer that closed must be an
    // error to the writer, not a signal that ends the test.
    signal(SIGPIPE, SIG_IGN);
    auto c = std::make_unique<tls_connection>();
    c->fd = connect_to(port, from, may_fail);
    // A handshake that nginx never gets to ends after a while, instead of
    // holding the caller for ever.
    const timeval bound{2, 0};
    if (c->fd >= 0) {
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    c->ssl = SSL_new(ctx);
    if (c->fd < 0 || c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1 || SSL_connect(c->ssl) != 1) {
        return nullptr;
    }
    return c;
}

// Through the proxy, one address that holds hundreds of connections, idle
// after their handshake or with a body on its way a byte at a time (the
// slow bodies that once kept others out), keeps no other address out:
// nginx reads a request whole before the verifier sees it, so the
// verifier meets only the proxy's few connections, and each caller's
// requests in progress are bounded on their own.
TEST_F(VerifierThroughTls, OneAddressCannotKeepAnotherOutThroughTheProxy)
{
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, "", ""});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    std::vector<std::unique_ptr<tls_connection>> held;
    const std::string slow =
        "POST /v1/checks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + fleet.check_token +
        "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";
    for (int i = 0; i < 300; i++) {
        auto c = tls_connect(ctx, proxy.port(), "127.0.0.4");
        ASSERT_TRUE(c) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(SSL_write(c->ssl, slow.data(), static_cast<int>(slow.size())), static_cast<int>(slow.size()));
        }
        held.push_back(std::move(c));
    }
    expect_answered_from(proxy, "127.0.0.3");
    held.clear();
    SSL_CTX_free(ctx);
}

// This thread (and what it starts from now on) in a network namespace of
// its own, with only its loopback up; back in the one it came from at the
// end. Needs root: `ok` is false without it.
class own_network {
public:
    own_network() : name_("krtls" + std::to_string(getpid()))
    {
        if (geteuid() != 0) {
            return;
        }
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok = original_ >= 0 && run_program("/usr/sbin/ip", {"ip", "netns", "add", name_}).exit_code == 0 &&
             run_program("/usr/sbin/ip", {"ip", "-n", name_, "link", "set", "lo", "up"}).exit_code == 0;
        const int ns = ok ? open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ok = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) {
            close(ns);
        }
    }
    ~own_network()
    {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            close(original_);
            run_program("/usr/sbin/ip", {"ip", "netns", "delete", name_});
        }
    }
    own_network(const own_network&) = delete;
    own_network& operator=(const own_network&) = delete;

    bool ok = false;

private:
    std::string name_;
    int original_ = -1;
};

// The flood that filled nginx, against the nginx site behind the shipped
// firewall rules (debian/nftables.nft, port 443 made nginx's): seventeen
// addresses, each opening connections as fast as it can up to 256, with a
// body announced and one byte of it sent, and again as soon as one is cut.
// Each address keeps at most 64, the rest are reset before nginx sees
// them, and another address is answered each time it asks.
TEST_F(VerifierThroughTls, SlowBodiesFromManyAddressesKeepNoOtherOutBehindTheFirewall)
{
    own_network network;
    if (!network.ok) {
        GTEST_SKIP() << "needs root, for a network namespace and its firewall";
    }
    const auto v = start_verifier();
    nginx_server proxy(dir.file("nginx"), {v->port(), server.cert, server.key, "", ""});
    std::ifstream shipped(std::string(KEYRESP_SOURCE_DIR) + "/debian/nftables.nft");
    std::string rules((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    for (size_t at = rules.find("dport 443 "); at != std::string::npos; at = rules.find("dport 443 ", at)) {
        rules.replace(at, 10, "dport " + std::to_string(proxy.port()) + " ");
    }
    std::ofstream(dir.file("rules.nft")) << rules;
    const program_result loaded = run_program("/usr/sbin/nft", {"nft", "-f", dir.file("rules.nft")});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;

    const std::string slow =
        "POST /v1/checks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + fleet.check_token +
        "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";
    std::atomic<bool> stop{false};
    std::atomic<size_t> attempts{0};
    std::atomic<size_t> most_held{0};
    std::vector<std::thread> floods;
    for (int a = 0; a < 17; a++) {
        floods.emplace_back([&, from = "127.0.0." + std::to_string(11 + a)] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            std::vector<std::unique_ptr<tls_connection>> held;
            while (!stop) {
                std::erase_if(held, [](const std::unique_ptr<tls_connection>& c) {
                    pollfd p{c->fd, POLLIN, 0};
                    return poll(&p, 1, 0) > 0;  // an answer (a refusal) or the end: cut
                });
                for (size_t tries = held.size(); tries < 256 && !stop; tries++) {
                    attempts++;
                    if (auto c = tls_connect(ctx, proxy.port(), from.c_str(), true)) {
                        SSL_write(c->ssl, slow.data(), static_cast<int>(slow.size()));
                        held.push_back(std::move(c));
                    }
                }
                for (size_t m = most_held; held.size() > m && !most_held.compare_exchange_weak(m, held.size());) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            held.clear();
            SSL_CTX_free(ctx);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    expect_answered_from(proxy, "127.0.0.3");
    stop = true;
    for (std::thread& t : floods) {
        t.join();
    }
    EXPECT_LE(most_held.load(), 64u) << "connections one address held";
    EXPECT_GT(attempts.load(), 17u * 256) << "the floods tried past their share";
    EXPECT_EQ(proxy.error_log().find("worker_connections are not enough"), std::string::npos);
}

}  // namespace
