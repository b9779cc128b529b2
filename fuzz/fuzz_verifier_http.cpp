// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The service's HTTP layer as a client reaches it: the real server, in
// this process on a loopback port, in front of the api on a real store.
// An input is the raw bytes of one connection, one or more requests or
// none whole; "@check@" and "@admin@" in it stand for valid tokens, and
// one that begins with "@proxy@" comes from the trusted proxy's address
// (127.0.0.2), whose requests name their caller in X-Forwarded-For. The
// connection's sending side is closed after the bytes, and the server must
// answer and close within the bound, each answer an HTTP/1.1 status line:
// never a crash, a hang, or bytes that are not a response.
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "verifier/http_server.h"
#include "verifier_fleet.h"

namespace {

int server_port()
{
    static const int port = [] {
        // A port that nothing listens on: the kernel's choice, given back.
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            std::abort();
        }
        close(probe);
        const int chosen = ntohs(a.sin_port);
        static http_settings settings;
        settings.port = static_cast<unsigned short>(chosen);
        settings.workers = 2;
        settings.request_timeout = std::chrono::seconds(2);
        settings.trusted_proxies = {"127.0.0.2"};
        static const http_handlers handlers{
            [](const api_request& r) { return the_fuzz_fleet().service->answer_at_once(r); },
            [](const api_request& r) { return the_fuzz_fleet().service->handle(r); }};
        the_fuzz_fleet();
        std::thread([] { serve_http(settings, handlers); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return chosen;
    }();
    return port;
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int port = server_port();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    replace_all(bytes, "@check@", the_fuzz_fleet().check_authorization.substr(7));
    replace_all(bytes, "@admin@", the_fuzz_fleet().admin_authorization.substr(7));
    const bool proxied = bytes.rfind("@proxy@", 0) == 0;
    if (proxied) {
        bytes.erase(0, 7);
    }

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(proxied ? 0x7f000002 : INADDR_LOOPBACK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The source address is bound only for the proxy's inputs, and its port
    // left to connect: a port bound ahead is one that no other connection
    // may share, and tens of thousands of runs would use them all up.
    const int one = 1;
    if (fd < 0 ||
        (proxied && (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
                     bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::abort();
    }
    // Sent whole or as far as the server reads (it may refuse and close
    // early), then the sending side closed: the server sees the end.
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::abort();  // the server neither answered nor closed
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        received.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!received.empty() && received.rfind("HTTP/1.1 ", 0) != 0) {
        std::abort();
    }
    prune_now_and_then();
    return 0;
}
