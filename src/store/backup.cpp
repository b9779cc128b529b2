// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/backup.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "codec/formats.h"
#include "store/callers.h"
#include "store/limits.h"
#include "store/units.h"

namespace backup {

void mark_restore_point(sql_connection& db, int64_t taken_at_ms)
{
    db.exec("DELETE FROM restore_point");
    db.exec("INSERT INTO restore_point (id, taken_at) VALUES (1, $1)", {taken_at_ms});
}

std::optional<int64_t> restore_point(sql_connection& db)
{
    const sql_result r = db.exec("SELECT taken_at FROM restore_point WHERE id = 1");
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return as_int(r.rows[0].at(0));
}

namespace {

// Every unit's counters on by `by`, at most to their files' ends: a
// renewal's pending file was asked as often as the unit's own.
int64_t move_units(sql_connection& db, int64_t by)
{
    return db.exec("UPDATE units SET next_index = CASE WHEN next_index + $1 > records THEN records"
                   " ELSE next_index + $1 END, pending_next = CASE WHEN pending_next + $1 > pending_records"
                   " THEN pending_records ELSE pending_next + $1 END"
                   " WHERE next_index < records OR pending_next < pending_records",
                   {by})
        .affected;
}

}  // namespace

fence_outcome fence(sql_connection& db, int64_t since_ms, int64_t now_ms, uint64_t per_minute)
{
    if (since_ms > now_ms) {
        input_error("the copy's time is in the future; give --since the time the copy was taken");
    }
    // A bucket of per_minute at once, refilled at per_minute a minute:
    // what whole minutes and a part of one can have handed out.
    const int64_t minutes = (now_ms - since_ms + 59'999) / 60'000;
    const int64_t most = std::min<int64_t>(as_param(per_minute) * (1 + minutes), KEY_RECORD_MAX_COUNT);
    fence_outcome out;
    out.records = static_cast<uint32_t>(most);
    out.per_minute = per_minute;
    out.units = move_units(db, most);
    out.challenges = db.exec("UPDATE challenges SET used = 1 WHERE used = 0").affected;
    db.exec("DELETE FROM restore_point");
    return out;
}

namespace {

// What every line given says at once, whatever their order: the
// renewals cancelled and the tokens revoked, which no line replayed
// brings back. Numbered lines replay in the order they committed; this is
// for the lines from before the count, which replay in the order of their
// times, as the clocks of the hosts that wrote them gave them.
struct known_ends {
    std::set<std::pair<std::string, uint64_t>> cancelled;
    std::map<std::string, int64_t> revoked_names;  // the name, when last revoked by a line without an id
};

known_ends ends_of(const std::vector<journal_entry>& changes)
{
    known_ends out;
    for (const journal_entry& e : changes) {
        if (e.change == journal_change::renewal_cancelled) {
            out.cancelled.emplace(e.serial, e.unit_number);
        }
        if (e.change == journal_change::token_revoked && e.token.id.empty()) {
            int64_t& last = out.revoked_names[e.token.name];
            last = std::max(last, e.at_ms);
        }
    }
    return out;
}

struct unit_numbers {
    uint64_t current = 0;
    std::optional<uint64_t> pending;
};

std::optional<unit_numbers> numbers_of(sql_connection& db, const std::string& serial)
{
    const sql_result r = db.exec("SELECT unit_number, pending_number FROM units WHERE serial = $1", {serial});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    unit_numbers n{static_cast<uint64_t>(as_int(r.rows[0].at(0))), std::nullopt};
    if (r.rows[0].at(1)) {
        n.pending = static_cast<uint64_t>(as_int(r.rows[0].at(1)));
    }
    return n;
}

void drop_pending(sql_connection& db, const std::string& serial)
{
    db.exec("UPDATE units SET pending_number = NULL, pending_records = NULL, pending_next = NULL,"
            " pending_base = NULL, pending_at = NULL, pending_generation = NULL WHERE serial = $1",
            {serial});
}

bool number_taken(sql_connection& db, const std::string& serial, uint64_t n)
{
    return !db.exec("SELECT 1 FROM units WHERE serial <> $1 AND (unit_number = $2 OR pending_number = $2)",
                    {serial, as_param(n)})
                .rows.empty();
}

// Each change's replay: whether it changed the store. Unit numbers are
// handed out in increasing order, so a serial's number only rises: a line
// about a number no newer than what the store holds says nothing new.
bool reserved(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE fleet SET next_unit_number = $1 WHERE id = 1 AND next_unit_number < $1",
                   {as_param(e.unit_number)})
               .affected != 0;
}

// The serial given file `e.unit_number` anew (provisioned, forced, or
// imported): its counter starts again, as it did then, and the fence
// moves it on; a renewal pending of a newer number stays.
bool given_file(sql_connection& db, const journal_entry& e, bool imported)
{
    const std::optional<unit_numbers> now = numbers_of(db, e.serial);
    if ((now && now->current >= e.unit_number) || number_taken(db, e.serial, e.unit_number)) {
        return false;
    }
    // Lines written before they said so: the store's size and generation.
    const int64_t records = e.records != 0 ? int64_t{e.records} : 1024;
    const int64_t generation = e.generation;
    if (!now) {
        db.exec("INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, generation)"
                " VALUES ($1, $2, CAST($3 AS BIGINT), 0, 0, 0, $4, CASE WHEN CAST($5 AS BIGINT) > 0 THEN"
                " CAST($5 AS BIGINT) ELSE (SELECT generation FROM fleet WHERE id = 1) END)",
                {e.serial, as_param(e.unit_number), records, int64_t{imported ? 1 : 0}, generation});
        return true;
    }
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_param(now->current)});
    const bool keeps_pending = now->pending && *now->pending > e.unit_number;
    if (now->pending && !keeps_pending) {
        db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_param(*now->pending)});
    }
    db.exec("UPDATE units SET unit_number = $2, records = CASE WHEN CAST($3 AS BIGINT) > 0 THEN CAST($3 AS BIGINT)"
            " ELSE records END, next_index = 0, failures = 0, locked = 0, imported = $4, index_base = 0,"
            " generation = CASE WHEN CAST($5 AS BIGINT) > 0 THEN CAST($5 AS BIGINT)"
            " ELSE (SELECT generation FROM fleet WHERE id = 1) END WHERE serial = $1",
            {e.serial, as_param(e.unit_number), int64_t{e.records}, int64_t{imported ? 1 : 0}, generation});
    if (!keeps_pending) {
        drop_pending(db, e.serial);
    }
    return true;
}

bool provisioned(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return given_file(db, e, false);
}

// The imported records themselves are not in the changes file: a unit
// imported anew since the copy keeps its row and what it has pending, and
// its file answers nothing until it is imported again (import --force).
bool imported(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return given_file(db, e, true);
}

bool locked(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE units SET locked = 1 WHERE unit_number = $1 AND locked = 0", {as_param(e.unit_number)})
               .affected != 0;
}

bool unlocked(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE units SET locked = 0, failures = 0 WHERE serial = $1 AND (locked = 1 OR failures > 0)",
                   {e.serial})
               .affected != 0;
}

bool token_added(sql_connection& db, const journal_entry& e, const known_ends& ends)
{
    if (const auto by_name = ends.revoked_names.find(e.token.name);
        by_name != ends.revoked_names.end() && by_name->second >= e.token.created_at_ms) {
        return false;
    }
    // A name another token holds keeps that token: the change that
    // revoked it, if any, came before and was replayed first.
    if (!db.exec("SELECT 1 FROM tokens WHERE id = $1 OR name = $2", {e.token.id, e.token.name}).rows.empty()) {
        return false;
    }
    callers::add_token(db, e.token, e.token.created_at_ms);
    return true;
}

bool token_revoked(sql_connection& db, const journal_entry& e, const known_ends&)
{
    if (!e.token.id.empty()) {
        return db.exec("DELETE FROM tokens WHERE id = $1", {e.token.id}).affected != 0;
    }
    // Written before lines named the token: the name's token then, not
    // one made under the name since.
    return db.exec("DELETE FROM tokens WHERE name = $1 AND created_at <= $2", {e.token.name, e.at_ms}).affected != 0;
}

bool token_expires(sql_connection& db, const journal_entry& e, const known_ends&)
{
    // An end or none: $3 says which, so that $2 is always a number.
    return db.exec("UPDATE tokens SET expires_at = CASE WHEN CAST($3 AS BIGINT) = 1 THEN CAST($2 AS BIGINT) END"
                   " WHERE (id = $4 OR ($4 = '' AND name = $1 AND created_at <= $5)) AND expires_at IS DISTINCT FROM"
                   " (CASE WHEN CAST($3 AS BIGINT) = 1 THEN CAST($2 AS BIGINT) END)",
                   {e.token.name, e.token.expires_at_ms.value_or(0), int64_t{e.token.expires_at_ms ? 1 : 0},
                    e.token.id, e.at_ms})
               .affected != 0;
}

bool retired(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return units::retire(db, e.serial, e.at_ms, e.reason);
}

bool returned(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return units::return_to_service(db, e.serial);
}

// A renewal made since the copy: pending again, its counter where the
// unit's is (the fence then moves both on), unless the store holds it or
// a newer one, pending or current, or it was cancelled.
bool renewal_made(sql_connection& db, const journal_entry& e, const known_ends& ends)
{
    const std::optional<unit_numbers> now = numbers_of(db, e.serial);
    if (!now || now->current >= e.unit_number || (now->pending && *now->pending >= e.unit_number) ||
        number_taken(db, e.serial, e.unit_number)) {
        return false;
    }
    if (now->pending) {
        db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_param(*now->pending)});
    }
    // One cancelled since still replaced the renewal that was pending
    // before it.
    if (ends.cancelled.contains({e.serial, e.unit_number})) {
        drop_pending(db, e.serial);
        return now->pending.has_value();
    }
    // A number in arithmetic is cast wherever it stands, so that each
    // parameter has one type.
    return db.exec("UPDATE units SET pending_number = $2, pending_records = CAST($3 AS BIGINT),"
                   " pending_base = CAST($4 AS BIGINT), pending_at = $5,"
                   " pending_generation = CASE WHEN CAST($6 AS BIGINT) > 0 THEN CAST($6 AS BIGINT)"
                   " ELSE (SELECT generation FROM fleet WHERE id = 1) END,"
                   " pending_next = CASE WHEN index_base + next_index - CAST($4 AS BIGINT) < 0 THEN 0"
                   " WHEN index_base + next_index - CAST($4 AS BIGINT) > CAST($3 AS BIGINT) THEN CAST($3 AS BIGINT)"
                   " ELSE index_base + next_index - CAST($4 AS BIGINT) END"
                   " WHERE serial = $1",
                   {e.serial, as_param(e.unit_number), int64_t{e.records}, as_param(e.index_base), e.at_ms,
                    int64_t{e.generation}})
               .affected != 0;
}

bool renewal_cancelled(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE units SET pending_number = NULL, pending_records = NULL, pending_next = NULL,"
                   " pending_base = NULL, pending_at = NULL, pending_generation = NULL"
                   " WHERE serial = $1 AND pending_number = $2",
                   {e.serial, as_param(e.unit_number)})
               .affected != 0;
}

// A renewal that became current since the copy: the old file, which the
// copy has current, must not answer again. Its counter is the pending
// file's own where the store has it pending.
bool renewed(sql_connection& db, const journal_entry& e, const known_ends&)
{
    const std::optional<unit_numbers> now = numbers_of(db, e.serial);
    if (!now || now->current >= e.unit_number || number_taken(db, e.serial, e.unit_number)) {
        return false;
    }
    const bool keeps_pending = now->pending && *now->pending > e.unit_number;
    db.exec("UPDATE units SET unit_number = $2, records = CAST($3 AS BIGINT), index_base = CAST($4 AS BIGINT),"
            " imported = 0, generation = CASE WHEN CAST($5 AS BIGINT) > 0 THEN CAST($5 AS BIGINT)"
            " WHEN pending_number = $2 THEN pending_generation ELSE (SELECT generation FROM fleet WHERE id = 1) END,"
            " next_index = CASE WHEN pending_number = $2 THEN pending_next"
            " WHEN index_base + next_index - CAST($4 AS BIGINT) < 0 THEN 0"
            " WHEN index_base + next_index - CAST($4 AS BIGINT) > CAST($3 AS BIGINT) THEN CAST($3 AS BIGINT)"
            " ELSE index_base + next_index - CAST($4 AS BIGINT) END WHERE serial = $1",
            {e.serial, as_param(e.unit_number), int64_t{e.records}, as_param(e.index_base), int64_t{e.generation}});
    if (!keeps_pending) {
        drop_pending(db, e.serial);
    }
    db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_param(now->current)});
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_param(now->current)});
    return true;
}

// A generation added since the copy: known again, and current unless a
// later one is.
bool generation_added(sql_connection& db, const journal_entry& e, const known_ends&)
{
    const bool added = db.exec("INSERT INTO fleet_keys (generation, key_id, added_at) VALUES ($1, $2, $3)"
                               " ON CONFLICT DO NOTHING",
                               {int64_t{e.generation}, e.reason, e.at_ms})
                           .affected != 0;
    db.exec("UPDATE fleet SET generation = $1 WHERE id = 1 AND generation < $1", {int64_t{e.generation}});
    return added;
}

bool generation_retired(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE fleet_keys SET retired_at = $2 WHERE generation = $1 AND retired_at IS NULL",
                   {int64_t{e.generation}, e.at_ms})
               .affected != 0;
}

bool generation_compromised(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return db.exec("UPDATE fleet_keys SET compromised_from = $2 WHERE generation = $1"
                   " AND compromised_from IS DISTINCT FROM $2",
                   {int64_t{e.generation}, e.from_ms})
               .affected != 0;
}

bool limits(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return limits::record_unit_limit(db, e.serial, e.per_minute, e.at_ms);
}

// A fence since the copy: the records it passed over may have been
// handed out before it, in the store its restore lost, and those after
// it follow them, so a restore of an older copy moves every unit that far
// again; its own fence then covers what every verifier could hand out
// since this copy. That is enough though the other restore brought back
// its copy's allowances: the store keeps them, so what that copy's
// allowance let out after its fence was not let out before it. Units
// provisioned after the line are not moved: their lines replay after it.
bool fenced(sql_connection& db, const journal_entry& e, const known_ends&)
{
    return move_units(db, int64_t{e.records}) != 0;
}

struct replayer {
    journal_change change;
    bool (*apply)(sql_connection&, const journal_entry&, const known_ends&);
};

const replayer REPLAYERS[] = {
    {journal_change::reserved, reserved},
    {journal_change::unit, provisioned},
    {journal_change::imported, imported},
    {journal_change::locked, locked},
    {journal_change::unlocked, unlocked},
    {journal_change::token_added, token_added},
    {journal_change::token_revoked, token_revoked},
    {journal_change::token_expires, token_expires},
    {journal_change::retired, retired},
    {journal_change::returned, returned},
    {journal_change::renewal, renewal_made},
    {journal_change::renewal_cancelled, renewal_cancelled},
    {journal_change::renewed, renewed},
    {journal_change::generation, generation_added},
    {journal_change::generation_retired, generation_retired},
    {journal_change::generation_compromised, generation_compromised},
    {journal_change::limits, limits},
    {journal_change::fenced, fenced},
};

}  // namespace

changes_count count_of(sql_connection& db)
{
    const sql_result r = db.exec("SELECT last, started_at FROM changes_counted WHERE id = 1");
    if (r.rows.empty()) {
        return {};
    }
    return {static_cast<uint64_t>(as_int(r.rows[0].at(0))), as_int(r.rows[0].at(1))};
}

std::vector<journal_entry> missing(const std::vector<journal_entry>& changes, const changes_count& count,
                                   int64_t since_ms)
{
    // Unnumbered lines were written before the count began: a copy taken
    // since holds them all.
    const bool before_count = count.started_at_ms > since_ms;
    std::vector<journal_entry> out;
    // A line given twice (a copy of the changes file named beside it) is
    // one change: a fence's line moves the units once.
    std::set<std::string> given;
    for (const journal_entry& e : changes) {
        if (e.seq != 0 ? e.seq > count.last && given.insert(journal::line(e)).second
                       : before_count && e.at_ms >= since_ms - REPLAY_MARGIN_MS) {
            out.push_back(e);
        }
    }
    // In the order the changes committed: by number, the unnumbered (all
    // older) first by time; the lines of one change in their file's order.
    std::stable_sort(out.begin(), out.end(), [](const journal_entry& a, const journal_entry& b) {
        if ((a.seq == 0) != (b.seq == 0)) {
            return a.seq == 0;
        }
        return a.seq != 0 ? a.seq < b.seq : a.at_ms < b.at_ms;
    });
    return out;
}

void pass_unit_numbers_over(sql_connection& db)
{
    db.exec("UPDATE fleet SET next_unit_number = CASE WHEN next_unit_number + $1 > $2 THEN $2"
            " ELSE next_unit_number + $1 END WHERE id = 1",
            {as_param(UNIT_NUMBERS_PAST_A_LOST_FILE), as_param(UNIT_NUMBER_LIMIT)});
}

replayed replay(sql_connection& db, const std::vector<journal_entry>& changes, int64_t since_ms)
{
    const changes_count count = count_of(db);
    const known_ends ends = ends_of(changes);
    replayed out;
    for (const journal_entry& e : missing(changes, count, since_ms)) {
        if (e.change == journal_change::limits) {
            out.highest_limit = std::max(out.highest_limit, e.per_minute);
        }
        for (const replayer& r : REPLAYERS) {
            if (r.change != e.change || !r.apply(db, e, ends)) {
                continue;
            }
            out.applied++;
            if (e.audit) {
                callers::write_audit(db, {e.audit->at_ms, e.audit->who, e.audit->action,
                                          e.audit->subject + " (replayed by the fence)"});
            }
        }
    }
    // The numbers replayed are the store's now: a fence again, or the
    // next change, goes on from the last.
    uint64_t last = 0;
    for (const journal_entry& e : changes) {
        last = std::max(last, e.seq);
    }
    db.exec("UPDATE changes_counted SET last = $1 WHERE id = 1 AND last < $1", {as_param(last)});
    return out;
}

}  // namespace backup
