// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/check_batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "store/answers.h"
#include "store/checks.h"
#include "store/journal.h"
#include "store/limits.h"
#include "store/responses.h"
#include "store/units.h"

namespace {

// The reads, in this order within one transaction: the claim first, then
// the units locked in one order (as a check alone takes them), then what
// was spent, read after the locks so that no spend of these units can
// commit unseen in between.
// Challenges are held in the order of their ids, so that two waves
// racing the same answers never wait for each other in a circle, and
// those of checks without a key ($2) marked used. A keyed check's row is
// only held: it is marked used with the response kept, at commit, so
// that it is written once (responses::keep_checked_at_commit). The ids
// returned are the challenges unused until now.
const char* const CLAIM =
    "WITH held AS (SELECT id, used FROM challenges WHERE id = ANY($1::text[]) ORDER BY id FOR UPDATE),"
    " claimed AS (UPDATE challenges SET used = 1 WHERE id = ANY($2::text[])"
    " AND id IN (SELECT id FROM held WHERE used = 0) RETURNING id)"
    " SELECT id FROM claimed UNION ALL SELECT id FROM held WHERE used = 0 AND id <> ALL($2::text[])";
// With the response kept for a key, if any.
const char* const CHALLENGES =
    "SELECT id, challenge, unit_number, record_index, expires_at, renewal_number, check_key, check_hash, check_body"
    " FROM challenges WHERE id = ANY($1::text[])";
const char* const IMPORTED =
    "SELECT record_id, unit_number, record_index, sealed_seed FROM imported_records"
    " WHERE record_id = ANY($1::bigint[])";
// Each written so that the server plans an index lookup a value whatever
// the tables' sizes: arrays compared with = ANY, and a lateral LIMIT for
// pairs. (A join would be planned once for a prepared statement, and a
// hash join over a whole table is what a generic plan tends to choose.)
// The units of a wave: those its challenges were asked of (by the unit's
// number then, or a renewal's then pending), and those its record_ids
// lead to, a renewal's pending file's included.
#define WAVE_UNITS                                                                                                     \
    " WHERE unit_number = ANY (ARRAY(SELECT unnest(ARRAY[unit_number, renewal_number]) FROM challenges"               \
    " WHERE id = ANY($1::text[])"                                                                                      \
    " UNION SELECT unit_number FROM imported_records WHERE record_id = ANY($2::bigint[])"                              \
    " UNION SELECT unnest($3::bigint[])))"                                                                             \
    " OR pending_number = ANY (ARRAY(SELECT renewal_number FROM challenges WHERE id = ANY($1::text[])"                 \
    " UNION SELECT unnest($3::bigint[])))"
const char* const LOCK_UNITS = "SELECT " UNIT_COLUMNS " FROM units" WAVE_UNITS " ORDER BY unit_number FOR UPDATE";
// A token's allowances of wrong answers about the units of the wave (as
// LOCK_UNITS finds them, $1..$3) for the tokens $4.
const char* const TOKEN_UNITS =
    "SELECT token_id, unit_number, wrong_until FROM token_units WHERE token_id = ANY($4::text[]) AND unit_number ="
    " ANY (ARRAY(SELECT unit_number FROM units" WAVE_UNITS "))";
const char* const TOKENS = "SELECT id, wrong_until FROM tokens WHERE id = ANY($1::text[])";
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
// just read, could tell. Or an answer makes a renewal current, which
// the wave's writes do not do: the wave is then judged an answer at a
// time.
struct tangled {};

// A unit as the wave's rows know it: by its current number, whichever of
// its numbers `n` is.
uint64_t unit_behind(const unit_rows& units, uint64_t n)
{
    const auto it = units.find(n);
    return it == units.end() ? n : it->second.unit_number;
}

struct wave_item {
    size_t at = 0;  // in the batch
    std::vector<std::pair<uint32_t, record_place>> located;  // under each generation's key
};

using place_key = std::pair<uint64_t, uint32_t>;

// What a wave reads, in one round trip: the challenges it claims and
// their rows, the imported records its answers name, its units (locked
// for the wave), the records of those spent, and its callers' allowances.
struct wave_rows {
    std::set<std::string> claimed;
    std::map<std::string, sql_row> challenges;
    std::map<int64_t, sql_row> imported;
    unit_rows units;
    std::set<place_key> spent;
};

wave_rows read_wave(sql_connection& db, const std::vector<check_item>& items, const std::vector<wave_item>& wave,
                    const failure_rules& rules, limits::wrong_answers& wrong)
{
    std::vector<std::string> ids;
    std::vector<std::string> plain_ids;
    std::vector<int64_t> record_ids;
    std::vector<int64_t> located_units;
    std::vector<int64_t> located_indexes;
    std::set<std::string> callers;
    for (const wave_item& w : wave) {
        const check_item& item = items[w.at];
        ids.push_back(item.challenge_id);
        if (!item.key) {
            plain_ids.push_back(item.challenge_id);
        }
        record_ids.push_back(stored_id(item.answer.record_id));
        for (const auto& [generation, place] : w.located) {
            located_units.push_back(as_param(place.unit));
            located_indexes.push_back(int64_t{place.index});
        }
        if (!item.caller.empty()) {
            callers.insert(item.caller);
        }
    }
    const std::string id_array = array_text(ids);
    const std::string record_array = array_text(record_ids);
    const std::string unit_array = array_text(located_units);
    std::vector<sql_statement> reads;
    reads.push_back({CLAIM, {id_array, array_text(plain_ids)}});
    reads.push_back({CHALLENGES, {id_array}});
    reads.push_back({IMPORTED, {record_array}});
    reads.push_back({LOCK_UNITS, {id_array, record_array, unit_array}});
    reads.push_back({SPENT, {unit_array, array_text(located_indexes), record_array}});
    const bool allowances = !callers.empty() && (rules.token_unit_per_hour != 0 || rules.token_per_hour != 0);
    if (allowances) {
        const std::string caller_array = array_text(std::vector<std::string>(callers.begin(), callers.end()));
        reads.push_back({TOKEN_UNITS, {id_array, record_array, unit_array, caller_array}});
        reads.push_back({TOKENS, {caller_array}});
    }
    const std::vector<sql_result> all = db.exec_all(reads);
    const auto read = [&](size_t i) -> const sql_result& { return all.at(i); };
    if (allowances) {
        for (const sql_row& r : read(5).rows) {
            wrong.token_unit_row(r);
        }
        for (const sql_row& r : read(6).rows) {
            wrong.token_row(r);
        }
    }
    wave_rows rows;
    for (const sql_row& r : read(0).rows) {
        rows.claimed.insert(r.at(0).value_or(""));
    }
    for (const sql_row& r : read(1).rows) {
        rows.challenges.emplace(r.at(0).value_or(""), sql_row(r.begin() + 1, r.end()));
    }
    for (const sql_row& r : read(2).rows) {
        rows.imported.emplace(as_int(r.at(0)), sql_row(r.begin() + 1, r.end()));
    }
    for (const sql_row& r : read(3).rows) {
        add_unit_row(rows.units, unit_of(r));
    }
    for (const sql_row& r : read(4).rows) {
        rows.spent.emplace(static_cast<uint64_t>(as_int(r.at(0))), static_cast<uint32_t>(as_int(r.at(1))));
    }
    return rows;
}


// What a wave's answers change, sent with the commit: records spent,
// failure counts and locks, responses kept for keys, claims given back.
struct wave_writes {
    std::vector<int64_t> spend_units, spend_indexes, failure_units, failures, locks;
    std::vector<std::string> unclaimed;
    std::vector<responses::checked> to_keep;
};

void write_wave(sql_connection& db, const wave_writes& w, const limits::wrong_answers& wrong)
{
    wrong.write(db);
    responses::keep_checked_at_commit(db, w.to_keep);
    if (!w.spend_units.empty()) {
        db.exec_at_commit({SPEND, {array_text(w.spend_units), array_text(w.spend_indexes)}});
    }
    if (!w.failure_units.empty()) {
        db.exec_at_commit({COUNT_FAILURES, {array_text(w.failure_units), array_text(w.failures), array_text(w.locks)}});
    }
    if (!w.unclaimed.empty()) {
        db.exec_at_commit({UNCLAIM, {array_text(w.unclaimed)}});
    }
}

// A keyed answer whose key came before: its kept response, and nothing
// judged or written. (A check of the challenge still running elsewhere
// held its row, and CLAIM waited for it, so that its response is read
// here.) nullopt for a fresh key, or none.
std::optional<check_outcome> answered_before(const check_item& item,
                                             std::map<std::string, sql_row>::const_iterator c,
                                             std::map<std::string, sql_row>::const_iterator none)
{
    if (!item.key || c == none) {
        return std::nullopt;
    }
    check_outcome o;
    if (const auto found = responses::found_of(c->second, CHALLENGE_COLUMN_COUNT, *item.key, responses::CHECKED)) {
        o.key = found->state;
        o.kept = found->response;
    }
    return o.key != key_state::fresh ? std::optional(std::move(o)) : std::nullopt;
}

// Answers of one wave must not meet: the waves were made from what the
// answers say, and a challenge's unit or an imported record's is only
// known now. Takes this answer's units into `touched`; tangled if one of
// them is there already.
void take_units(const unit_rows& units, const claimed_challenge& ch, const record_lead& lead,
                std::set<uint64_t>& touched)
{
    std::set<uint64_t> mine;
    for (const uint64_t u : lead.units()) {
        mine.insert(unit_behind(units, u));
    }
    if (ch.asked) {
        mine.insert(unit_behind(units, ch.asked->unit));
        if (ch.asked->renewal) {
            mine.insert(unit_behind(units, *ch.asked->renewal));
        }
    }
    for (const uint64_t u : mine) {
        if (!touched.insert(u).second) {
            throw tangled{};
        }
    }
}

// A judged answer's outcome, and what the wave writes for it: its record
// spent (a record that answered before stays spent: only a first answer
// writes its row), the unit's failures within the caller's allowance,
// the response kept for its key.
check_outcome record_judged(const judged_answer& a, const check_item& item, bool challenge_read,
                            const std::set<place_key>& spent, const failure_rules& rules,
                            limits::wrong_answers& wrong, wave_writes& w)
{
    if (a.to_spend && !spent.contains({a.to_spend->unit, a.to_spend->index})) {
        w.spend_units.push_back(as_param(a.to_spend->unit));
        w.spend_indexes.push_back(int64_t{a.to_spend->index});
    }
    check_outcome o = outcome_of(a);
    if (const auto f = failures_after(a, rules.max_failures)) {
        if (adds_failure(a) && !item.caller.empty() && !wrong.take(item.caller, f->unit_number)) {
            o.uncounted = true;
        } else {
            w.failure_units.push_back(as_param(f->unit_number));
            w.failures.push_back(int64_t{f->failures});
            w.locks.push_back(f->locked ? 1 : 0);
            if (f->newly_locked) {
                o.locked = check_outcome::lock{f->unit_number, a.judged->serial, item.who};
            }
        }
    }
    if (item.key) {
        o.kept = item.render(o);
        if (challenge_read) {
            w.to_keep.push_back({item.challenge_id, *item.key, o.kept.body});
        }
    }
    return o;
}

std::vector<batch_outcome> one_wave(sql_connection& db, const key_generations& keys, const std::vector<check_item>& items,
                                    const std::vector<wave_item>& wave, int64_t now_ms, const failure_rules& rules)
{
    limits::wrong_answers wrong(now_ms, rules.token_unit_per_hour, rules.token_per_hour);
    const wave_rows rows = read_wave(db, items, wave, rules, wrong);
    // Named: a lambda below takes `spent`, which clang 14 does not allow
    // of a structured binding.
    const std::set<place_key>& spent = rows.spent;
    std::vector<batch_outcome> out;
    std::set<uint64_t> touched;
    wave_writes w;
    for (const wave_item& at : wave) {
        const check_item& item = items[at.at];
        const bool mine = rows.claimed.contains(item.challenge_id);
        const auto c = rows.challenges.find(item.challenge_id);
        if (auto before = answered_before(item, c, rows.challenges.end())) {
            out.emplace_back(std::move(*before));
            continue;
        }
        const claimed_challenge ch =
            c == rows.challenges.end() ? claimed_challenge{} : challenge_of(c->second, mine, now_ms);
        const auto imp = rows.imported.find(stored_id(item.answer.record_id));
        const record_lead lead = lead_of(imp == rows.imported.end() ? nullptr : &imp->second, at.located);
        take_units(rows.units, ch, lead, touched);
        judged_answer a;
        try {
            a = judge_rows(keys, item.answer, ch, lead, rows.units,
                           [&](const record_place& p) { return spent.contains({p.unit, p.index}); });
        } catch (const store_error& e) {
            if (e.fault != store_fault::failed) {
                throw;
            }
            out.emplace_back(e);  // a sealed seed that does not open: this answer alone is not judged
            if (mine && !item.key) {
                w.unclaimed.push_back(item.challenge_id);  // the challenge it claimed, and only that
            }
            continue;
        }
        if (a.renews) {
            throw tangled{};
        }
        out.emplace_back(record_judged(a, item, c != rows.challenges.end(), spent, rules, wrong, w));
    }
    write_wave(db, w, wrong);
    return out;
}

// Each answer in a transaction of its own: what a wave falls back to.
batch_outcome alone(sql_connection& db, const key_generations& keys, const check_item& item, int64_t now_ms,
                    const failure_rules& rules, const check_batch::before_commit& hook)
{
    try {
        return in_transaction(db, [&] {
            check_outcome o = checks::answer_once(db, keys, item, now_ms, rules);
            if (hook) {
                hook({o});
            }
            return o;
        });
    } catch (const changes_file_error& e) {
        in_transaction(db, [&] {
            checks::close(db, item.challenge_id);
            return 0;
        });
        return e;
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
std::vector<std::vector<wave_item>> waves_of(const key_generations& keys, const std::vector<check_item>& items)
{
    std::vector<std::vector<wave_item>> waves;
    std::set<std::string> challenges;
    std::set<uint64_t> units;
    for (size_t i = 0; i < items.size(); i++) {
        const auto located = locate_all(keys, items[i].answer.record_id);
        const bool meets = std::any_of(located.begin(), located.end(),
                                       [&](const auto& l) { return units.contains(l.second.unit); });
        if (waves.empty() || challenges.contains(items[i].challenge_id) || meets) {
            waves.emplace_back();
            challenges.clear();
            units.clear();
        }
        challenges.insert(items[i].challenge_id);
        for (const auto& [generation, place] : located) {
            units.insert(place.unit);
        }
        waves.back().push_back({i, located});
    }
    return waves;
}

}  // namespace

namespace check_batch {

std::vector<batch_outcome> judge_together(sql_connection& db, const key_generations& keys,
                                          const std::vector<check_item>& items,
                                          int64_t now_ms, const failure_rules& rules, const before_commit& hook)
{
    std::vector<std::optional<batch_outcome>> out(items.size());
    for (const std::vector<wave_item>& wave : waves_of(keys, items)) {
        std::vector<batch_outcome> judged;
        try {
            judged = in_transaction(db, [&] {
                std::vector<batch_outcome> j = one_wave(db, keys, items, wave, now_ms, rules);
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
            out[wave[i].at] = judged.empty() ? alone(db, keys, items[wave[i].at], now_ms, rules, hook)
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
