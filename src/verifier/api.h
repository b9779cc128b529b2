// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The checking service's API, apart from HTTP: a request (method, path,
// Authorization header, body) in, a status and a JSON body out. The HTTP
// server in front of it only carries bytes, so that it can be changed
// without touching what the service answers.
//
// Every error is {"error": CODE, "detail": TEXT}. Requests are judged by
// the caller's bearer token: "check" may ask for challenges and checks,
// "admin" may look at units and unlock them (each such action leaves a line
// in the store's audit trail).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "fleet/fleet.h"
#include "store/store.h"
#include "verifier/metrics.h"

struct api_request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

struct api_response {
    int status = 500;
    std::string body;
    std::string note;  // for the log line: the verdict and record_id, or the error code
};

inline constexpr int TOKEN_CACHE_S = 10;

// An error answer: {"error": CODE, "detail": TEXT}, the code also the
// log line's note. The HTTP server answers its own refusals with it too.
api_response api_error(int status, const std::string& code, const std::string& detail);

struct api_settings {
    int64_t challenge_ttl_s = DEFAULT_CHALLENGE_TTL_S;
    unsigned max_failures = DEFAULT_MAX_FAILURES;
    // Challenges a unit may be issued a minute (and at once): each one
    // spends a record, so that nobody can drain a unit by asking.
    unsigned unit_challenges_per_minute = 6;
};

class api {
public:
    // The store is opened on demand, one connection per request in flight,
    // and opened again after it failed.
    api(std::string store_url, byte_string fleet_key, api_settings settings);
    ~api();

    // Safe to call from several threads at once.
    api_response handle(const api_request& r);

    metrics& counters() { return metrics_; }

private:
    struct session;
    std::string store_url_;
    byte_string fleet_key_;
    api_settings settings_;
    metrics metrics_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<session>> pool_;

    // Per unit, in this process: tokens left and when they were counted.
    struct bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex rate_mutex_;
    std::map<std::string, bucket> buckets_;
    bool may_issue(const std::string& serial);

    // SQLite commits one transaction at a time: checks that arrive while a
    // commit is under way wait and go together in the next one, committed
    // by whichever of their threads comes first (check_together).
    struct pending_check;
    std::mutex batch_mutex_;
    std::condition_variable batch_done_;
    std::deque<pending_check*> batch_queue_;
    bool batch_running_ = false;
    check_outcome check_together(session& s, const check_item& item);

    // Tokens the store knows, kept for TOKEN_CACHE_S: a request costs one
    // statement less. Only tokens found are kept, so that unknown ids
    // cannot fill it; a token the store drops stops working within that time.
    struct known_token {
        token_row row;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex tokens_mutex_;
    std::map<std::string, known_token> tokens_;
    std::optional<token_row> token(session& s, const std::string& id);

    std::unique_ptr<session> take_session();
    void give_back(std::unique_ptr<session> s);
    api_response route(session& s, const api_request& r);
};
