// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// HTTP/1.1 in front of the api, through Boost.Beast: one thread waits on
// every connection at once, so that idle or slow clients cost a little
// memory each and no thread, and a pool of workers runs the requests, which
// block on the store.
//
// What a client can hold: a request must arrive whole within
// `request_timeout` of the previous answer (or of connecting), headers of
// at most 8 KiB, a body of at most `max_body` bytes (413 before it is read);
// past `max_connections` a new connection is closed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "verifier/api.h"

struct http_settings {
    std::string host = "127.0.0.1";
    unsigned short port = 8460;
    unsigned workers = 8;  // requests handled at once, each with its own store connection
    size_t max_body = 4096;
    std::chrono::seconds request_timeout{5};
    size_t max_connections = 4096;
};

using http_handler = std::function<api_response(const api_request&)>;

// Serves until SIGTERM or SIGINT, then lets the requests in flight finish
// and their answers go out, and returns. Writes one line per request to
// standard error: client, method, path, status and the handler's note.
// false when it cannot listen (the reason on standard error).
bool serve_http(const http_settings& settings, const http_handler& handler);
