// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/limits.h"

#include <algorithm>
#include <vector>

namespace {

// Times are kept in nanoseconds so that rounding a share down costs almost nothing: at 7 a minute
// a share is 8,571,428,571 ns, and seven of them end 3 ns short of the minute, so the seventh
// still fits. An int64_t of nanoseconds since the epoch lasts until the year 2262.
constexpr int64_t NS_A_MS = 1'000'000;

// One bucket's rule: a use's share of the window, rounded down so that a
// full allowance is exactly `count`.
struct rule {
    int64_t now;     // ns
    int64_t share;   // ns
    int64_t window;  // ns
    // A count of 0 is divided as 1, which only keeps the division defined. It does not mean "no
    // allowance": callers for whom 0 means that test for it themselves.
    rule(int64_t now_ms, unsigned count, int64_t window_ms)
        : now(now_ms * NS_A_MS), share(window_ms * NS_A_MS / (count == 0 ? 1 : count)), window(window_ms * NS_A_MS)
    {
    }
    // A bucket whose time has passed starts again from now, so idle time never adds up to more
    // than one full window.
    int64_t after(int64_t until) const { return std::max(until, now) + share; }
    // At 3 a minute a share is 20 s: uses at one moment end 20, 40 and 60 s ahead and pass, while
    // a fourth would end at 80 s and is refused. 20 s later the bucket is 40 s ahead, so one more
    // ends at exactly 60 s and passes.
    bool room(int64_t until) const { return after(until) <= now + window; }
};

// $1 the row's key, $2 now, $3 one use's share of the window, $4 now plus
// the window. The same rule on every column; only the names differ.
const char* const TAKE_UNIT =
    "UPDATE units SET challenges_until = (CASE WHEN challenges_until > $2 THEN challenges_until ELSE $2 END) + $3"
    " WHERE serial = $1 AND (CASE WHEN challenges_until > $2 THEN challenges_until ELSE $2 END) + $3 <= $4";
const char* const TAKE_ANONYMOUS =
    "UPDATE tokens SET anonymous_until = (CASE WHEN anonymous_until > $2 THEN anonymous_until ELSE $2 END) + $3"
    " WHERE id = $1 AND (CASE WHEN anonymous_until > $2 THEN anonymous_until ELSE $2 END) + $3 <= $4";
const char* const TAKE_TOKEN =
    "UPDATE tokens SET identified_until = (CASE WHEN identified_until > $2 THEN identified_until ELSE $2 END) + $3"
    " WHERE id = $1 AND (CASE WHEN identified_until > $2 THEN identified_until ELSE $2 END) + $3 <= $4";
const char* const TAKE_TOKEN_WRONG =
    "UPDATE tokens SET wrong_until = (CASE WHEN wrong_until > $2 THEN wrong_until ELSE $2 END) + $3"
    " WHERE id = $1 AND (CASE WHEN wrong_until > $2 THEN wrong_until ELSE $2 END) + $3 <= $4";
// A token's bucket for one unit is a row made on first use: $5 the unit,
// $6 when the row may go.
const char* const TAKE_TOKEN_UNIT =
    "INSERT INTO token_units (token_id, unit_number, challenges_until, wrong_until, forget_at)"
    " VALUES ($1, CAST($5 AS BIGINT), CAST($2 AS BIGINT) + CAST($3 AS BIGINT), 0, CAST($6 AS BIGINT))"
    " ON CONFLICT (token_id, unit_number) DO UPDATE SET challenges_until ="
    " (CASE WHEN token_units.challenges_until > $2 THEN token_units.challenges_until ELSE $2 END) + $3,"
    " forget_at = CASE WHEN token_units.forget_at > $6 THEN token_units.forget_at ELSE $6 END"
    " WHERE (CASE WHEN token_units.challenges_until > $2 THEN token_units.challenges_until ELSE $2 END) + $3 <= $4";
// A new row needs no check for room, since one share is never longer than the window. The other
// bucket starts at 0, a time long past, and so is unspent. forget_at only moves forward, so a
// challenge's minute cannot shorten the life of a row that still holds an hour of wrong answers.
const char* const TAKE_TOKEN_UNIT_WRONG =
    "INSERT INTO token_units (token_id, unit_number, challenges_until, wrong_until, forget_at)"
    " VALUES ($1, CAST($5 AS BIGINT), 0, CAST($2 AS BIGINT) + CAST($3 AS BIGINT), CAST($6 AS BIGINT))"
    " ON CONFLICT (token_id, unit_number) DO UPDATE SET wrong_until ="
    " (CASE WHEN token_units.wrong_until > $2 THEN token_units.wrong_until ELSE $2 END) + $3,"
    " forget_at = CASE WHEN token_units.forget_at > $6 THEN token_units.forget_at ELSE $6 END"
    " WHERE (CASE WHEN token_units.wrong_until > $2 THEN token_units.wrong_until ELSE $2 END) + $3 <= $4";

// The statement repeats rule::after and rule::room in SQL, so the test for room and the move are
// one step on the locked row and no other connection can spend the same share in between. No row
// changed means either no room or no such key.
bool take(sql_connection& db, const char* statement, const std::string& key, int64_t now_ms, unsigned count,
          int64_t window_ms)
{
    const rule r(now_ms, count, window_ms);
    return db.exec(statement, {key, r.now, r.share, r.now + r.window}).affected == 1;
}

bool take_of_unit(sql_connection& db, const char* statement, const std::string& token_id, uint64_t unit_number,
                  int64_t now_ms, unsigned count, int64_t window_ms)
{
    const rule r(now_ms, count, window_ms);
    // The first four times are nanoseconds, but the last value, forget_at, is milliseconds, as
    // forget() compares it. The unit number is stored as a signed BIGINT; token_unit_row casts it
    // back to the same unsigned value.
    return db.exec(statement, {token_id, r.now, r.share, r.now + r.window, static_cast<int64_t>(unit_number), now_ms + window_ms})
               .affected == 1;
}

}  // namespace

namespace limits {

bool take_unit_challenge(sql_connection& db, const std::string& serial, int64_t now_ms, unsigned per_minute)
{
    return take(db, TAKE_UNIT, serial, now_ms, per_minute, MINUTE_MS);
}

// A token id without a row also gives false, because the UPDATE then matches nothing; the result
// alone does not tell this from a spent allowance.
bool take_anonymous_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute)
{
    return take(db, TAKE_ANONYMOUS, token_id, now_ms, per_minute, MINUTE_MS);
}

// The row is inserted when it is missing, so here false means that the allowance is spent.
bool take_token_unit_challenge(sql_connection& db, const std::string& token_id, uint64_t unit_number, int64_t now_ms,
                               unsigned per_minute)
{
    return take_of_unit(db, TAKE_TOKEN_UNIT, token_id, unit_number, now_ms, per_minute, MINUTE_MS);
}

bool take_token_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute)
{
    return take(db, TAKE_TOKEN, token_id, now_ms, per_minute, MINUTE_MS);
}

bool take_wrong_answer(sql_connection& db, const std::string& token_id, uint64_t unit_number, int64_t now_ms,
                       unsigned unit_per_hour, unsigned per_hour)
{
    // The unit's first: the token's own row, which all its answers share,
    // stays locked no longer than it must.
    return (unit_per_hour == 0 ||
            take_of_unit(db, TAKE_TOKEN_UNIT_WRONG, token_id, unit_number, now_ms, unit_per_hour, HOUR_MS)) &&
           (per_hour == 0 || take(db, TAKE_TOKEN_WRONG, token_id, now_ms, per_hour, HOUR_MS));
}

// Rows must be loaded before the first take() for their key: the assignment replaces whatever
// take() has already added in memory.
void wrong_answers::token_row(const sql_row& r)
{
    tokens_[r.at(0).value_or("")] = as_int(r.at(1));
}

void wrong_answers::token_unit_row(const sql_row& r)
{
    token_units_[{r.at(0).value_or(""), static_cast<uint64_t>(as_int(r.at(1)))}] = as_int(r.at(2));
}

bool wrong_answers::take(const std::string& token_id, uint64_t unit_number)
{
    const rule of_unit(now_ms_, unit_per_hour_, HOUR_MS);
    const rule of_all(now_ms_, per_hour_, HOUR_MS);
    // A key that was not loaded is created here with 0, which counts as an unspent bucket.
    int64_t& unit_until = token_units_[{token_id, unit_number}];
    int64_t& until = tokens_[token_id];
    // Both allowances are tested before either is moved, so an answer refused by one uses up
    // nothing of the other.
    if ((unit_per_hour_ != 0 && !of_unit.room(unit_until)) || (per_hour_ != 0 && !of_all.room(until))) {
        return false;
    }
    if (unit_per_hour_ != 0) {
        unit_until = of_unit.after(unit_until);
        unit_taken_[{token_id, unit_number}]++;
    }
    if (per_hour_ != 0) {
        until = of_all.after(until);
        taken_[token_id]++;
    }
    return true;
}

// Writes how many shares were taken, not the end times computed in memory, so what other verifiers
// added since the read is kept. There is no test for room here: a row read at 40 minutes ahead,
// from which two verifiers each take a 20 minute share, ends 80 minutes ahead, and further uses
// are refused until it drains.
void wrong_answers::write(sql_connection& db) const
{
    // take() fills this map only when the unit's allowance is not 0, so the rule below always has
    // a real count.
    if (!unit_taken_.empty()) {
        const rule r(now_ms_, unit_per_hour_, HOUR_MS);
        std::vector<std::string> ids;
        std::vector<int64_t> units, counts;
        // The three arrays run in parallel, and unnest joins them again by position. The map's
        // unique keys matter: ON CONFLICT DO UPDATE fails if one statement touches the same row
        // twice.
        for (const auto& [at, n] : unit_taken_) {
            ids.push_back(at.first);
            units.push_back(static_cast<int64_t>(at.second));
            counts.push_back(n);
        }
        // excluded.wrong_until is now plus n shares, so subtracting now leaves just the n shares
        // to add to the later of the row's time and now.
        db.exec_at_commit(
            {"INSERT INTO token_units (token_id, unit_number, challenges_until, wrong_until, forget_at)"
             " SELECT w.t, w.u, 0, CAST($4 AS BIGINT) + w.n * CAST($5 AS BIGINT), CAST($6 AS BIGINT)"
             " FROM unnest($1::text[], $2::bigint[], $3::bigint[]) AS w(t, u, n)"
             " ON CONFLICT (token_id, unit_number) DO UPDATE SET wrong_until ="
             " (CASE WHEN token_units.wrong_until > CAST($4 AS BIGINT) THEN token_units.wrong_until"
             " ELSE CAST($4 AS BIGINT) END) + excluded.wrong_until - CAST($4 AS BIGINT),"
             " forget_at = CASE WHEN token_units.forget_at > excluded.forget_at THEN token_units.forget_at"
             " ELSE excluded.forget_at END",
             {array_text(ids), array_text(units), array_text(counts), r.now, r.share, now_ms_ + HOUR_MS}});
    }
    if (!taken_.empty()) {
        const rule r(now_ms_, per_hour_, HOUR_MS);
        std::vector<std::string> ids;
        std::vector<int64_t> counts;
        for (const auto& [id, n] : taken_) {
            ids.push_back(id);
            counts.push_back(n);
        }
        // A token whose row is gone by then matches nothing and is passed over.
        db.exec_at_commit({"UPDATE tokens SET wrong_until = (CASE WHEN tokens.wrong_until > CAST($2 AS BIGINT)"
                           " THEN tokens.wrong_until ELSE CAST($2 AS BIGINT) END) + w.n * CAST($3 AS BIGINT)"
                           " FROM unnest($1::text[], $4::bigint[]) AS w(id, n) WHERE tokens.id = w.id",
                           {array_text(ids), r.now, r.share, array_text(counts)}});
    }
}

// The comparison is strict, so a bucket that ends exactly at before_ms stays.
int64_t forget(sql_connection& db, int64_t before_ms, int64_t limit)
{
    if (limit <= 0) {
        return db.exec("DELETE FROM token_units WHERE forget_at < $1", {before_ms}).affected;
    }
    // DELETE takes no LIMIT of its own in PostgreSQL, so a subquery picks the rows, those that
    // ended longest ago first.
    return db
        .exec("DELETE FROM token_units WHERE (token_id, unit_number) IN"
              " (SELECT token_id, unit_number FROM token_units WHERE forget_at < $1 ORDER BY forget_at LIMIT $2)",
              {before_ms, limit})
        .affected;
}

bool record_unit_limit(sql_connection& db, const std::string& verifier, uint64_t per_minute, int64_t at_ms)
{
    const sql_result r = db.exec("SELECT per_minute, at FROM unit_limits WHERE verifier = $1", {verifier});
    // An older report never replaces a newer one, but a different value with the same time does.
    // When the value is unchanged the row keeps its earlier time.
    if (!r.rows.empty() && (as_int(r.rows[0].at(1)) > at_ms || as_int(r.rows[0].at(0)) == as_param(per_minute))) {
        return false;
    }
    // Deleting first keeps one row a verifier whether or not it had one. Both statements belong in
    // one transaction: if it ended between them, the verifier's limit would be lost.
    db.exec("DELETE FROM unit_limits WHERE verifier = $1", {verifier});
    db.exec("INSERT INTO unit_limits (verifier, per_minute, at) VALUES ($1, $2, $3)",
            {verifier, as_param(per_minute), at_ms});
    return true;
}

std::pair<uint64_t, std::string> highest_unit_limit(sql_connection& db)
{
    // Ordering by verifier as well makes the answer the same each time when several share the
    // highest limit.
    const sql_result r =
        db.exec("SELECT per_minute, verifier FROM unit_limits ORDER BY per_minute DESC, verifier LIMIT 1");
    if (r.rows.empty()) {
        return {0, ""};
    }
    return {static_cast<uint64_t>(as_int(r.rows[0].at(0))), r.rows[0].at(1).value_or("")};
}

}  // namespace limits
