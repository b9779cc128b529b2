// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/api.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "access/token.h"
#include "codec/formats.h"
#include "custody/pkcs11.h"
#include "fleet/answer.h"
#include "store/responses.h"
#include "verifier/api_session.h"
#include "verifier/request_body.h"

namespace {

using json = nlohmann::json;

api_response ok(int status, const json& body, std::string note = "")
{
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace), std::move(note), {}};
}

api_response refused(const body_refusal& why)
{
    return api_error(400, why.code, why.detail);
}

json unit_json(const unit_status& u)
{
    return json{{"unit", u.serial},
                {"records", u.records},
                {"records_left", u.records_left},
                {"failures", u.failures},
                {"locked", u.locked},
                {"retired", u.retired_at_ms ? json{{"at", utc_time(*u.retired_at_ms)}, {"reason", u.retired_reason}}
                                            : json(nullptr)},
                {"renewal", u.pending ? json{{"records", u.pending->records},
                                             {"records_left", u.pending->records_left},
                                             {"since", utc_time(u.pending->since_ms)},
                                             {"generation", u.pending->generation}}
                                      : json(nullptr)},
                {"generation", u.generation}};
}

std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) {
            return out;
        }
        at = slash + 1;
    }
}

// A path against a route's pattern, segment by segment: "{serial}" stands
// for a unit's serial, any other segment for itself.
bool matches(std::string_view pattern, std::string_view path, std::string& serial)
{
    const auto want = segments(pattern);
    const auto got = segments(path);
    if (want.size() != got.size()) {
        return false;
    }
    for (size_t i = 0; i < want.size(); i++) {
        if (want[i] == "{serial}" && plain_name(std::string(got[i]))) {
            serial = got[i];
        } else if (want[i] != got[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

api_response api_error(int status, const std::string& code, const std::string& detail)
{
    return {status, json{{"error", code}, {"detail", detail}}.dump(-1, ' ', false, json::error_handler_t::replace),
            code, {}};
}

namespace {

// 401 tells the client the scheme to use (RFC 9110).
// Whether an Authorization value names the Bearer scheme, whatever its
// credentials.
bool is_bearer(const std::string& authorization)
{
    static const std::string scheme = "bearer ";
    return authorization.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

api_response unauthorized(const std::string& detail)
{
    api_response denied = api_error(401, "unauthorized", detail);
    denied.headers.emplace_back("WWW-Authenticate", "Bearer");
    return denied;
}

}  // namespace

// What a route's handler works with: the request, the serial its path
// named, the caller once known, and a store connection for the routes that
// need one.
struct api::call {
    const api_request& request;
    std::string serial;
    session* s = nullptr;
    std::optional<token_row> caller;
};

// Who an audit line names: the caller's token, and the address it called
// from.
std::string api::who(const call& c)
{
    return c.request.client.empty() ? c.caller->name : c.caller->name + "@" + c.request.client;
}

// One line a route: the table is the API. `role` is who may call it
// (nullptr: anyone); routes without the store are answered at once.
struct api::route {
    const char* method;
    const char* pattern;
    const char* role;
    bool uses_store;
    api_response (api::*handler)(call&);
    // For a route that uses the store: what may answer it at once without
    // it, when that can (nullopt: the handler runs in a worker).
    std::optional<api_response> (api::*without_store)() = nullptr;
};

const std::vector<api::route> api::ROUTES = {
    {"GET", "/healthz", nullptr, false, &api::health},
    {"GET", "/readyz", nullptr, true, &api::readiness, &api::recent_readiness},
    {"GET", "/metrics", nullptr, false, &api::metrics_text},
    {"POST", "/v1/challenges", "check", true, &api::issue_challenge},
    {"POST", "/v1/checks", "check", true, &api::check_answer},
    {"GET", "/v1/units/{serial}", "admin", true, &api::show_unit},
    {"POST", "/v1/units/{serial}/unlock", "admin", true, &api::unlock_unit},
};

std::vector<std::string> api::route_patterns()
{
    std::vector<std::string> out;
    for (const route& r : ROUTES) {
        out.emplace_back(r.pattern);
    }
    return out;
}

const api::route* api::find(const api_request& r, std::string& serial, std::optional<api_response>& refusal) const
{
    std::string allowed;
    for (const route& to : ROUTES) {
        if (!matches(to.pattern, r.path, serial)) {
            continue;
        }
        if (r.method == to.method) {
            return &to;
        }
        allowed += std::string(allowed.empty() ? "" : ", ") + to.method;
    }
    if (allowed.empty()) {
        refusal = api_error(404, "not_found", "no such resource");
    } else {
        refusal = api_error(405, "method_not_allowed", "this resource takes " + allowed);
        refusal->headers.emplace_back("Allow", allowed);
    }
    return nullptr;
}

api_response api::finish(api_response response, std::chrono::steady_clock::time_point started, const route* to)
{
    // Labelled by the route's pattern, never by the path asked.
    const auto at = to == nullptr ? ROUTES.size() : static_cast<size_t>(to - ROUTES.data());
    metrics_.count_response(response.status, at);
    metrics_.observe_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), at);
    return response;
}

std::optional<api_response> api::answer_at_once(const api_request& r)
{
    const auto started = std::chrono::steady_clock::now();
    std::string serial;
    std::optional<api_response> refusal;
    const route* to = find(r, serial, refusal);
    if (refusal) {
        return finish(std::move(*refusal), started, to);
    }
    if (to->uses_store) {
        if (to->without_store != nullptr) {
            if (auto answered = (this->*to->without_store)()) {
                return finish(std::move(*answered), started, to);
            }
        }
        return std::nullopt;
    }
    return finish(run(*to, r, serial), started, to);
}

api_response api::handle(const api_request& r)
{
    const auto started = std::chrono::steady_clock::now();
    std::string serial;
    std::optional<api_response> refusal;
    const route* to = find(r, serial, refusal);
    return finish(refusal ? std::move(*refusal) : run(*to, r, serial), started, to);
}

api_response api::run(const route& to, const api_request& r, const std::string& serial)
{
    call c{r, serial, nullptr, std::nullopt};
    api_response out = run(to, c);
    if (c.caller) {
        out.token = c.caller->name;
    }
    return out;
}

api_response api::run(const route& to, call& c)
{
    const api_request& r = c.request;
    std::unique_ptr<session> s;
    try {
        if (to.uses_store) {
            s = take_session();
            if (!s->st) {
                s->st = store::open(store_url_, false, settings_.store);
            }
            s->st->bound_until(r.deadline);
            c.s = s.get();
        }
        if (to.role != nullptr) {
            if (auto denied = authorize(c, to.role)) {
                if (s) {
                    give_back(std::move(s));
                }
                return *denied;
            }
        }
        api_response out = (this->*to.handler)(c);
        if (s) {
            give_back(std::move(s));
        }
        return out;
    } catch (const key_error& e) {
        // The token's sessions may all be gone with it (a token removed, a
        // module that lost its state): every idle one is dropped, and the
        // next request finds the token again and opens a new one.
        metrics_.count_key_error();
        {
            const std::lock_guard<std::mutex> lock(pool_mutex_);
            pool_.clear();
        }
        for (const fleet_source& k : keys_) {
            k.reload();
        }
        api_response out = api_error(503, "key_unavailable", "the fleet's keys could not be used; try again later");
        out.note += ": " + escaped_line(e.message, 512);
        return out;
    } catch (const store_error& e) {
        // The connection is dropped, and with a store that went away every
        // other idle one too: the next request opens a new one, so that the
        // service comes back by itself when the store does. The caller is
        // told no more than that: the reason, which may name a host or a
        // file, goes to the log.
        metrics_.count_store_error();
        if (e.fault == store_fault::unavailable) {
            const std::lock_guard<std::mutex> lock(pool_mutex_);
            pool_.clear();
        }
        api_response out = api_error(503, "store_unavailable", "the store did not answer; try again later");
        out.note += ": " + escaped_line(e.message, 512);
        return out;
    } catch (const admin_error& e) {
        metrics_.count_store_error();
        api_response out = api_error(503, "store_unavailable", "the store did not answer; try again later");
        out.note += ": " + escaped_line(e.message, 512);
        return out;
    } catch (const std::exception& e) {
        // Not the caller's fault and not the store's: a bug. The request
        // gets an answer, the process goes on, the log says what it was.
        api_response out = api_error(500, "internal_error", "the request could not be handled");
        out.note += ": " + escaped_line(e.what(), 512);
        return out;
    }
}

std::optional<api_response> api::authorize(call& c, const char* role)
{
    // Who is asking, before anything about the request is looked at.
    const auto token = bearer_token(c.request.authorization);
    std::optional<token_row> row;
    if (token) {
        row = this->token(*c.s, token->id);
    }
    if (!token || !row || !same_hash(secret_hash(token->secret), row->secret_hash)) {
        return unauthorized(token                             ? "the token is not valid"
                            : c.request.authorization.empty() ? "a bearer token is needed (Authorization: Bearer TOKEN)"
                            : !is_bearer(c.request.authorization) ? "the Authorization header is not Bearer TOKEN"
                                : "the bearer token is malformed: a token is 16 hex digits, a dot and 64 hex "
                                  "digits, as keyresp-admin token printed it");
    }
    if (token_expired(*row, clock_ms())) {
        return unauthorized("the token expired at " + utc_time(*row->expires_at_ms));
    }
    if (row->role != role) {
        return api_error(403, "forbidden", "the token's role is " + row->role + ", this needs " + role);
    }
    c.caller = std::move(row);
    return std::nullopt;
}

api_response api::health(call&)
{
    return ok(200, json{{"status", "ok"}});
}

// Readiness costs the store one write a second at most, however many ask:
// an answer comes from the last probe while it is younger than
// READY_PROBE_EVERY, or while a probe runs (a store that hangs holds one
// worker, not every caller's); else the request probes. Called with
// ready_mutex_ held.
std::optional<api_response> api::last_probe(std::chrono::steady_clock::time_point now) const
{
    if (!ready_probing_ && (!ready_at_ || now - *ready_at_ >= READY_PROBE_EVERY)) {
        return std::nullopt;
    }
    if (!ready_at_) {
        return api_error(503, "store_unavailable", "the store did not answer; try again later");
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *ready_at_).count();
    if (!ready_why_.empty()) {
        api_response out = api_error(503, "store_unavailable", "the store did not answer; try again later");
        out.note += ": " + ready_why_ + " (probed " + std::to_string(age) + " ms ago)";
        return out;
    }
    return ok(200, json{{"status", "ready"}, {"probed_ms_ago", age}});
}

std::optional<api_response> api::recent_readiness()
{
    const std::lock_guard<std::mutex> lock(ready_mutex_);
    return last_probe(std::chrono::steady_clock::now());
}

api_response api::readiness(call& c)
{
    {
        const std::lock_guard<std::mutex> lock(ready_mutex_);
        if (auto answered = last_probe(std::chrono::steady_clock::now())) {
            return *answered;
        }
        ready_probing_ = true;
    }
    std::string why;
    try {
        c.s->st->ready();  // a write that commits: the store answers and takes writes, or this throws
    } catch (const admin_error& e) {
        why = e.message.empty() ? "the store failed" : escaped_line(e.message, 512);
    } catch (...) {
        // Not the store's answer: the next request probes again.
        const std::lock_guard<std::mutex> lock(ready_mutex_);
        ready_probing_ = false;
        throw;
    }
    const std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_probing_ = false;
    ready_at_ = std::chrono::steady_clock::now();
    ready_why_ = why;
    return *last_probe(*ready_at_);
}

bool api::in_token() const
{
    return std::any_of(keys_.begin(), keys_.end(), [](const fleet_source& k) { return k.in_token(); });
}

api_response api::metrics_text(call&)
{
    api_response out{200,
                     metrics_.text(in_token() ? std::optional(pkcs11_token::calls()) : std::nullopt) +
                         (census_ ? census_->text() : ""),
                     "",
                     {}};
    out.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
    return out;
}

namespace {

api_response of_kept(const kept_response& r, std::string note)
{
    return {r.status, r.body, std::move(note), {}};
}

// A key that cannot stand for this request as it is.
std::optional<api_response> key_refusal(key_state state)
{
    if (state == key_state::other_body) {
        return api_error(422, "idempotency_key_reused", "this Idempotency-Key came with another request body");
    }
    if (state == key_state::in_flight) {
        return api_error(409, "idempotency_key_in_use", "a request with this Idempotency-Key is still being answered");
    }
    return std::nullopt;
}

}  // namespace

std::optional<api_response> api::request_key_of(const call& c, std::optional<request_key>& key) const
{
    if (!c.request.idempotency_key) {
        return std::nullopt;
    }
    const auto k = parse_idempotency_key(*c.request.idempotency_key);
    if (!k) {
        return api_error(400, "bad_idempotency_key",
                         "an Idempotency-Key is a quoted string of 1 to 255 printable characters");
    }
    key = responses::key_of(c.caller->id, *k, c.request.body);
    return std::nullopt;
}

api_response api::issue_challenge(call& c)
{
    const string_fields body = parse_string_fields(c.request.body, {"unit"});
    if (body.refusal) {
        return refused(*body.refusal);
    }
    std::optional<std::string> serial;
    if (body.has("unit")) {
        serial = body.at("unit");
        if (!plain_name(*serial)) {
            return api_error(400, "bad_unit", "a serial is 1 to 64 letters, digits and ._:- characters");
        }
    }
    if (!c.caller->serials.empty() && !(serial && in_scope(c.caller->serials, *serial))) {
        return api_error(403, "out_of_scope", serial ? "this token may not ask for unit " + *serial
                                                     : "this token is kept to some units: it asks for one by serial");
    }
    keyed_issue keyed;
    if (auto bad = request_key_of(c, keyed.key)) {
        return *bad;
    }
    // A unit's limit guards its records; a token's anonymous limit, the
    // store's size; a token's share of the units, the other callers. All
    // are counted in the store, with every other verifier's challenges.
    const std::shared_ptr<const api_settings> now = live_.load();
    const issue_limit limit{serial ? now->unit_challenges_per_minute : now->anonymous_challenges_per_minute,
                            c.caller->id,
                            now->token_unit_challenges_per_minute != 0
                                ? now->token_unit_challenges_per_minute
                                : (now->unit_challenges_per_minute + 1) / 2,
                            now->token_challenges_per_minute};
    const std::string note = serial ? "unit " + *serial : "anonymous";
    const auto render = [](const issued_challenge& ch) {
        json out{{"challenge_id", ch.id}, {"challenge", ch.challenge}, {"expires_at", utc_time(ch.expires_at_ms)}};
        if (ch.index) {
            out["index"] = *ch.index;
        }
        const api_response r = ok(201, out);
        return kept_response{r.status, r.body};
    };
    keyed.render = render;
    try {
        const issued_challenge ch = c.s->st->issue(serial, clock_ms(), now->challenge_ttl_s, limit, keyed);
        if (ch.key == key_state::replayed) {
            return of_kept(ch.kept, note + ", the response kept for its key");
        }
        return of_kept(keyed.key ? ch.kept : render(ch), note);
    } catch (const issue_refused& e) {
        switch (e.reason) {
        case issue_refusal::unknown_unit:
            return api_error(404, "unknown_unit", e.message);
        case issue_refusal::unit_locked:
            return api_error(409, "unit_locked", e.message);
        case issue_refusal::unit_retired:
            return api_error(409, "unit_retired", e.message);
        case issue_refusal::records_used_up:
            return api_error(409, "records_used_up", e.message);
        case issue_refusal::rate_limited: {
            api_response out = api_error(429, "rate_limited", e.message);
            if (e.retry_after_s > 0) {
                out.headers.emplace_back("Retry-After", std::to_string(e.retry_after_s));
            }
            return out;
        }
        case issue_refusal::unknown_caller:
            return unauthorized("the token is not valid");
        case issue_refusal::key_other_body:
            return *key_refusal(key_state::other_body);
        case issue_refusal::key_in_flight:
            return *key_refusal(key_state::in_flight);
        }
        throw;
    }
}

api_response api::check_answer(call& c)
{
    const string_fields body = parse_string_fields(c.request.body, {"challenge_id", "answer"});
    if (body.refusal) {
        return refused(*body.refusal);
    }
    if (!body.has("challenge_id") || !body.has("answer")) {
        return api_error(400, "missing_field", "a check needs challenge_id and answer");
    }
    const std::string& id = body.at("challenge_id");
    const auto id_bytes = from_hex(id);
    if (!id_bytes || id_bytes->size() != 16) {
        return api_error(400, "bad_challenge_id", "a challenge id is 32 hexadecimal digits");
    }
    const auto answer = parse_f1_answer(body.at("answer"));
    if (!answer) {
        return api_error(400, "bad_answer", "the answer is not the base64 of a 22-byte f1 answer");
    }
    // A token kept to some units answers only their challenges: another
    // unit's (another token's challenge), an anonymous one or one the
    // store does not know would let it spend records and lock units out of
    // its scope. Refused before anything is read for the check or written.
    if (!c.caller->serials.empty()) {
        const auto serial = c.s->st->challenge_serial(id);
        if (!serial || !*serial || !in_scope(c.caller->serials, **serial)) {
            return api_error(403, "out_of_scope",
                             "this token is kept to some units: it answers only challenges issued for them");
        }
    }
    check_item item{id, *answer, c.caller->id, who(c)};
    if (auto bad = request_key_of(c, item.key)) {
        return *bad;
    }
    const auto render = [](const check_outcome& outcome) {
        json out{{"verdict", verdict_name(outcome.result)}, {"unit", nullptr}, {"index", nullptr}};
        if (outcome.unit) {
            out["unit"] = *outcome.unit;
        }
        if (outcome.index) {
            out["index"] = *outcome.index;
        }
        const api_response r = ok(200, out);
        return kept_response{r.status, r.body};
    };
    if (item.key) {
        item.render = render;
    }
    uint8_t record_id[8];
    store64_be(record_id, answer->record_id);
    const std::string named = " record_id " + to_hex(record_id, 8);
    session& s = *c.s;
    const check_outcome outcome = check_together(s, item, c.request.deadline);
    if (auto bad = key_refusal(outcome.key)) {
        return *bad;
    }
    if (outcome.key == key_state::replayed) {
        return of_kept(outcome.kept, "the response kept for its key," + named);
    }
    metrics_.count_verdict(outcome.result);
    std::string note = std::string(verdict_name(outcome.result)) + named;
    if (outcome.uncounted) {
        note += " (not counted against the unit: the token's wrong answers are spent)";
    }
    return of_kept(item.key ? outcome.kept : render(outcome), note);
}

api_response api::show_unit(call& c)
{
    // A unit that is not there is refused without an audit line: a refused
    // request writes nothing.
    const auto u = c.s->st->unit(c.serial);
    if (!u) {
        return api_error(404, "unknown_unit", "unit " + c.serial + " is not in the store");
    }
    c.s->st->record_audit({clock_ms(), who(c), "show", c.serial});
    return ok(200, unit_json(*u), "show " + c.serial);
}

api_response api::unlock_unit(call& c)
{
    if (!c.s->st->unlock(c.serial, audit_entry{clock_ms(), who(c), "unlock", c.serial})) {
        return api_error(404, "unknown_unit", "unit " + c.serial + " is not in the store");
    }
    const auto u = c.s->st->unit(c.serial);
    if (!u) {
        return api_error(404, "unknown_unit", "unit " + c.serial + " is not in the store");
    }
    return ok(200, unit_json(*u), "unlock " + c.serial);
}
