// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/checks.h"

#include <algorithm>
#include <map>

#include "codec/formats.h"
#include "store/answers.h"
#include "store/limits.h"
#include "store/renewals.h"
#include "store/responses.h"
#include "store/units.h"

namespace {

// In one order, so that two checks never wait for each other. A unit is
// found by its number or by its pending renewal's ($1: a list of numbers,
// one for each generation's reading of the record_id and the challenge's).
const per_engine LOCK_UNITS{
    "SELECT " UNIT_COLUMNS " FROM units WHERE unit_number IN (SELECT value FROM json_each($1))"
    " OR pending_number IN (SELECT value FROM json_each($1)) ORDER BY unit_number",
    "SELECT " UNIT_COLUMNS " FROM units WHERE unit_number = ANY(ARRAY(SELECT json_array_elements_text($1::json)::bigint))"
    " OR pending_number = ANY(ARRAY(SELECT json_array_elements_text($1::json)::bigint)) ORDER BY unit_number FOR UPDATE",
};

[[noreturn]] void refuse(issue_refusal reason, const std::string& message)
{
    issue_refused refused;
    refused.reason = reason;
    refused.message = message;
    throw refused;
}

// Past an allowance of `per_minute` a minute: room for one more comes back
// within a minute's share of one, rounded up to the second.
[[noreturn]] void refuse_past(unsigned per_minute, const std::string& message)
{
    issue_refused refused;
    refused.reason = issue_refusal::rate_limited;
    refused.message = message;
    refused.retry_after_s = static_cast<int>((60 + per_minute - 1) / std::max(per_minute, 1u));
    throw refused;
}

// Why a unit is not issued a challenge: it is not there, it is retired,
// it is locked, its records are used up, or else its allowance is spent.
[[noreturn]] void refuse_unit(sql_connection& db, const std::string& serial, unsigned per_minute)
{
    const sql_result u = db.exec(
        "SELECT locked, CASE WHEN next_index < records OR pending_next < pending_records THEN 1 ELSE 0 END, retired_at"
        " FROM units WHERE serial = $1",
        {serial});
    if (u.rows.empty()) {
        refuse(issue_refusal::unknown_unit, "unit " + serial + " is not in the store");
    }
    if (u.rows[0].at(2)) {
        refuse(issue_refusal::unit_retired, "unit " + serial + " is retired (an operator returns it to service)");
    }
    if (as_int(u.rows[0].at(0)) != 0) {
        refuse(issue_refusal::unit_locked,
               "unit " + serial + " is locked after too many wrong answers (an operator unlocks it)");
    }
    if (as_int(u.rows[0].at(1)) == 0) {
        refuse(issue_refusal::records_used_up, "unit " + serial + " has used up its records (renew it: keyresp-admin renew)");
    }
    refuse_past(per_minute, "unit " + serial + " was issued " + std::to_string(per_minute) +
                                " challenges within the last minute");
}

// The index a unit is asked to answer from, and the record it names in
// each of its files: the current one (unit_number), and a renewal's while
// one is pending. Both counters move on together, each while its file has
// records left, so that index_base + next_index and pending_base +
// pending_next stay one index: the next (store/renewals.h). A counter
// moves past every record it hands out, answered or not, and one that
// answered in the anonymous flow is skipped.
struct handed_out {
    uint64_t unit = 0;
    int64_t index = 0;
    std::optional<uint64_t> renewal;
};

bool spent_in_anonymous_flow(sql_connection& db, const record_place& place)
{
    return !db.exec("SELECT 1 FROM spent_records WHERE unit_number = $1 AND record_index = $2",
                    {as_param(place.unit), int64_t{place.index}})
                .rows.empty();
}

handed_out hand_out_record(sql_connection& db, const std::string& serial, unsigned per_minute)
{
    for (;;) {
        const sql_result r = db.exec(
            "UPDATE units SET next_index = next_index + CASE WHEN next_index < records THEN 1 ELSE 0 END,"
            " pending_next = pending_next + CASE WHEN pending_next < pending_records THEN 1 ELSE 0 END"
            " WHERE serial = $1 AND locked = 0 AND retired_at IS NULL"
            " AND (next_index < records OR pending_next < pending_records)"
            " RETURNING unit_number, index_base, next_index, pending_number, pending_base, pending_next",
            {serial});
        if (r.rows.empty()) {
            refuse_unit(db, serial, per_minute);
        }
        const sql_row& row = r.rows[0];
        handed_out h;
        h.unit = static_cast<uint64_t>(as_int(row.at(0)));
        // The counters as they are now, past what was handed out: the
        // further one moved (both, while both files have records left).
        const int64_t current_base = as_int(row.at(1));
        const int64_t current_next = current_base + as_int(row.at(2));
        int64_t pending_base = 0;
        int64_t pending_next = 0;
        if (row.at(3)) {
            h.renewal = static_cast<uint64_t>(as_int(row.at(3)));
            pending_base = as_int(row.at(4));
            pending_next = pending_base + as_int(row.at(5));
        }
        h.index = std::max(current_next, pending_next) - 1;
        bool spent = current_next - 1 == h.index &&
                     spent_in_anonymous_flow(db, {h.unit, static_cast<uint32_t>(h.index - current_base)});
        if (h.renewal && pending_next - 1 == h.index) {
            spent = spent || spent_in_anonymous_flow(db, {*h.renewal, static_cast<uint32_t>(h.index - pending_base)});
        }
        if (!spent) {
            return h;
        }
    }
}

// The challenge as the answer finds it, marked used by this answer if it
// was not. The conditional update is what lets one answer through when
// two processes race: the second finds the challenge used.
// With `key`, the row is only read, and held (the write lock on SQLite,
// the row's lock on PostgreSQL): the check marks it used when it keeps its
// response, in one write of the row (responses::keep_checked). If the row
// keeps a response, it is `kept` when it is this key's.
const per_engine READ_HELD{
    "SELECT challenge, unit_number, record_index, expires_at, renewal_number, used, check_key, check_hash, check_body"
    " FROM challenges WHERE id = $1",
    "SELECT challenge, unit_number, record_index, expires_at, renewal_number, used, check_key, check_hash, check_body"
    " FROM challenges WHERE id = $1 FOR UPDATE",
};

claimed_challenge claim_challenge(sql_connection& db, const std::string& id, int64_t now_ms,
                                  const std::optional<request_key>& key, std::optional<responses::found>& kept)
{
    if (key) {
        const sql_result c = db.exec(for_engine(db, READ_HELD), {id});
        if (c.rows.empty()) {
            return {};
        }
        kept = responses::found_of(c.rows[0], CHALLENGE_COLUMN_COUNT + 1, *key, responses::CHECKED);
        return challenge_of(c.rows[0], as_int(c.rows[0].at(CHALLENGE_COLUMN_COUNT)) == 0, now_ms);
    }
    sql_result c = db.exec(
        "UPDATE challenges SET used = 1 WHERE id = $1 AND used = 0"
        " RETURNING challenge, unit_number, record_index, expires_at, renewal_number",
        {id});
    const bool claimed = !c.rows.empty();
    if (!claimed) {
        c = db.exec("SELECT challenge, unit_number, record_index, expires_at, renewal_number FROM challenges"
                    " WHERE id = $1",
                    {id});
    }
    return c.rows.empty() ? claimed_challenge{} : challenge_of(c.rows[0], claimed, now_ms);
}

record_lead follow(sql_connection& db, const key_generations& keys, uint64_t record_id)
{
    const sql_result imported = db.exec(
        "SELECT unit_number, record_index, sealed_seed FROM imported_records WHERE record_id = $1", {stored_id(record_id)});
    if (imported.rows.empty()) {
        return lead_of(nullptr, locate_all(keys, record_id));
    }
    return lead_of(&imported.rows[0], {});
}

// The rows of the units concerned, locked: the challenge's (by its
// number then, or its renewal's), and those the answer may lead to.
unit_rows locked_units(sql_connection& db, const claimed_challenge& ch, const record_lead& lead)
{
    std::vector<sql_param> numbers;
    for (const uint64_t n : lead.units()) {
        numbers.emplace_back(as_param(n));
    }
    if (ch.asked) {
        numbers.emplace_back(as_param(ch.asked->unit));
        if (ch.asked->renewal) {
            numbers.emplace_back(as_param(*ch.asked->renewal));
        }
    }
    unit_rows units;
    for (const sql_row& r : db.exec(for_engine(db, LOCK_UNITS), {json_list(numbers)}).rows) {
        add_unit_row(units, unit_of(r));
    }
    return units;
}

// Writes that the record answered; false when another answer wrote it
// first.
bool spend(sql_connection& db, const record_place& place)
{
    return db
               .exec("INSERT INTO spent_records (unit_number, record_index) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                     {as_param(place.unit), int64_t{place.index}})
               .affected != 0;
}

void count_failures(sql_connection& db, const failure_write& w)
{
    db.exec("UPDATE units SET failures = $2, locked = $3 WHERE unit_number = $1",
            {as_param(w.unit_number), int64_t{w.failures}, int64_t{w.locked ? 1 : 0}});
}

}  // namespace

namespace checks {

namespace {

// A challenge, and with `keyed` the response kept on its row.
issued_challenge issue_kept(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms,
                            int64_t ttl_s, const issue_limit& limit, const keyed_issue* keyed)
{
    issued_challenge c;
    c.id = to_hex(random_bytes(16));
    c.challenge = to_base64(random_bytes(CHALLENGE_BYTES));
    c.unit = serial;
    c.expires_at_ms = now_ms + ttl_s * 1000;
    sql_param unit_number = nullptr;
    sql_param index = nullptr;
    sql_param renewal = nullptr;
    if (serial) {
        if (limit.per_minute != 0 && !limits::take_unit_challenge(db, *serial, now_ms, limit.per_minute)) {
            refuse_unit(db, *serial, limit.per_minute);
        }
        const handed_out place = hand_out_record(db, *serial, limit.per_minute);
        // The caller's share of the unit, so that one token that asks as
        // fast as the unit allows leaves room for the others.
        if (limit.token_unit_per_minute != 0 &&
            !limits::take_token_unit_challenge(db, limit.caller, place.unit, now_ms, limit.token_unit_per_minute)) {
            refuse_past(limit.token_unit_per_minute, "this token was issued " + std::to_string(limit.token_unit_per_minute) +
                                                    " challenges for unit " + *serial + " within the last minute");
        }
        unit_number = as_param(place.unit);
        index = place.index;
        if (place.renewal) {
            renewal = as_param(*place.renewal);
        }
        c.index = static_cast<uint32_t>(place.index);
    }
    std::vector<sql_param> kept{nullptr, nullptr, nullptr};
    if (keyed != nullptr) {
        c.kept = keyed->render(c);
        kept = responses::issued_columns(*keyed->key, c.kept.body);
    }
    db.exec("INSERT INTO challenges (id, challenge, unit_number, record_index, renewal_number, expires_at, used,"
            " issue_key, issue_hash, issue_body) VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $8, $9)",
            {c.id, c.challenge, unit_number, index, renewal, c.expires_at_ms, kept[0], kept[1], kept[2]});
    // Last, so that the token's row, which all of its challenges share,
    // stays locked no longer than the commit.
    if (serial && limit.token_per_minute != 0 &&
        !limits::take_token_challenge(db, limit.caller, now_ms, limit.token_per_minute)) {
        refuse_past(limit.token_per_minute, "this token was issued " + std::to_string(limit.token_per_minute) +
                                                " challenges for units within the last minute");
    }
    if (!serial && limit.per_minute != 0 &&
        !limits::take_anonymous_challenge(db, limit.caller, now_ms, limit.per_minute)) {
        if (db.exec("SELECT 1 FROM tokens WHERE id = $1", {limit.caller}).rows.empty()) {
            refuse(issue_refusal::unknown_caller, "the token is not in the store");
        }
        refuse_past(limit.per_minute, "this token was issued " + std::to_string(limit.per_minute) +
                                                " anonymous challenges within the last minute");
    }
    return c;
}

}  // namespace

issued_challenge issue(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s,
                       const issue_limit& limit)
{
    return issue_kept(db, serial, now_ms, ttl_s, limit, nullptr);
}

issued_challenge issue_once(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms,
                            int64_t ttl_s, const issue_limit& limit, const keyed_issue& keyed)
{
    if (!keyed.key) {
        return issue(db, serial, now_ms, ttl_s, limit);
    }
    if (!responses::hold(db, *keyed.key)) {
        refuse(issue_refusal::key_in_flight, "a request with this Idempotency-Key is still being answered");
    }
    if (const auto found = responses::find_issued(db, *keyed.key)) {
        if (found->state == key_state::other_body) {
            refuse(issue_refusal::key_other_body, "this Idempotency-Key came with another request body");
        }
        issued_challenge replayed;
        replayed.key = key_state::replayed;
        replayed.kept = found->response;
        return replayed;
    }
    return issue_kept(db, serial, now_ms, ttl_s, limit, &keyed);
}

check_outcome answer_once(sql_connection& db, const key_generations& keys, const check_item& item, int64_t now_ms,
                          const failure_rules& rules)
{
    // A check holds no key of its own: the challenge's row is held
    // instead, so that a check of it running elsewhere waits for this one
    // to commit and finds the response it kept.
    std::optional<responses::found> kept;
    const claimed_challenge ch = claim_challenge(db, item.challenge_id, now_ms, item.key, kept);
    if (kept) {
        // Answered before with this key: nothing more is read or written.
        check_outcome out;
        out.key = kept->state;
        out.kept = kept->response;
        return out;
    }
    const record_lead lead = follow(db, keys, item.answer.record_id);
    const unit_rows units = locked_units(db, ch, lead);
    judged_answer a = judge_rows(keys, item.answer, ch, lead, units,
                                 [&](const record_place& place) { return spent_in_anonymous_flow(db, place); });
    // The unique key has the last word on a record answering twice.
    if (a.to_spend && !spend(db, *a.to_spend)) {
        spent_meanwhile(a);
    }
    check_outcome out = outcome_of(a);
    if (const auto w = failures_after(a, rules.max_failures)) {
        if (adds_failure(a) && !item.caller.empty() &&
            !limits::take_wrong_answer(db, item.caller, w->unit_number, now_ms, rules.token_unit_per_hour,
                                       rules.token_per_hour)) {
            out.uncounted = true;
        } else {
            count_failures(db, *w);
            if (w->newly_locked) {
                out.locked = check_outcome::lock{w->unit_number, a.judged->serial, item.who};
            }
        }
    }
    if (a.renews) {
        out.renewed = renewals::make_current(db, *a.judged, item.who);
    }
    if (item.key) {
        out.kept = item.render(out);
        if (out.result != verdict::challenge_unknown) {
            responses::keep_checked(db, item.challenge_id, *item.key, out.kept.body);
        }
    }
    return out;
}

int64_t prune(sql_connection& db, int64_t before_ms, int64_t limit)
{
    // The responses kept for their keys go with them; the allowances that
    // no longer hold anything back go too.
    limits::forget(db, before_ms, limit);
    if (limit <= 0) {
        return db.exec("DELETE FROM challenges WHERE expires_at < $1", {before_ms}).affected;
    }
    return db
        .exec("DELETE FROM challenges WHERE id IN"
              " (SELECT id FROM challenges WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)",
              {before_ms, limit})
        .affected;
}

void close(sql_connection& db, const std::string& challenge_id)
{
    db.exec("UPDATE challenges SET used = 1 WHERE id = $1 AND used = 0", {challenge_id});
}

}  // namespace checks
