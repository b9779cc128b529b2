// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/checks.h"

#include <map>

#include "codec/formats.h"
#include "store/limits.h"
#include "store/units.h"

namespace {

// In one order, so that two checks never wait for each other.
const per_engine LOCK_UNITS{
    "SELECT serial, unit_number, records, next_index, failures, locked, imported"
    " FROM units WHERE unit_number IN ($1, $2) ORDER BY unit_number",
    "SELECT serial, unit_number, records, next_index, failures, locked, imported"
    " FROM units WHERE unit_number IN ($1, $2) ORDER BY unit_number FOR UPDATE",
};

[[noreturn]] void refuse(issue_refusal reason, const std::string& message)
{
    issue_refused refused;
    refused.reason = reason;
    refused.message = message;
    throw refused;
}

// Why a unit is not issued a challenge: it is not there, it is locked,
// its records are used up, or else its allowance is spent.
[[noreturn]] void refuse_unit(sql_connection& db, const std::string& serial, unsigned per_minute)
{
    const sql_result u = db.exec(
        "SELECT locked, CASE WHEN next_index < records THEN 1 ELSE 0 END FROM units WHERE serial = $1", {serial});
    if (u.rows.empty()) {
        refuse(issue_refusal::unknown_unit, "unit " + serial + " is not in the store");
    }
    if (as_int(u.rows[0].at(0)) != 0) {
        refuse(issue_refusal::unit_locked,
               "unit " + serial + " is locked after too many wrong answers (an operator unlocks it)");
    }
    if (as_int(u.rows[0].at(1)) == 0) {
        refuse(issue_refusal::records_used_up, "unit " + serial + " has used up its records (provision it anew)");
    }
    refuse(issue_refusal::rate_limited, "unit " + serial + " was issued " + std::to_string(per_minute) +
                                            " challenges within the last minute");
}

// The unit's next record: the counter moves past every record it hands
// out, answered or not, and skips those that answered in the anonymous
// flow.
record_place hand_out_record(sql_connection& db, const std::string& serial, unsigned per_minute)
{
    for (;;) {
        const sql_result r = db.exec(
            "UPDATE units SET next_index = next_index + 1"
            " WHERE serial = $1 AND locked = 0 AND next_index < records"
            " RETURNING unit_number, next_index - 1",
            {serial});
        if (r.rows.empty()) {
            refuse_unit(db, serial, per_minute);
        }
        const record_place place{static_cast<uint64_t>(as_int(r.rows[0].at(0))),
                                 static_cast<uint32_t>(as_int(r.rows[0].at(1)))};
        if (db.exec("SELECT 1 FROM spent_records WHERE unit_number = $1 AND record_index = $2",
                    {as_param(place.unit), int64_t{place.index}})
                .rows.empty()) {
            return place;
        }
    }
}

// The challenge as the answer finds it, marked used by this answer if it
// was not. The conditional update is what lets one answer through when
// two processes race: the second finds the challenge used.
struct claimed_challenge {
    std::optional<std::string> challenge;  // the base64 word; nullopt: no such challenge
    bool used_before = false;
    bool expired = false;
    std::optional<record_place> expected;  // identified: the record handed out with it
};

claimed_challenge claim_challenge(sql_connection& db, const std::string& id, int64_t now_ms)
{
    claimed_challenge out;
    sql_result c = db.exec(
        "UPDATE challenges SET used = 1 WHERE id = $1 AND used = 0"
        " RETURNING challenge, unit_number, record_index, expires_at",
        {id});
    if (c.rows.empty()) {
        c = db.exec("SELECT challenge, unit_number, record_index, expires_at FROM challenges WHERE id = $1", {id});
        out.used_before = !c.rows.empty();
    }
    if (c.rows.empty()) {
        return out;
    }
    const sql_row& r = c.rows[0];
    out.challenge = r.at(0).value_or("");
    out.expired = now_ms > as_int(r.at(3));
    if (r.at(1)) {
        out.expected = record_place{static_cast<uint64_t>(as_int(r.at(1))), static_cast<uint32_t>(as_int(r.at(2)))};
    }
    return out;
}

// Where a record_id may lead: an imported record, whose seed the store
// holds sealed, or else the place it decrypts to, which is the fleet's only
// if a derived unit there has that many records (the unit's row, locked
// with the others, tells).
struct record_lead {
    record_place place;
    std::optional<uint16_t> imported_seed;
};

record_lead follow(sql_connection& db, const fleet& f, uint64_t record_id)
{
    const sql_result imported = db.exec(
        "SELECT unit_number, record_index, sealed_seed FROM imported_records WHERE record_id = $1", {stored_id(record_id)});
    if (imported.rows.empty()) {
        return {f.locate(record_id), std::nullopt};
    }
    const sql_row& r = imported.rows[0];
    const record_place place{static_cast<uint64_t>(as_int(r.at(0))), static_cast<uint32_t>(as_int(r.at(1)))};
    const auto sealed = from_hex(r.at(2).value_or(""));
    const auto seed = sealed ? f.open_seed(record_id, place, *sealed) : std::nullopt;
    if (!seed) {
        store_failure(store_fault::failed, "the sealed crc_seed of record_id " + id_text(record_id) +
                                               " does not open: the store was changed, or the key is not its own");
    }
    return {place, seed};
}

// The rows of the units concerned, locked: the challenge's, and the one
// the answer leads to.
class locked_units {
public:
    locked_units(sql_connection& db, uint64_t a, uint64_t b)
    {
        for (const sql_row& r : db.exec(for_engine(db, LOCK_UNITS), {as_param(a), as_param(b)}).rows) {
            const unit_status u = unit_of(r);
            units_.emplace(u.unit_number, u);
        }
    }
    const unit_status* at(uint64_t number) const
    {
        const auto it = units_.find(number);
        return it == units_.end() ? nullptr : &it->second;
    }

private:
    std::map<uint64_t, unit_status> units_;
};

// The record the answer names, if it is one of the fleet's, with its seed.
struct named_record {
    record_place place;
    uint16_t crc_seed = 0;
};

std::optional<named_record> name_record(const fleet& f, uint64_t record_id, const record_lead& lead,
                                        const locked_units& units)
{
    if (lead.imported_seed) {
        return named_record{lead.place, *lead.imported_seed};
    }
    const unit_status* u = units.at(lead.place.unit);
    if (u != nullptr && !u->imported && lead.place.index < u->records) {
        return named_record{lead.place, f.crc_seed(record_id)};
    }
    return std::nullopt;
}

bool spent_in_anonymous_flow(sql_connection& db, const record_place& place)
{
    return !db.exec("SELECT 1 FROM spent_records WHERE unit_number = $1 AND record_index = $2",
                    {as_param(place.unit), int64_t{place.index}})
                .rows.empty();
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

void count_failures(sql_connection& db, const unit_status& u, failure_count change, unsigned max_failures)
{
    const uint32_t failures = change == failure_count::reset ? 0 : u.failures + 1;
    db.exec("UPDATE units SET failures = $2, locked = $3 WHERE unit_number = $1",
            {as_param(u.unit_number), int64_t{failures}, int64_t{failures >= max_failures || u.locked ? 1 : 0}});
}

}  // namespace

namespace checks {

issued_challenge issue(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s,
                       const issue_limit& limit)
{
    issued_challenge c;
    c.id = to_hex(random_bytes(16));
    c.challenge = to_base64(random_bytes(CHALLENGE_BYTES));
    c.unit = serial;
    c.expires_at_ms = now_ms + ttl_s * 1000;
    sql_param unit_number = nullptr;
    sql_param index = nullptr;
    if (serial) {
        if (limit.per_minute != 0 && !limits::take_unit_challenge(db, *serial, now_ms, limit.per_minute)) {
            refuse_unit(db, *serial, limit.per_minute);
        }
        const record_place place = hand_out_record(db, *serial, limit.per_minute);
        unit_number = as_param(place.unit);
        index = int64_t{place.index};
        c.index = place.index;
    }
    db.exec("INSERT INTO challenges (id, challenge, unit_number, record_index, expires_at, used)"
            " VALUES ($1, $2, $3, $4, $5, 0)",
            {c.id, c.challenge, unit_number, index, c.expires_at_ms});
    // Last, so that the token's row, which all of its anonymous challenges
    // share, stays locked no longer than the commit.
    if (!serial && limit.per_minute != 0 &&
        !limits::take_anonymous_challenge(db, limit.caller, now_ms, limit.per_minute)) {
        if (db.exec("SELECT 1 FROM tokens WHERE id = $1", {limit.caller}).rows.empty()) {
            refuse(issue_refusal::unknown_caller, "the token is not in the store");
        }
        refuse(issue_refusal::rate_limited, "this token was issued " + std::to_string(limit.per_minute) +
                                                " anonymous challenges within the last minute");
    }
    return c;
}

check_outcome judge_answer(sql_connection& db, const fleet& f, const std::string& challenge_id,
                           const f1_answer_fields& answer, int64_t now_ms, unsigned max_failures)
{
    const claimed_challenge ch = claim_challenge(db, challenge_id, now_ms);
    const record_lead lead = follow(db, f, answer.record_id);
    const locked_units units(db, ch.expected ? ch.expected->unit : lead.place.unit, lead.place.unit);
    const std::optional<named_record> named = name_record(f, answer.record_id, lead, units);

    // Spent: handed out by the unit's counter, or answered before.
    const unit_status* owner = named ? units.at(named->place.unit) : nullptr;
    const bool below_counter = owner != nullptr && named->place.index < owner->next_index;
    // The unit judged: the challenge's, or in the anonymous flow the record's.
    const std::optional<uint64_t> judged_unit = ch.expected ? std::optional(ch.expected->unit)
                                                : named     ? std::optional(named->place.unit)
                                                            : std::nullopt;
    const unit_status* judged = judged_unit ? units.at(*judged_unit) : nullptr;

    check_facts facts;
    facts.challenge_found = ch.challenge.has_value();
    facts.challenge_used = ch.used_before;
    facts.challenge_expired = ch.expired;
    facts.identified = ch.expected.has_value();
    facts.record_known = named.has_value();
    facts.record_expected = named && ch.expected && named->place == *ch.expected;
    facts.record_spent_before = named && (below_counter || spent_in_anonymous_flow(db, named->place));
    if (named && ch.challenge) {
        const auto challenge_bytes = decode_as_keyresp(*ch.challenge);
        facts.crc_holds = challenge_bytes &&
                          f1_expected_crc(named->crc_seed, answer.nonce, *challenge_bytes) == answer.crc;
    }
    facts.unit_locked = judged != nullptr && judged->locked;

    judgement j = judge(facts);
    // The unique key has the last word on a record answering twice.
    if (j.spend_record && !below_counter && !spend(db, named->place) && j.result == verdict::valid &&
        !facts.identified) {
        j.result = verdict::record_spent;
        j.failures = failure_count::keep;
    }
    if (judged != nullptr && j.failures != failure_count::keep) {
        count_failures(db, *judged, j.failures, max_failures);
    }

    check_outcome out;
    out.result = j.result;
    if (!facts.challenge_found) {
        return out;  // which unit or record it was is not told for an id never issued
    }
    if (judged != nullptr) {
        out.unit = judged->serial;
    }
    if (ch.expected) {
        out.index = ch.expected->index;
    } else if (named) {
        out.index = named->place.index;
    }
    return out;
}

int64_t prune(sql_connection& db, int64_t before_ms, int64_t limit)
{
    if (limit <= 0) {
        return db.exec("DELETE FROM challenges WHERE expires_at < $1", {before_ms}).affected;
    }
    return db
        .exec("DELETE FROM challenges WHERE id IN"
              " (SELECT id FROM challenges WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)",
              {before_ms, limit})
        .affected;
}

}  // namespace checks
