// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/checking_clients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "codec/formats.h"
#include "store/store.h"
#include "support/model.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

}  // namespace

// Drives verifiers from several threads at once and then compares what the callers saw with what
// the store holds. Each thread loops in run() until done_ is set and appends finished checks to
// seen_ under mutex_, while the atomic counters can be read without it. The free functions work on
// the resulting list: two open the store and replay each valid answer, one raising test failures
// and the other counting, and the last measures the time between verdicts. Those replays issue
// challenges and make checks of their own in the store.
checking_clients::checking_clients(const std::vector<const verifier_process*>& verifiers, size_t per_verifier,
                                   std::string token, bytes records)
    : token_(std::move(token)), records_(std::move(records))
{
    for (const verifier_process* v : verifiers) {
        for (size_t c = 0; c < per_verifier; c++) {
            threads_.emplace_back([this, v] { run(*v); });
        }
    }
}

checking_clients::~checking_clients()
{
    stop();
}

void checking_clients::run(const verifier_process& service)
{
    const httplib::Headers auth{{"Authorization", "Bearer " + token_}};
    auto client = service.client();
    client.set_read_timeout(10, 0);
    std::optional<uint32_t> spent;  // a record this client saw valid
    for (size_t n = 1; !done_; n++) {
        seen_check o;
        // Rounds 10, 20 and so on are clones, but only once this client has had a valid record;
        // until then they are ordinary checks. A round whose challenge failed still advances n.
        o.clone = n % 10 == 0 && spent.has_value();
        const auto issued = client.Post("/v1/challenges", auth, o.clone ? "{}" : R"({"unit": "SN-1"})",
                                        "application/json");
        if (!issued || issued->status != 201) {
            unanswered_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const json ch = json::parse(issued->body);
        o.challenge_id = ch["challenge_id"];
        o.index = o.clone ? *spent : ch["index"].get<uint32_t>();
        // The nonce repeats the low byte of the record's index, so record 258 gets bytes of 2. A
        // clone thus reuses its record's nonce, and its answer differs through the challenge.
        const bytes nonce(NONCE_SIZE, static_cast<uint8_t>(o.index));
        o.answer = model_base64_encode(
            model_f1_answer(record_at(records_, o.index), nonce, *model_base64_decode(ch["challenge"])));
        const std::string body = json{{"challenge_id", o.challenge_id}, {"answer", o.answer}}.dump();
        // A check that got no verdict is sent again, as a caller would:
        // the store may or may not have kept it.
        while (!done_ || o.tries == 0) {
            o.tries++;
            const auto r = client.Post("/v1/checks", auth, body, "application/json");
            if (r && r->status == 200) {
                o.verdict = json::parse(r->body)["verdict"];
                break;
            }
            unanswered_++;
            // Any other status is final: its number, such as "400", is kept as the verdict and so
            // never passes for valid.
            if (r && r->status != 503) {
                o.verdict = std::to_string(r->status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (o.verdict.empty()) {
            continue;  // stopped while the store was away: nothing was seen
        }
        o.at = std::chrono::steady_clock::now();
        // A clone that was taken neither counts towards valid_ nor replaces the record to clone;
        // it stays in seen_ for the ledger functions to find.
        if (o.verdict == "valid" && !o.clone) {
            valid_++;
            spent = o.index;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(o);
    }
}

bool checking_clients::wait_for_valid(size_t count, std::chrono::seconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (valid_ < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read again after the loop, so a count reached just at the deadline still succeeds.
    return valid_ >= count;
}

std::vector<seen_check> checking_clients::so_far()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

// May be called again, as the destructor does, since joined threads are skipped. The lock is taken
// only after the joins: a client needs it to store its last check, and holding it here while
// waiting would deadlock. A client in the middle of a request finishes that first.
std::vector<seen_check> checking_clients::stop()
{
    done_ = true;
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

// Each valid check is tested in two ways: its own answer is sent to its own challenge again, which
// shows that the challenge is kept as used, and its record answers a new challenge, which shows
// that the record is kept as spent.
size_t expect_each_record_taken_once(const std::string& store_url, const std::string& fleet_key_file,
                                     const bytes& records, const std::vector<seen_check>& seen)
{
    const auto st = store::open(store_url, false);
    const fleet f(read_file(fleet_key_file));
    std::set<uint32_t> accepted;
    for (const seen_check& o : seen) {
        if (o.clone) {
            EXPECT_NE(o.verdict, "valid") << "a clone of record " << o.index << " was taken";
            continue;
        }
        if (o.tries > 1) {
            // Sent again until it got a verdict: the store had taken it or
            // not, or the outage outlasted the challenge.
            EXPECT_TRUE(o.verdict == "valid" || o.verdict == "challenge_used" || o.verdict == "challenge_expired")
                << o.verdict;
        } else {
            // With a single try there was no earlier attempt that could have used up the
            // challenge, so only valid will do.
            EXPECT_EQ(o.verdict, "valid");
        }
        if (o.verdict != "valid") {
            continue;
        }
        EXPECT_TRUE(accepted.insert(o.index).second) << "record " << o.index << " was valid twice";
        EXPECT_EQ(verdict_name(st->check(f, o.challenge_id, *parse_f1_answer(o.answer), clock_ms(), 1000).result),
                  std::string("challenge_used"))
            << "a valid answer to challenge " << o.challenge_id << " was lost";
        // Issued for no unit, so that the record to answer from is free to choose, and fresh, so
        // that a used challenge cannot be the cause of the refusal.
        const issued_challenge fresh = st->issue(std::nullopt, clock_ms(), 60);
        const bytes nonce(NONCE_SIZE, 0x5a);
        const std::string clone = model_base64_encode(
            model_f1_answer(record_at(records, o.index), nonce, *model_base64_decode(fresh.challenge)));
        EXPECT_EQ(verdict_name(st->check(f, fresh.id, *parse_f1_answer(clone), clock_ms(), 1000).result),
                  std::string("record_spent"))
            << "a clone of record " << o.index;
    }
    return accepted.size();
}

// Makes the same two replays as expect_each_record_taken_once but raises no test failure. A clone
// that was taken counts in clones_taken alone, and valid_twice counts repeats: a record valid
// three times adds 3 to valid and 2 to valid_twice.
ledger_tally tally_ledger(const std::string& store_url, const std::string& fleet_key_file, const bytes& records,
                          const std::vector<seen_check>& seen)
{
    const auto st = store::open(store_url, false);
    const fleet f(read_file(fleet_key_file));
    ledger_tally t;
    std::set<uint32_t> accepted;
    for (const seen_check& o : seen) {
        if (o.verdict != "valid") {
            continue;
        }
        if (o.clone) {
            t.clones_taken++;
            continue;
        }
        t.valid++;
        t.valid_twice += accepted.insert(o.index).second ? 0u : 1u;
        if (verdict_name(st->check(f, o.challenge_id, *parse_f1_answer(o.answer), clock_ms(), 1000).result) !=
            std::string("challenge_used")) {
            t.lost++;
        }
        const issued_challenge fresh = st->issue(std::nullopt, clock_ms(), 60);
        const bytes nonce(NONCE_SIZE, 0x5a);
        const std::string clone = model_base64_encode(
            model_f1_answer(record_at(records, o.index), nonce, *model_base64_decode(fresh.challenge)));
        if (verdict_name(st->check(f, fresh.id, *parse_f1_answer(clone), clock_ms(), 1000).result) !=
            std::string("record_spent")) {
            t.open_again++;
        }
    }
    return t;
}

// Sorts its own copy, because clients note the time before they take the lock and so may be stored
// slightly out of order. Verdicts at 0, 1 and 5 s give 4; fewer than two give 0. Time before the
// first verdict or after the last is not counted.
double longest_gap_s(std::vector<seen_check> seen)
{
    std::sort(seen.begin(), seen.end(), [](const seen_check& a, const seen_check& b) { return a.at < b.at; });
    double longest = 0;
    for (size_t i = 1; i < seen.size(); i++) {
        longest = std::max(longest, std::chrono::duration<double>(seen[i].at - seen[i - 1].at).count());
    }
    return longest;
}
