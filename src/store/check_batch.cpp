// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/check_batch.h"

#include <map>
#include <set>
#include <utility>

#include "store/answers.h"
#include "store/checks.h"
#include "store/units.h"

namespace {

// Arrays go to the server as one bound parameter each, in PostgreSQL's
// array text: elements quoted, so that no value is read as anything but
// one element.
std::string array_text(const std::vector<int64_t>& values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(values[i]);
    }
    return out + "}";
}

std::string array_text(const std::vector<std::string>& values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        out += i == 0 ? "\"" : ",\"";
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// The reads, in this order within one transaction: the claim first, then
// the units locked in one order (as a check alone takes them), then what
// was spent, read after the locks so that no spend of these units can
// commit unseen in between.
// Challenges are claimed in the order of their ids, so that two waves
// racing the same answers never wait for each other in a circle.
const char* const CLAIM =
    "UPDATE challenges SET used = 1 WHERE id IN"
    " (SELECT id FROM challenges WHERE id = ANY($1::text[]) AND used = 0 ORDER BY id FOR UPDATE)"
    " RETURNING id";
const char* const CHALLENGES =
    "SELECT id, challenge, unit_number, record_index, expires_at FROM challenges WHERE id = ANY($1::text[])";
const char* const IMPORTED =
    "SELECT record_id, unit_number, record_index, sealed_seed FROM imported_records"
    " WHERE record_id = ANY($1::bigint[])";
// Each written so that the server plans an index lookup a value whatever
// the tables' sizes: arrays compared with = ANY, and a lateral LIMIT for
// pairs. (A join would be planned once for a prepared statement, and a
// hash join over a whole table is what a generic plan tends to choose.)
const char* const LOCK_UNITS =
    "SELECT serial, unit_number, records, next_index, failures, locked, imported FROM units"
    " WHERE unit_number = ANY (ARRAY(SELECT unit_number FROM challenges WHERE id = ANY($1::text[])"
    " UNION SELECT unit_number FROM imported_records WHERE record_id = ANY($2::bigint[])"
    " UNION SELECT unnest($3::bigint[])))"
    " ORDER BY unit_number FOR UPDATE";
const char* const SPENT =
    "SELECT p.unit_number, p.record_index FROM"
    " (SELECT * FROM unnest($1::bigint[], $2::int[]) AS l(unit_number, record_index)"
    " UNION SELECT unit_number, record_index FROM imported_records WHERE record_id = ANY($3::bigint[])) AS p"
    " CROSS JOIN LATERAL (SELECT 1 FROM spent_records s"
    " WHERE s.unit_number = p.unit_number AND s.record_index = p.record_index LIMIT 1) AS found";

// The writes, sent with the COMMIT. A record found unspent under its
// unit's lock cannot be spent by anyone else before the commit: a
// conflict here fails the wave, which is then judged one answer at a time.
const char* const SPEND =
    "INSERT INTO spent_records (unit_number, record_index) SELECT * FROM unnest($1::bigint[], $2::int[])";
const char* const COUNT_FAILURES =
    "UPDATE units SET failures = w.failures, locked = w.locked"
    " FROM unnest($1::bigint[], $2::int[], $3::int[]) AS w(unit_number, failures, locked)"
    " WHERE units.unit_number = w.unit_number AND units.unit_number = ANY($1::bigint[])";
// An answer that could not be judged leaves its challenge as it found it.
const char* const UNCLAIM = "UPDATE challenges SET used = 0 WHERE id = ANY($1::text[])";

// Two answers of a wave turned out to touch one unit: only their rows,
// just read, could tell.
struct tangled {};

struct wave_item {
    size_t at = 0;  // in the batch
    record_place located;
};

using place_key = std::pair<uint64_t, uint32_t>;

std::vector<batch_outcome> one_wave(sql_connection& db, const fleet& f, const std::vector<check_item>& items,
                                    const std::vector<wave_item>& wave, int64_t now_ms, unsigned max_failures)
{
    std::vector<std::string> ids;
    std::vector<int64_t> record_ids;
    std::vector<int64_t> located_units;
    std::vector<int64_t> located_indexes;
    for (const wave_item& w : wave) {
        ids.push_back(items[w.at].challenge_id);
        record_ids.push_back(stored_id(items[w.at].answer.record_id));
        located_units.push_back(as_param(w.located.unit));
        located_indexes.push_back(int64_t{w.located.index});
    }
    const std::string id_array = array_text(ids);
    const std::string record_array = array_text(record_ids);
    const std::vector<sql_result> read = db.exec_all({
        {CLAIM, {id_array}},
        {CHALLENGES, {id_array}},
        {IMPORTED, {record_array}},
        {LOCK_UNITS, {id_array, record_array, array_text(located_units)}},
        {SPENT, {array_text(located_units), array_text(located_indexes), record_array}},
    });
    std::set<std::string> claimed;
    for (const sql_row& r : read.at(0).rows) {
        claimed.insert(r.at(0).value_or(""));
    }
    std::map<std::string, sql_row> challenges;
    for (const sql_row& r : read.at(1).rows) {
        challenges.emplace(r.at(0).value_or(""), sql_row(r.begin() + 1, r.end()));
    }
    std::map<int64_t, sql_row> imported;
    for (const sql_row& r : read.at(2).rows) {
        imported.emplace(as_int(r.at(0)), sql_row(r.begin() + 1, r.end()));
    }
    unit_rows units;
    for (const sql_row& r : read.at(3).rows) {
        const unit_status u = unit_of(r);
        units.emplace(u.unit_number, u);
    }
    std::set<place_key> spent;
    for (const sql_row& r : read.at(4).rows) {
        spent.emplace(static_cast<uint64_t>(as_int(r.at(0))), static_cast<uint32_t>(as_int(r.at(1))));
    }

    std::vector<batch_outcome> out;
    std::set<uint64_t> touched;
    std::vector<int64_t> spend_units, spend_indexes, failure_units, failures, locks;
    std::vector<std::string> unclaimed;
    for (size_t i = 0; i < wave.size(); i++) {
        const check_item& item = items[wave[i].at];
        const bool mine = claimed.contains(item.challenge_id);
        const auto c = challenges.find(item.challenge_id);
        const claimed_challenge ch = c == challenges.end() ? claimed_challenge{} : challenge_of(c->second, mine, now_ms);
        const auto imp = imported.find(stored_id(item.answer.record_id));
        record_lead lead;
        try {
            lead = lead_of(f, item.answer.record_id, imp == imported.end() ? nullptr : &imp->second, wave[i].located);
        } catch (const store_error& e) {
            if (e.fault != store_fault::failed) {
                throw;
            }
            out.emplace_back(e);
            if (mine) {
                unclaimed.push_back(item.challenge_id);
            }
            continue;
        }
        // Answers of one wave must not meet: the waves were made from what
        // the answers say, and a challenge's unit or an imported record's
        // is only known now.
        std::set<uint64_t> mine_units{lead.place.unit};
        if (ch.expected) {
            mine_units.insert(ch.expected->unit);
        }
        for (const uint64_t u : mine_units) {
            if (!touched.insert(u).second) {
                throw tangled{};
            }
        }
        const judged_answer a = judge_rows(f, item.answer, ch, lead, units, [&](const record_place& p) {
            return spent.contains({p.unit, p.index});
        });
        // A record that answered before stays spent: only a first answer
        // writes its row.
        if (a.to_spend && !spent.contains({a.to_spend->unit, a.to_spend->index})) {
            spend_units.push_back(as_param(a.to_spend->unit));
            spend_indexes.push_back(int64_t{a.to_spend->index});
        }
        check_outcome o = outcome_of(a);
        if (const auto w = failures_after(a, max_failures)) {
            failure_units.push_back(as_param(w->unit_number));
            failures.push_back(int64_t{w->failures});
            locks.push_back(w->locked ? 1 : 0);
            if (w->newly_locked) {
                o.locked_unit = w->unit_number;
            }
        }
        out.emplace_back(std::move(o));
    }
    if (!spend_units.empty()) {
        db.exec_at_commit({SPEND, {array_text(spend_units), array_text(spend_indexes)}});
    }
    if (!failure_units.empty()) {
        db.exec_at_commit({COUNT_FAILURES, {array_text(failure_units), array_text(failures), array_text(locks)}});
    }
    if (!unclaimed.empty()) {
        db.exec_at_commit({UNCLAIM, {array_text(unclaimed)}});
    }
    return out;
}

// Each answer in a transaction of its own: what a wave falls back to.
batch_outcome alone(sql_connection& db, const fleet& f, const check_item& item, int64_t now_ms,
                    unsigned max_failures, const check_batch::before_commit& hook)
{
    try {
        return in_transaction(db, [&] {
            check_outcome o = checks::judge_answer(db, f, item.challenge_id, item.answer, now_ms, max_failures);
            if (hook) {
                hook({o});
            }
            return o;
        });
    } catch (const store_error& e) {
        if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
            throw;
        }
        return e;
    }
}

// Waves are runs of consecutive answers, so that a wave never overtakes
// an answer given before one of its own: a run ends before an answer that
// shares its challenge, or the unit its record_id decrypts to, with one
// in the run. (A challenge's unit is only known once read: one_wave
// finds those meetings.)
std::vector<std::vector<wave_item>> waves_of(const fleet& f, const std::vector<check_item>& items)
{
    std::vector<std::vector<wave_item>> waves;
    std::set<std::string> challenges;
    std::set<uint64_t> units;
    for (size_t i = 0; i < items.size(); i++) {
        const record_place located = f.locate(items[i].answer.record_id);
        if (waves.empty() || challenges.contains(items[i].challenge_id) || units.contains(located.unit)) {
            waves.emplace_back();
            challenges.clear();
            units.clear();
        }
        challenges.insert(items[i].challenge_id);
        units.insert(located.unit);
        waves.back().push_back({i, located});
    }
    return waves;
}

}  // namespace

namespace check_batch {

std::vector<batch_outcome> judge_together(sql_connection& db, const fleet& f, const std::vector<check_item>& items,
                                          int64_t now_ms, unsigned max_failures, const before_commit& hook)
{
    std::vector<std::optional<batch_outcome>> out(items.size());
    for (const std::vector<wave_item>& wave : waves_of(f, items)) {
        std::vector<batch_outcome> judged;
        try {
            judged = in_transaction(db, [&] {
                std::vector<batch_outcome> j = one_wave(db, f, items, wave, now_ms, max_failures);
                if (hook) {
                    hook(j);
                }
                return j;
            });
        } catch (const tangled&) {
            judged.clear();
        } catch (const store_error& e) {
            if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
                throw;
            }
            judged.clear();
        }
        for (size_t i = 0; i < wave.size(); i++) {
            out[wave[i].at] = judged.empty() ? alone(db, f, items[wave[i].at], now_ms, max_failures, hook)
                                             : std::move(judged[i]);
        }
    }
    std::vector<batch_outcome> done;
    done.reserve(out.size());
    for (auto& o : out) {
        done.push_back(std::move(*o));
    }
    return done;
}

}  // namespace check_batch
