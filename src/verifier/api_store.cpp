// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// How the api reaches the store: its setting up (the store opened and
// bound, the pruner and the census started), the pool of sessions, the
// tokens' cache, the limits a reload changes, and the batch lanes in which
// waiting checks are judged and committed together.
#include "verifier/api.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "verifier/api_session.h"

namespace {

// How many checks one commit takes at most: enough for every worker.
constexpr size_t MAX_BATCH = 1024;
// Batches a PostgreSQL store runs at once: one read or committed while
// the other is judged. The checks in flight (one a worker) are shared
// among them: more lanes make smaller batches and more commits, one lane
// leaves the server idle while the verifier judges (at 64 clients on two
// cores, 1 / 2 / 4 lanes gave 0.78 / 1.07 / 0.74 of pgbench's commit
// rate; bench/verifier_results.md).
constexpr unsigned POSTGRES_BATCH_LANES = 2;

}  // namespace

namespace {

std::vector<fleet_source> one(fleet_source keys)
{
    std::vector<fleet_source> out;
    out.push_back(std::move(keys));
    return out;
}

}  // namespace

api::api(std::string store_url, fleet_source keys, api_settings settings)
    : api(std::move(store_url), one(std::move(keys)), settings)
{
}

api::api(std::string store_url, std::vector<fleet_source> keys, api_settings settings)
    : store_url_(std::move(store_url)),
      keys_(std::move(keys)),
      settings_(settings),
      live_(std::make_shared<const api_settings>(settings)),
      metrics_(route_patterns())
{
    session s(keys_);
    open_for_serving(s, store_url_, settings_.store);
    // Recorded before the first challenge is issued under it.
    s.st->record_unit_limit(settings_.instance, settings_.unit_challenges_per_minute);
    ready_at_ = std::chrono::steady_clock::now();  // readiness's first probe
    if (settings_.census_units_per_second > 0) {
        census_ = std::make_unique<census>(store_url_, settings_.store, settings_.census_units_per_second);
    }
    if (settings_.prune_after_s > 0) {
        pruner_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(prune_mutex_);
            while (!prune_wake_.wait_for(lock, settings_.prune_every, [this] { return stopping_; })) {
                lock.unlock();
                // Batch after batch while there is a backlog; a failure
                // waits for the next round.
                try {
                    while (prune_once() == settings_.prune_batch && !stopping_) {
                    }
                } catch (const admin_error&) {
                    prune_session_.reset();
                } catch (const std::exception&) {
                    prune_session_.reset();
                }
                lock.lock();
            }
        });
    }
}

void api::open_for_serving(session& s, const std::string& url, const store_options& options)
{
    s.st = store::open(url, false, options);
    s.st->bind_fleets(s.keyset());
    // A store that takes no writes (a file it may not write, a standby)
    // would be served with every challenge and check answered 503: it is
    // refused here, with the reason, before anything listens.
    try {
        s.st->ready();
    } catch (const store_error& e) {
        store_failure(e.fault, "the store takes no writes, so the verifier does not start: " + e.message);
    }
}

void api::check_store(const std::string& url, const std::vector<fleet_source>& keys, const api_settings& settings)
{
    session s(keys);
    open_for_serving(s, url, settings.store);
}

api::~api()
{
    {
        const std::lock_guard<std::mutex> lock(prune_mutex_);
        stopping_ = true;
    }
    prune_wake_.notify_all();
    if (pruner_.joinable()) {
        pruner_.join();
    }
}

int64_t api::prune_once()
{
    if (!prune_session_) {
        auto s = std::make_unique<session>(keys_);
        s->st = store::open(store_url_, false, settings_.store);
        prune_session_ = std::move(s);
    }
    const int64_t cut = clock_ms() - settings_.prune_after_s * 1000;
    const int64_t gone = prune_session_->st->prune_challenges(cut, settings_.prune_batch);
    metrics_.count_pruned(gone);
    return gone;
}

void api::reload(const api_settings& next)
{
    if (next.unit_challenges_per_minute != live_.load()->unit_challenges_per_minute) {
        session s(keys_);
        s.st = store::open(store_url_, false, settings_.store);
        s.st->record_unit_limit(settings_.instance, next.unit_challenges_per_minute);
    }
    live_.store(std::make_shared<const api_settings>(next));
}

std::unique_ptr<api::session> api::take_session()
{
    {
        const std::lock_guard<std::mutex> lock(pool_mutex_);
        if (!pool_.empty()) {
            auto s = std::move(pool_.back());
            pool_.pop_back();
            return s;
        }
    }
    return std::make_unique<session>(keys_);
}

void api::give_back(std::unique_ptr<session> s)
{
    if (s->st) {
        s->st->bound_until(std::nullopt);
    }
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.push_back(std::move(s));
}

std::optional<token_row> api::token(session& s, const std::string& id)
{
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> lock(tokens_mutex_);
        if (const auto it = tokens_.find(id); it != tokens_.end() && now - it->second.at < std::chrono::seconds(TOKEN_CACHE_S)) {
            return it->second.row;
        }
    }
    auto row = s.st->token(id);
    const std::lock_guard<std::mutex> lock(tokens_mutex_);
    if (row) {
        tokens_[id] = {*row, now};
    } else {
        tokens_.erase(id);
    }
    return row;
}

// One batch judged and committed on the lane's connection (SQLite) or the
// caller's (PostgreSQL), within the first of its requests' bounds. Never
// throws: a failure of the whole batch is every check's.
api::batch_result api::judge_batch(session& s, const std::vector<pending_check*>& batch, unsigned lanes,
                               std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::vector<check_item> items;
    // The batch ends when the first of its requests must have.
    std::optional<std::chrono::steady_clock::time_point> first_end;
    for (const pending_check* p : batch) {
        items.push_back(*p->item);
        if (p->deadline && (!first_end || *p->deadline < *first_end)) {
            first_end = p->deadline;
        }
    }
    batch_result r;
    std::optional<store_error>& failure = r.failure;
    std::exception_ptr& key_failed = r.key_failed;
    std::vector<batch_outcome>& out = r.outcomes;
    try {
        session* judge = &s;
        if (lanes == 1) {
            if (!lane_) {
                auto opened = std::make_unique<session>(keys_);
                opened->st = store::open(store_url_, false, settings_.store);
                lane_ = std::move(opened);
            }
            judge = lane_.get();
        }
        const std::shared_ptr<const api_settings> now = live_.load();
        judge->st->bound_until(first_end);
        out = judge->st->check_batch(judge->keyset(), items, clock_ms(),
                                     {now->max_failures, now->token_unit_wrong_answers_per_hour,
                                      now->token_wrong_answers_per_hour});
        judge->st->bound_until(s.st.get() == judge->st.get() ? deadline : std::nullopt);
    } catch (const key_error&) {
        // The fleet's keys are out of reach: every check of the batch
        // fails as the key's, never as a verdict.
        key_failed = std::current_exception();
        failure = store_error{};
    } catch (const store_error& e) {
        failure = e;
    } catch (const admin_error& e) {
        store_error failed;
        failed.message = e.message;
        failure = failed;
    } catch (...) {
        // Whatever it was, the waiting threads get an answer and the
        // next batch can start: nothing may leave a lane taken.
        store_error failed;
        failed.message = "the checks could not be judged";
        failure = failed;
    }
    return r;
}

check_outcome api::check_together(session& s, const check_item& item,
                                  std::optional<std::chrono::steady_clock::time_point> deadline)
{
    const unsigned lanes = s.st->engine() == sql_engine::sqlite ? 1 : POSTGRES_BATCH_LANES;
    pending_check mine{&item, deadline, false, std::nullopt, nullptr};
    std::unique_lock<std::mutex> lock(batch_mutex_);
    batch_queue_.push_back(&mine);
    while (!mine.outcome) {
        batch_done_.wait(lock, [&] { return mine.outcome.has_value() || (!mine.taken && batches_running_ < lanes); });
        if (mine.outcome) {
            break;
        }
        // A lane is free and this check still waits: this thread commits
        // for all that wait, from the front, itself among them unless the
        // queue is longer than a batch.
        batches_running_++;
        std::vector<pending_check*> batch;
        while (!batch_queue_.empty() && batch.size() < MAX_BATCH) {
            batch.push_back(batch_queue_.front());
            batch.back()->taken = true;
            batch_queue_.pop_front();
        }
        lock.unlock();
        const batch_result judged = judge_batch(s, batch, lanes, deadline);
        const std::optional<store_error>& failure = judged.failure;
        if (failure && lanes == 1) {
            lane_.reset();  // its connection or its key session may be gone
        }
        lock.lock();
        for (size_t i = 0; i < batch.size(); i++) {
            batch[i]->outcome = failure ? batch_outcome(*failure) : judged.outcomes.at(i);
            batch[i]->failed = judged.key_failed;
        }
        batches_running_--;
        batch_done_.notify_all();
    }
    if (mine.failed) {
        std::rethrow_exception(mine.failed);
    }
    if (const auto* e = std::get_if<store_error>(&*mine.outcome)) {
        throw *e;
    }
    return std::get<check_outcome>(*mine.outcome);
}
