// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/backup.h"

#include <algorithm>
#include <string>

#include "codec/formats.h"
#include "store/callers.h"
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

fence_outcome fence(sql_connection& db, int64_t since_ms, int64_t now_ms, unsigned per_minute)
{
    if (since_ms > now_ms) {
        input_error("the copy's time is in the future; give --since the time the copy was taken");
    }
    // A bucket of per_minute at once, refilled at per_minute a minute:
    // what whole minutes and a part of one can have handed out.
    const int64_t minutes = (now_ms - since_ms + 59'999) / 60'000;
    const int64_t most = std::min<int64_t>(int64_t{per_minute} * (1 + minutes), KEY_RECORD_MAX_COUNT);
    fence_outcome out;
    out.records = static_cast<uint32_t>(most);
    // A renewal's pending file was asked as often as the unit's own.
    out.units = db.exec("UPDATE units SET next_index = CASE WHEN next_index + $1 > records THEN records"
                        " ELSE next_index + $1 END, pending_next = CASE WHEN pending_next + $1 > pending_records"
                        " THEN pending_records ELSE pending_next + $1 END"
                        " WHERE next_index < records OR pending_next < pending_records",
                        {most})
                    .affected;
    out.challenges = db.exec("UPDATE challenges SET used = 1 WHERE used = 0").affected;
    db.exec("DELETE FROM restore_point");
    return out;
}

namespace {

// Each change's replay: whether it changed the store.
bool reserved(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE fleet SET next_unit_number = $1 WHERE id = 1 AND next_unit_number < $1",
                   {as_param(e.unit_number)})
               .affected != 0;
}

std::optional<uint64_t> number_of(sql_connection& db, const std::string& serial)
{
    const sql_result r = db.exec("SELECT unit_number FROM units WHERE serial = $1", {serial});
    return r.rows.empty() ? std::nullopt : std::optional(static_cast<uint64_t>(as_int(r.rows[0].at(0))));
}

bool provisioned(sql_connection& db, const journal_entry& e)
{
    if (number_of(db, e.serial) == e.unit_number) {
        return false;
    }
    // A number is never handed out twice: one another serial holds says
    // that this change is older than what the store holds.
    if (!db.exec("SELECT 1 FROM units WHERE unit_number = $1", {as_param(e.unit_number)}).rows.empty()) {
        return false;
    }
    units::put_unit(db, e.serial, e.unit_number, e.records, false, true);
    return true;
}

bool imported(sql_connection& db, const journal_entry& e)
{
    // The imported records themselves are not in the changes file: a unit
    // imported anew since the copy loses the records it had (they no longer
    // answer) and is unknown until its file is imported again.
    const std::optional<uint64_t> old = number_of(db, e.serial);
    if (!old || *old == e.unit_number) {
        return false;
    }
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_param(*old)});
    db.exec("DELETE FROM units WHERE serial = $1", {e.serial});
    return true;
}

bool locked(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE units SET locked = 1 WHERE unit_number = $1 AND locked = 0", {as_param(e.unit_number)})
               .affected != 0;
}

bool unlocked(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE units SET locked = 0, failures = 0 WHERE serial = $1 AND (locked = 1 OR failures > 0)",
                   {e.serial})
               .affected != 0;
}

bool token_added(sql_connection& db, const journal_entry& e)
{
    // A name another token holds keeps that token: the change that
    // revoked it, if any, came before and was replayed first.
    if (!db.exec("SELECT 1 FROM tokens WHERE id = $1 OR name = $2", {e.token.id, e.token.name}).rows.empty()) {
        return false;
    }
    callers::add_token(db, e.token, e.token.created_at_ms);
    return true;
}

bool token_revoked(sql_connection& db, const journal_entry& e)
{
    return callers::revoke_token(db, e.token.name);
}

bool token_expires(sql_connection& db, const journal_entry& e)
{
    // An end or none: $3 says which, so that $2 is always a number.
    return db.exec("UPDATE tokens SET expires_at = CASE WHEN CAST($3 AS BIGINT) = 1 THEN CAST($2 AS BIGINT) END"
                   " WHERE name = $1 AND expires_at IS DISTINCT FROM"
                   " (CASE WHEN CAST($3 AS BIGINT) = 1 THEN CAST($2 AS BIGINT) END)",
                   {e.token.name, e.token.expires_at_ms.value_or(0), int64_t{e.token.expires_at_ms ? 1 : 0}})
               .affected != 0;
}

bool retired(sql_connection& db, const journal_entry& e)
{
    return units::retire(db, e.serial, e.at_ms, e.reason);
}

bool returned(sql_connection& db, const journal_entry& e)
{
    return units::return_to_service(db, e.serial);
}

// A renewal made since the copy: pending again, its counter where the
// unit's is (the fence then moves both on), unless the unit has it
// already, pending or current.
bool renewal_made(sql_connection& db, const journal_entry& e)
{
    // A number in arithmetic is cast wherever it stands, so that each
    // parameter has one type.
    return db.exec("UPDATE units SET pending_number = $2, pending_records = CAST($3 AS BIGINT),"
                   " pending_base = CAST($4 AS BIGINT), pending_at = $5,"
                   " pending_generation = CASE WHEN CAST($6 AS BIGINT) > 0 THEN CAST($6 AS BIGINT)"
                   " ELSE (SELECT generation FROM fleet WHERE id = 1) END,"
                   " pending_next = CASE WHEN index_base + next_index - CAST($4 AS BIGINT) < 0 THEN 0"
                   " WHEN index_base + next_index - CAST($4 AS BIGINT) > CAST($3 AS BIGINT) THEN CAST($3 AS BIGINT)"
                   " ELSE index_base + next_index - CAST($4 AS BIGINT) END"
                   " WHERE serial = $1 AND unit_number <> $2 AND pending_number IS DISTINCT FROM $2",
                   {e.serial, as_param(e.unit_number), int64_t{e.records}, as_param(e.index_base), e.at_ms,
                    int64_t{e.generation}})
               .affected != 0;
}

bool renewal_cancelled(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE units SET pending_number = NULL, pending_records = NULL, pending_next = NULL,"
                   " pending_base = NULL, pending_at = NULL, pending_generation = NULL"
                   " WHERE serial = $1 AND pending_number = $2",
                   {e.serial, as_param(e.unit_number)})
               .affected != 0;
}

// A renewal that became current since the copy: the old file, which the
// copy has current, must not answer again.
bool renewed(sql_connection& db, const journal_entry& e)
{
    const sql_result old = db.exec("SELECT unit_number, imported FROM units WHERE serial = $1 AND unit_number <> $2",
                                   {e.serial, as_param(e.unit_number)});
    if (old.rows.empty()) {
        return false;
    }
    db.exec("UPDATE units SET unit_number = $2, records = CAST($3 AS BIGINT), index_base = CAST($4 AS BIGINT),"
            " imported = 0, generation = CASE WHEN CAST($5 AS BIGINT) > 0 THEN CAST($5 AS BIGINT)"
            " WHEN pending_number = $2 THEN pending_generation ELSE (SELECT generation FROM fleet WHERE id = 1) END,"
            " next_index = CASE WHEN pending_number = $2 THEN pending_next"
            " WHEN index_base + next_index - CAST($4 AS BIGINT) < 0 THEN 0"
            " WHEN index_base + next_index - CAST($4 AS BIGINT) > CAST($3 AS BIGINT) THEN CAST($3 AS BIGINT)"
            " ELSE index_base + next_index - CAST($4 AS BIGINT) END,"
            " pending_number = NULL, pending_records = NULL, pending_next = NULL, pending_base = NULL,"
            " pending_at = NULL, pending_generation = NULL WHERE serial = $1",
            {e.serial, as_param(e.unit_number), int64_t{e.records}, as_param(e.index_base), int64_t{e.generation}});
    db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_int(old.rows[0].at(0))});
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_int(old.rows[0].at(0))});
    return true;
}

// A generation added since the copy: known again, and current unless a
// later one is.
bool generation_added(sql_connection& db, const journal_entry& e)
{
    const bool added = db.exec("INSERT INTO fleet_keys (generation, key_id, added_at) VALUES ($1, $2, $3)"
                               " ON CONFLICT DO NOTHING",
                               {int64_t{e.generation}, e.reason, e.at_ms})
                           .affected != 0;
    db.exec("UPDATE fleet SET generation = $1 WHERE id = 1 AND generation < $1", {int64_t{e.generation}});
    return added;
}

bool generation_retired(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE fleet_keys SET retired_at = $2 WHERE generation = $1 AND retired_at IS NULL",
                   {int64_t{e.generation}, e.at_ms})
               .affected != 0;
}

bool generation_compromised(sql_connection& db, const journal_entry& e)
{
    return db.exec("UPDATE fleet_keys SET compromised_from = $2 WHERE generation = $1"
                   " AND compromised_from IS DISTINCT FROM $2",
                   {int64_t{e.generation}, e.from_ms})
               .affected != 0;
}

struct replayer {
    journal_change change;
    bool (*apply)(sql_connection&, const journal_entry&);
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
};

}  // namespace

void pass_unit_numbers_over(sql_connection& db)
{
    db.exec("UPDATE fleet SET next_unit_number = CASE WHEN next_unit_number + $1 > $2 THEN $2"
            " ELSE next_unit_number + $1 END WHERE id = 1",
            {as_param(UNIT_NUMBERS_PAST_A_LOST_FILE), as_param(UNIT_NUMBER_LIMIT)});
}

int64_t replay(sql_connection& db, std::vector<journal_entry> changes, int64_t since_ms)
{
    std::stable_sort(changes.begin(), changes.end(),
                     [](const journal_entry& a, const journal_entry& b) { return a.at_ms < b.at_ms; });
    int64_t applied = 0;
    for (const journal_entry& e : changes) {
        if (e.at_ms < since_ms - REPLAY_MARGIN_MS) {
            continue;
        }
        for (const replayer& r : REPLAYERS) {
            if (r.change == e.change && r.apply(db, e)) {
                applied++;
            }
        }
    }
    return applied;
}

}  // namespace backup
