// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Connections to the verifier below HTTP: from a chosen loopback address,
// bytes sent as they are, the end waited for.
#pragma once

#include <string>

// A connection to 127.0.0.1:`port` from `from`: any address of 127/8 is
// this machine's, so that clients on loopback have addresses of their own.
// -1 when it cannot connect, and a test failure unless `may_fail`.
// With `receive_buffer`, its receive buffer that many bytes (SO_RCVBUF).
int connect_to(int port, const char* from = "127.0.0.1", bool may_fail = false, int receive_buffer = 0);

// Whether the peer closed the connection (end of file or a reset) within
// `wait_ms`, and what it sent before.
struct ending {
    bool closed = false;
    std::string received;
};
ending wait_for_close(int fd, int wait_ms);

// Sends `request` (one with Connection: close) and returns what came back
// before the end, waiting at most 5 s.
std::string round_trip(int fd, const std::string& request);

// GET /healthz, Connection: close.
extern const std::string HEALTH;
