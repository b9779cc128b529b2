// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "access/token.h"
#include "codec/formats.h"
#include "fleet/answer.h"

namespace {

using json = nlohmann::json;

api_response ok(int status, const json& body, std::string note = "")
{
    return {status, body.dump(), std::move(note)};
}

// The request's body as a JSON object with only the fields named, each a
// string; an error response otherwise.
std::optional<api_response> object_of_strings(const std::string& body, const std::vector<std::string>& allowed,
                                              json& out)
{
    out = json::parse(body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
        return api_error(400, "malformed_json", "the body is not a JSON object");
    }
    for (const auto& [key, value] : out.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            return api_error(400, "unknown_field", "the body has a field \"" + key.substr(0, 64) + "\" that is not known");
        }
        if (!value.is_string()) {
            return api_error(400, "wrong_type", "the field \"" + key + "\" is not a string");
        }
    }
    return std::nullopt;
}

json unit_json(const unit_status& u)
{
    return json{{"unit", u.serial},
                {"records", u.records},
                {"records_left", u.records_left},
                {"failures", u.failures},
                {"locked", u.locked}};
}

}  // namespace

// How many checks one commit takes at most: enough for every worker.
constexpr size_t MAX_BATCH = 1024;

api_response api_error(int status, const std::string& code, const std::string& detail)
{
    return {status, json{{"error", code}, {"detail", detail}}.dump(), code};
}

struct api::pending_check {
    const check_item* item = nullptr;
    std::optional<batch_outcome> outcome;
};

struct api::session {
    std::unique_ptr<store> st;
    fleet f;
    explicit session(const byte_string& key) : f(key) {}
};

api::api(std::string store_url, byte_string fleet_key, api_settings settings)
    : store_url_(std::move(store_url)), fleet_key_(std::move(fleet_key)), settings_(settings)
{
    // Refuses another fleet's key, and a store that does not answer, at once.
    session s(fleet_key_);
    s.st = store::open(store_url_, false);
    s.st->bind_fleet(s.f, false);
}

api::~api() = default;

bool api::may_issue(const std::string& serial)
{
    const double rate = settings_.unit_challenges_per_minute;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(rate_mutex_);
    // Units whose bucket is full again need no entry: the map stays as
    // large as the units asked for within the last minute or so.
    if (buckets_.size() > 100000) {
        std::erase_if(buckets_, [&](const auto& entry) {
            return std::chrono::duration<double>(now - entry.second.at).count() * rate / 60 >= rate;
        });
    }
    const auto [it, fresh] = buckets_.try_emplace(serial, bucket{rate, now});
    bucket& b = it->second;
    if (!fresh) {
        b.tokens = std::min(rate, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate / 60);
        b.at = now;
    }
    if (b.tokens < 1) {
        return false;
    }
    b.tokens -= 1;
    return true;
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
    return std::make_unique<session>(fleet_key_);
}

void api::give_back(std::unique_ptr<session> s)
{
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

check_outcome api::check_together(session& s, const check_item& item)
{
    pending_check mine{&item, std::nullopt};
    std::unique_lock<std::mutex> lock(batch_mutex_);
    batch_queue_.push_back(&mine);
    batch_done_.wait(lock, [&] { return mine.outcome.has_value() || !batch_running_; });
    if (!mine.outcome) {
        // Nobody is committing: this thread commits for all that wait,
        // itself among them.
        batch_running_ = true;
        std::vector<pending_check*> batch;
        while (!batch_queue_.empty() && batch.size() < MAX_BATCH) {
            batch.push_back(batch_queue_.front());
            batch_queue_.pop_front();
        }
        lock.unlock();
        std::vector<check_item> items;
        for (const pending_check* p : batch) {
            items.push_back(*p->item);
        }
        std::vector<batch_outcome> out;
        std::optional<store_error> failure;
        try {
            out = s.st->check_batch(s.f, items, clock_ms(), settings_.max_failures);
        } catch (const store_error& e) {
            failure = e;
        } catch (const admin_error& e) {
            store_error failed;
            failed.message = e.message;
            failure = failed;
        } catch (...) {
            // Whatever it was, the waiting threads get an answer and the
            // next batch can start: nothing may leave batch_running_ set.
            store_error failed;
            failed.message = "the checks could not be judged";
            failure = failed;
        }
        lock.lock();
        for (size_t i = 0; i < batch.size(); i++) {
            batch[i]->outcome = failure ? batch_outcome(*failure) : out.at(i);
        }
        batch_running_ = false;
        batch_done_.notify_all();
    }
    if (const auto* e = std::get_if<store_error>(&*mine.outcome)) {
        throw *e;
    }
    return std::get<check_outcome>(*mine.outcome);
}

api_response api::handle(const api_request& r)
{
    const auto started = std::chrono::steady_clock::now();
    auto s = take_session();
    api_response response;
    try {
        if (!s->st) {
            s->st = store::open(store_url_, false);
        }
        response = route(*s, r);
        give_back(std::move(s));
    } catch (const store_error& e) {
        // The connection is dropped, and with a store that went away every
        // other idle one too: the next request opens a new one, so that the
        // service comes back by itself when the store does.
        metrics_.count_store_error();
        if (e.fault == store_fault::unavailable) {
            const std::lock_guard<std::mutex> lock(pool_mutex_);
            pool_.clear();
        }
        response = api_error(503, "store_unavailable", e.message);
    } catch (const admin_error& e) {
        metrics_.count_store_error();
        response = api_error(503, "store_unavailable", e.message);
    }
    metrics_.count_response(response.status);
    metrics_.observe_seconds(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return response;
}

api_response api::route(session& s, const api_request& r)
{
    if (r.path == "/healthz") {
        if (r.method != "GET") {
            return api_error(405, "method_not_allowed", "GET " + r.path);
        }
        s.st->unit("");  // one statement: the store answers or this throws
        return ok(200, json{{"status", "ok"}});
    }
    if (r.path == "/metrics") {
        if (r.method != "GET") {
            return api_error(405, "method_not_allowed", "GET " + r.path);
        }
        return {200, metrics_.text(), ""};
    }

    const bool checks = r.path == "/v1/challenges" || r.path == "/v1/checks";
    static const std::string units_prefix = "/v1/units/";
    const bool units = r.path.compare(0, units_prefix.size(), units_prefix) == 0;
    if (!checks && !units) {
        return api_error(404, "not_found", "no such resource");
    }
    // Who is asking, before anything about the request is looked at.
    const auto token = bearer_token(r.authorization);
    if (!token) {
        return api_error(401, "unauthorized", "a bearer token is needed");
    }
    const auto row = this->token(s, token->id);
    if (!row || !same_hash(secret_hash(token->secret), row->secret_hash)) {
        return api_error(401, "unauthorized", "the token is not valid");
    }
    const std::string needed = checks ? "check" : "admin";
    if (row->role != needed) {
        return api_error(403, "forbidden", "the token's role is " + row->role + ", this needs " + needed);
    }

    if (r.path == "/v1/challenges") {
        if (r.method != "POST") {
            return api_error(405, "method_not_allowed", "POST " + r.path);
        }
        json body;
        if (const auto bad = object_of_strings(r.body, {"unit"}, body)) {
            return *bad;
        }
        std::optional<std::string> serial;
        if (body.contains("unit")) {
            serial = body["unit"].get<std::string>();
            if (!plain_name(*serial)) {
                return api_error(400, "bad_unit", "a serial is 1 to 64 letters, digits and ._:- characters");
            }
        }
        if (serial && !may_issue(*serial)) {
            return api_error(429, "rate_limited",
                         "unit " + *serial + " was issued " + std::to_string(settings_.unit_challenges_per_minute) +
                             " challenges within the last minute");
        }
        try {
            const issued_challenge c = s.st->issue(serial, clock_ms(), settings_.challenge_ttl_s);
            json out{{"challenge_id", c.id}, {"challenge", c.challenge}, {"expires_at", utc_time(c.expires_at_ms)}};
            if (c.index) {
                out["index"] = *c.index;
            }
            return ok(201, out, serial ? "unit " + *serial : "anonymous");
        } catch (const issue_refused& e) {
            switch (e.reason) {
            case issue_refusal::unknown_unit:
                return api_error(404, "unknown_unit", e.message);
            case issue_refusal::unit_locked:
                return api_error(409, "unit_locked", e.message);
            case issue_refusal::records_used_up:
                return api_error(409, "records_used_up", e.message);
            }
        }
    }

    if (r.path == "/v1/checks") {
        if (r.method != "POST") {
            return api_error(405, "method_not_allowed", "POST " + r.path);
        }
        json body;
        if (const auto bad = object_of_strings(r.body, {"challenge_id", "answer"}, body)) {
            return *bad;
        }
        if (!body.contains("challenge_id") || !body.contains("answer")) {
            return api_error(400, "missing_field", "a check needs challenge_id and answer");
        }
        const std::string id = body["challenge_id"];
        const auto id_bytes = from_hex(id);
        if (!id_bytes || id_bytes->size() != 16) {
            return api_error(400, "bad_challenge_id", "a challenge id is 32 hexadecimal digits");
        }
        const auto answer = parse_f1_answer(body["answer"].get<std::string>());
        if (!answer) {
            return api_error(400, "bad_answer", "the answer is not the base64 of a 22-byte f1 answer");
        }
        const check_outcome c = s.st->engine() == sql_engine::sqlite
                                    ? check_together(s, {id, *answer})
                                    : s.st->check(s.f, id, *answer, clock_ms(), settings_.max_failures);
        metrics_.count_verdict(c.result);
        json out{{"verdict", verdict_name(c.result)}, {"unit", nullptr}, {"index", nullptr}};
        if (c.unit) {
            out["unit"] = *c.unit;
        }
        if (c.index) {
            out["index"] = *c.index;
        }
        uint8_t id_bytes_of_record[8];
        store64_be(id_bytes_of_record, answer->record_id);
        return ok(200, out, std::string(verdict_name(c.result)) + " record_id " + to_hex(id_bytes_of_record, 8));
    }

    // /v1/units/SERIAL and /v1/units/SERIAL/unlock, for admins.
    std::string rest = r.path.substr(units_prefix.size());
    static const std::string unlock_suffix = "/unlock";
    const bool unlock = rest.size() > unlock_suffix.size() &&
                        rest.compare(rest.size() - unlock_suffix.size(), unlock_suffix.size(), unlock_suffix) == 0;
    const std::string serial = unlock ? rest.substr(0, rest.size() - unlock_suffix.size()) : rest;
    if (!plain_name(serial)) {
        return api_error(404, "not_found", "no such resource");
    }
    if (r.method != (unlock ? "POST" : "GET")) {
        return api_error(405, "method_not_allowed", std::string(unlock ? "POST " : "GET ") + r.path);
    }
    // A unit that is not there is refused without an audit line: a refused
    // request writes nothing.
    const audit_entry entry{clock_ms(), row->name, unlock ? "unlock" : "show", serial};
    if (unlock ? !s.st->unlock(serial, entry) : !s.st->unit(serial)) {
        return api_error(404, "unknown_unit", "unit " + serial + " is not in the store");
    }
    if (!unlock) {
        s.st->record_audit(entry);
    }
    const auto u = s.st->unit(serial);
    if (!u) {
        return api_error(404, "unknown_unit", "unit " + serial + " is not in the store");
    }
    return ok(200, unit_json(*u), std::string(unlock ? "unlock " : "show ") + serial);
}
