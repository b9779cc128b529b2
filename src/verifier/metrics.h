// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the service counts, in the Prometheus text format: checks by
// verdict, requests by route and status, store and key errors,
// challenges pruned, calls into a key token, a histogram of the time a
// request takes, how loaded the server is and how the last reload went.
// Every series stands from the start, at 0, so that an increase() over
// the first minutes sees the first 503.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "fleet/verdict.h"

// How loaded the HTTP server is, as it counts it.
struct service_load {
    std::atomic<int64_t> connections{0};  // open
    std::atomic<int64_t> waiting{0};      // requests in, waiting for a worker
    std::atomic<int64_t> busy{0};         // workers running a request
};

class metrics {
public:
    // `routes`: the route table's patterns, which label responses and their
    // times (route i counts as routes[i]); a request that matched none
    // counts as "other", never as its path.
    explicit metrics(std::vector<std::string> routes = {});
    void count_verdict(verdict v);
    void count_response(int status, size_t route);
    void count_store_error();
    void count_key_error();
    void count_pruned(int64_t challenges);
    void observe_seconds(double seconds, size_t route);
    // A reload taken or refused, at this Unix time (the start counts as one
    // taken).
    void note_reload(bool taken, double unix_seconds);
    service_load& load() { return load_; }

    // `token_calls`: calls this process made into a PKCS#11 module, or
    // nullopt when the fleet's keys are not in a token.
    std::string text(std::optional<uint64_t> token_calls = std::nullopt) const;

    // Upper bounds of the latency buckets, in seconds; the last is +Inf.
    static constexpr std::array<double, 12> BUCKETS{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   0.5,   1,    2.5};

private:
    std::array<std::atomic<uint64_t>, VERDICTS> verdicts_{};
    // The statuses the service answers with; the last counts any other.
    static constexpr std::array<int, 16> STATUSES{200, 201, 400, 401, 403, 404, 405, 409,
                                                  413, 429, 431, 500, 501, 503, 505, 0};
    std::atomic<uint64_t> store_errors_{0};
    std::atomic<uint64_t> key_errors_{0};
    std::atomic<uint64_t> pruned_{0};
    std::atomic<bool> reload_taken_{true};
    std::atomic<double> reload_at_{0};
    service_load load_;
    // Each route's responses and times; the last is "other".
    struct per_route {
        std::array<std::atomic<uint64_t>, STATUSES.size()> statuses{};
        std::array<std::atomic<uint64_t>, BUCKETS.size() + 1> buckets{};
        std::atomic<uint64_t> sum_micros{0};
    };
    std::vector<std::string> routes_;
    std::unique_ptr<per_route[]> by_route_;
    per_route& of(size_t route);
    std::string histogram(const char* name, const char* help) const;
};
