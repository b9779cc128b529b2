// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Callers of one or more verifiers checking a unit over and over while the
// store beneath them fails over: each client asks for an identified
// challenge, answers it from the unit's records (the plain model, as the
// unit would), and sends a check that got no verdict again, as a caller
// would. Every tenth check is a clone's instead: an anonymous challenge
// answered from a record that was valid before. What each check ended with is kept, and then held against the
// store: no record valid twice, every valid answer kept, a clone of a
// spent record refused.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

class verifier_process;

struct seen_check {
    std::string challenge_id;
    uint32_t index = 0;
    std::string answer;
    std::string verdict;  // the last the verifier gave
    int tries = 0;
    bool clone = false;                        // a record already valid, answering again
    std::chrono::steady_clock::time_point at;  // when the verdict came
};

class checking_clients {
public:
    // `per_verifier` clients on each verifier, with the check token.
    checking_clients(const std::vector<const verifier_process*>& verifiers, size_t per_verifier, std::string token,
                     bytes records);
    ~checking_clients();  // stops them
    checking_clients(const checking_clients&) = delete;
    checking_clients& operator=(const checking_clients&) = delete;

    // Until `count` valid verdicts in all, or `limit`; whether they came.
    bool wait_for_valid(size_t count, std::chrono::seconds limit) const;
    size_t valid() const { return valid_; }
    size_t unanswered() const { return unanswered_; }  // requests that got 503 or nothing
    // Every check they made so far, in the order they ended.
    std::vector<seen_check> so_far();
    // Stops the clients; every check they made.
    std::vector<seen_check> stop();

private:
    std::string token_;
    bytes records_;
    std::mutex mutex_;
    std::vector<seen_check> seen_;
    std::atomic<size_t> valid_{0};
    std::atomic<size_t> unanswered_{0};
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;

    void run(const verifier_process& service);
};

// Holds what the clients saw against the store at `store_url` (every
// valid answer's challenge used, no record valid twice, an answer sent
// again valid, challenge_used or (past its time) challenge_expired, no clone valid, an anonymous clone of
// each valid record record_spent now): a test failure for each that does not hold. Returns how
// many records were valid.
size_t expect_each_record_taken_once(const std::string& store_url, const std::string& fleet_key_file,
                                     const bytes& records, const std::vector<seen_check>& seen);

// The same ledger counted rather than held, where a test measures what a
// fault it cannot rule out costs: records valid twice, valid answers whose
// challenge the store no longer holds as used, records a clone of which
// the store takes now, clones taken.
struct ledger_tally {
    size_t valid = 0;
    size_t valid_twice = 0;
    size_t lost = 0;
    size_t open_again = 0;
    size_t clones_taken = 0;
};
ledger_tally tally_ledger(const std::string& store_url, const std::string& fleet_key_file, const bytes& records,
                          const std::vector<seen_check>& seen);

// The longest time between two verdicts in a row, in seconds: how long
// callers went without one.
double longest_gap_s(std::vector<seen_check> seen);
