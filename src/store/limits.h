// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Allowances that every verifier of a fleet shares, because they are
// counted in the store: challenges for one unit, anonymous challenges for
// one token, and a token's own share of the units: its challenges for one
// unit and for all, its wrong answers about one unit and about all. Each
// is at most `count` a window (a minute, or an hour) and at most that
// many at once: a bucket of `count` refilled at that rate.
//
// A bucket keeps one number: the time up to which its allowance is spent
// ("until", nanoseconds since the epoch). One use moves it on by
// 1/count of the window from whichever is later, itself or now, and is
// allowed when that leaves it at most a window ahead of now. Nothing else
// is kept, so a bucket whose time has passed is as good as a fresh one.
// Each function runs inside its caller's transaction; the row stays
// locked until it commits, which is what makes two verifiers count as one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "store/sql.h"

namespace limits {

inline constexpr int64_t MINUTE_MS = 60'000;
inline constexpr int64_t HOUR_MS = 3'600'000;

// false, nothing taken, when the unit's allowance is spent or the unit
// is not there.
bool take_unit_challenge(sql_connection& db, const std::string& serial, int64_t now_ms, unsigned per_minute);
// The same for a token's anonymous challenges, and its challenges for
// units: of one unit, and of all.
bool take_anonymous_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute);
bool take_token_unit_challenge(sql_connection& db, const std::string& token_id, uint64_t unit_number, int64_t now_ms,
                               unsigned per_minute);
bool take_token_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute);
// A wrong answer of the token about the unit, within both of its
// allowances (an hour each; 0: none): false, nothing taken, when either
// is spent.
bool take_wrong_answer(sql_connection& db, const std::string& token_id, uint64_t unit_number, int64_t now_ms,
                       unsigned unit_per_hour, unsigned per_hour);

// The same rule for answers judged together from rows read before
// (store/check_batch.h): the buckets as read, taken in memory one answer
// after another, then written back as how many each gave, added to
// whatever the row holds by then. Verifiers that read a bucket at the
// same moment may each take its last share; none is ever lost.
class wrong_answers {
public:
    wrong_answers(int64_t now_ms, unsigned unit_per_hour, unsigned per_hour)
        : now_ms_(now_ms), unit_per_hour_(unit_per_hour), per_hour_(per_hour)
    {
    }
    // The buckets as read: a token's, and a token's for one unit.
    void token_row(const sql_row& r);       // id, wrong_until
    void token_unit_row(const sql_row& r);  // token_id, unit_number, wrong_until
    bool take(const std::string& token_id, uint64_t unit_number);
    // The writes, sent with the commit.
    void write(sql_connection& db) const;

private:
    int64_t now_ms_;
    unsigned unit_per_hour_;
    unsigned per_hour_;
    std::map<std::string, int64_t> tokens_;
    std::map<std::pair<std::string, uint64_t>, int64_t> token_units_;
    std::map<std::string, int64_t> taken_;
    std::map<std::pair<std::string, uint64_t>, int64_t> unit_taken_;
};

// Deletes up to `limit` buckets of token_units that no allowance needs
// after `before_ms` (0: all); how many went.
int64_t forget(sql_connection& db, int64_t before_ms, int64_t limit);

// What a verifier says of its limit on one unit's challenges a minute, at
// its start and at each reload: kept, one row a verifier, for a fence
// after a restore to count from. false when the store knew it already
// (the same value, or a later one).
bool record_unit_limit(sql_connection& db, const std::string& verifier, uint64_t per_minute, int64_t at_ms);
// The highest that any verifier said and what said it; 0 and "" for none.
std::pair<uint64_t, std::string> highest_unit_limit(sql_connection& db);

}  // namespace limits
