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
// in the store's audit trail). Whatever a request holds, it gets an answer:
// a failure that is not the caller's is 500 internal_error, one of the
// store 503 store_unavailable; neither tells the caller more than that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes/bytes.h"
#include "bytes/secret.h"
#include "custody/fleet_source.h"
#include "fleet/fleet.h"
#include "store/store.h"
#include "verifier/census.h"
#include "verifier/metrics.h"

struct api_request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
    std::string client;  // the caller's address: the peer's, or what a trusted proxy says it is
    std::optional<std::string> idempotency_key = {};  // the header's value as sent
    // When the request's waits must have ended, the wait for a worker
    // included (nullopt: each wait's own bound alone).
    std::optional<std::chrono::steady_clock::time_point> deadline = {};
};

struct api_response {
    int status = 500;
    std::string body;
    std::string note;  // for the log line: the verdict and record_id, or the error code and why
    std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type and the framing
    std::string token = {};  // for the log line: the name of the caller's token, once it was accepted
};

inline constexpr int TOKEN_CACHE_S = 10;
// How old the readiness probe /readyz answers from may be: the store is
// written at most once in this, however often /readyz is asked.
inline constexpr std::chrono::milliseconds READY_PROBE_EVERY{1000};

// An error answer: {"error": CODE, "detail": TEXT}, the code also the
// log line's note. The HTTP server answers its own refusals with it too.
api_response api_error(int status, const std::string& code, const std::string& detail);

struct api_settings {
    int64_t challenge_ttl_s = DEFAULT_CHALLENGE_TTL_S;
    unsigned max_failures = DEFAULT_MAX_FAILURES;
    // Challenges a unit may be issued a minute (and at once): each one
    // spends a record, so that nobody can drain a unit by asking.
    unsigned unit_challenges_per_minute = 6;
    // Anonymous challenges one token may ask for a minute (and at once):
    // each is a row until it is pruned.
    unsigned anonymous_challenges_per_minute = 600000;
    // Each token's own share, so that one token (a backend that went
    // wrong, or one that leaked) can neither take every unit's allowance
    // nor lock units by the fleet: its challenges for one unit a minute
    // (at most the unit's) and for all units; its wrong answers about one
    // unit and about all, an hour, that count towards a unit's lock.
    unsigned token_unit_challenges_per_minute = 0;  // 0: half the unit's, rounded up
    unsigned token_challenges_per_minute = 120000;
    unsigned token_unit_wrong_answers_per_hour = 5;
    unsigned token_wrong_answers_per_hour = 600;
    // Challenges are deleted once they expired this long ago (0: never,
    // an operator prunes); `prune_every` apart, at most `prune_batch` a
    // transaction.
    int64_t prune_after_s = 3600;
    std::chrono::milliseconds prune_every{1000};
    int64_t prune_batch = 1000;
    // Units the fleet's gauges are counted from a second (verifier/census.h;
    // 0: no gauges): a walk over the whole store takes units / this.
    int64_t census_units_per_second = 10000;
    store_options store;
    // The name this verifier's limits are recorded under in the store (a
    // fence after a restore counts from the highest any verifier had):
    // the host and the address it listens on, one row each.
    std::string instance = "keyresp-verifier";
};

class api {
public:
    // The store is opened on demand, one connection per request in flight,
    // and opened again after it failed. Refuses another fleet's key, and a
    // store that does not answer, at once.
    // Each session has a fleet of its own from `keys`: on a token, a
    // session of the token's, so that the token's sessions are as many as
    // the requests in flight.
    // Several keys: the fleet key of each generation still in use, a unit's
    // answers judged under its own (each must be a generation the store
    // knows).
    api(std::string store_url, std::vector<fleet_source> keys, api_settings settings);
    api(std::string store_url, fleet_source keys, api_settings settings);
    ~api();
    api(const api&) = delete;

    // What starting checks of the store, and nothing else: that it opens
    // (of a schema this verifier serves), is of the fleet of `keys` and
    // takes a write. store_error or admin_error as the start would throw.
    static void check_store(const std::string& url, const std::vector<fleet_source>& keys,
                            const api_settings& settings);
    api& operator=(const api&) = delete;

    // The answer to a request that needs no store (the process's health,
    // the metrics, a path or method that does not exist), or nullopt: the
    // HTTP server answers these at once, never behind requests that wait
    // for the store.
    std::optional<api_response> answer_at_once(const api_request& r);

    // Any request. Safe to call from several threads at once.
    api_response handle(const api_request& r);

    // Deletes one batch of challenges that expired before the prune cut;
    // how many went. The service calls it every `prune_every` by itself.
    int64_t prune_once();

    // New limits while serving (SIGHUP): the values of `next` that a
    // request reads as it runs (the challenges' time to live, the failures
    // that lock, the per-minute and per-hour limits), from the next
    // request on. The rest (the store, its bounds, the census, pruning)
    // stay as the service started; verifier/options.h says which is which.
    // The unit limit of `next` is recorded in the store first: store_failure
    // (nothing changed) when it cannot be.
    void reload(const api_settings& next);

    metrics& counters() { return metrics_; }

private:
    struct session;
    struct call;
    struct route;
    static std::string who(const call& c);
    static const std::vector<route> ROUTES;
    static std::vector<std::string> route_patterns();
    static void open_for_serving(session& s, const std::string& url, const store_options& options);

    std::string store_url_;
    std::vector<fleet_source> keys_;
    api_settings settings_;  // as started
    // The last readiness probe: when it ended and why it failed ("": it
    // did not), and whether one runs now.
    std::mutex ready_mutex_;
    std::optional<std::chrono::steady_clock::time_point> ready_at_;
    std::string ready_why_;
    bool ready_probing_ = false;
    std::atomic<std::shared_ptr<const api_settings>> live_;  // as reloaded
    metrics metrics_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<session>> pool_;

    // Checks that arrive while commits are under way wait and go together
    // in the next batch, committed by whichever of their threads comes
    // first (check_together). SQLite commits one transaction at a time:
    // one batch runs at once. PostgreSQL commits many: a few batches run at
    // once, so that the server is not idle while the verifier judges.
    struct pending_check;
    std::mutex batch_mutex_;
    std::condition_variable batch_done_;
    std::deque<pending_check*> batch_queue_;
    unsigned batches_running_ = 0;
    // SQLite's one lane judges every batch on this session of its own: a
    // connection that another one wrote through starts its next
    // transaction with an empty page cache, so batches judged on whichever
    // worker's connection came first read their pages anew from the file.
    std::unique_ptr<session> lane_;
    struct batch_result {
        std::vector<batch_outcome> outcomes;  // one a check, when the batch was judged
        std::optional<store_error> failure;  // else why not
        std::exception_ptr key_failed;  // the fleet's keys out of reach
    };
    batch_result judge_batch(session& s, const std::vector<pending_check*>& batch, unsigned lanes,
                             std::optional<std::chrono::steady_clock::time_point> deadline);
    check_outcome check_together(session& s, const check_item& item,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);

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

    // The pruner: a thread of its own that wakes every prune_every.
    std::mutex prune_mutex_;
    std::condition_variable prune_wake_;
    bool stopping_ = false;
    std::unique_ptr<session> prune_session_;
    std::thread pruner_;
    std::unique_ptr<census> census_;

    std::unique_ptr<session> take_session();
    void give_back(std::unique_ptr<session> s);
    const route* find(const api_request& r, std::string& serial, std::optional<api_response>& refusal) const;
    api_response finish(api_response response, std::chrono::steady_clock::time_point started, const route* to);
    api_response run(const route& to, const api_request& r, const std::string& serial);
    api_response run(const route& to, call& c);
    std::optional<api_response> authorize(call& c, const char* role);
    // The request's key, if it has one (nullopt); else why it is refused.
    std::optional<api_response> request_key_of(const call& c, std::optional<request_key>& key) const;

    api_response health(call& c);
    api_response readiness(call& c);
    std::optional<api_response> recent_readiness();
    std::optional<api_response> last_probe(std::chrono::steady_clock::time_point now) const;
    api_response metrics_text(call& c);
    bool in_token() const;  // any of the fleet's keys
    api_response issue_challenge(call& c);
    api_response check_answer(call& c);
    api_response show_unit(call& c);
    api_response unlock_unit(call& c);
};
