// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

const std::string HEALTH = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

int connect_to(int port, const char* from, bool may_fail, int receive_buffer)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && receive_buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);  // before the window is set
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left to connect, which may share it with connections to
    // other peers: bound ahead, each would take a port of its own, and
    // tests that connect thousands of times could use them all up.
    const int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (!may_fail) {
            ADD_FAILURE() << "cannot connect: " << strerror(errno);
        }
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

ending wait_for_close(int fd, int wait_ms)
{
    using clock_type = std::chrono::steady_clock;
    ending e;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(wait_ms);
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            e.closed = true;
            return e;
        }
        e.received.append(buf, static_cast<size_t>(n));
    }
    return e;
}

std::string round_trip(int fd, const std::string& request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "";
    }
    return wait_for_close(fd, 5000).received;
}
