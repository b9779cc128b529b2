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
// at most `max_per_client` connections from one address (more are closed
// at once). At `max_connections`, a new connection takes the place of one
// whose request is not in yet (idle, or its headers or body on the way) or
// whose answer the client is not reading:
// the one that has waited longest, from an address holding more than the
// newcomer's; when there is none, the newcomer is closed.
// A request that waited `queue_timeout` for a worker (every worker held up
// by a store that does not answer) is answered 503 without being run.
//
// The framing is RFC 9112's: Transfer-Encoding must end in chunked (400
// otherwise, and the connection closes), any coding before it is 501; an
// HTTP/1.1 request needs one Host; two Authorization headers are a 400.
//
// Behind a proxy every connection comes from the proxy: for a proxy named
// in `trusted_proxies` the caller is the one its X-Forwarded-For names, in
// the log lines and the audit trail.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "verifier/api.h"

struct http_settings {
    std::string host = "127.0.0.1";
    unsigned short port = 8460;
    unsigned workers = 8;  // requests handled at once, each with its own store connection
    size_t max_body = 4096;
    std::chrono::seconds request_timeout{5};
    size_t max_connections = 4096;
    size_t max_per_client = 256;
    std::chrono::milliseconds queue_timeout{5000};
    // Addresses of the proxies in front (as the system writes them: see
    // canonical_address): a request from one names its caller in its
    // X-Forwarded-For, whose last address is the one the proxy saw, and a
    // request from one without it is a 400; from anyone else the header is
    // not looked at. A proxy's connections are its callers', so the
    // per-address bound leaves them to the proxy.
    std::vector<std::string> trusted_proxies;
    // Whether /healthz, /readyz and /metrics have a log line when they
    // answer 200 (they always have one when they do not).
    bool log_probes = false;
};

// An IP address as the verifier names it (the form of the system's own
// text: 127.0.0.1, ::1; an IPv4-mapped ::ffff:127.0.0.1 as 127.0.0.1);
// nullopt for text that is none.
std::optional<std::string> canonical_address(const std::string& text);

// What answers requests: `at_once` on the thread that carries the bytes,
// for what needs no store (nullopt: not such a request); `in_worker` on a
// worker, for the rest.
struct http_handlers {
    std::function<std::optional<api_response>(const api_request&)> at_once;
    std::function<api_response(const api_request&)> in_worker;
    std::function<void()> reload = {};  // on SIGHUP, on the thread that carries the bytes
    service_load* load = nullptr;  // where connections, waiting requests and busy workers are counted
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and the threads
// it starts later, so that they reach the process only where serve_http
// reads them.
// Called before the first thread starts, a second signal during the stop
// cannot end the process half way.
void block_stop_signals();

// Serves until SIGTERM or SIGINT, then lets the requests in flight finish
// and their answers go out, and returns; SIGHUP calls handlers.reload
// and serves on, nothing cut. Tells a service manager (sd_notify) READY
// once it listens, RELOADING and READY around a reload, STOPPING on the
// way out. Writes one line per request to standard error (verifier/log.h):
// client, method, path, status, the handler's note, the request's id (a
// trusted proxy's X-Request-Id, else one made here, and sent back in
// X-Request-Id either way), the caller's token and the time it took.
// false when it cannot listen (the reason on standard error).
bool serve_http(const http_settings& settings, const http_handlers& handlers);
