// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/limits.h"

namespace {

constexpr int64_t MINUTE_NS = 60'000'000'000;

// $1 the row's key, $2 now, $3 one challenge's share of a minute, $4 now
// plus a minute. The same rule on both rows; only the names differ.
const char* const TAKE_UNIT =
    "UPDATE units SET challenges_until = (CASE WHEN challenges_until > $2 THEN challenges_until ELSE $2 END) + $3"
    " WHERE serial = $1 AND (CASE WHEN challenges_until > $2 THEN challenges_until ELSE $2 END) + $3 <= $4";
const char* const TAKE_ANONYMOUS =
    "UPDATE tokens SET anonymous_until = (CASE WHEN anonymous_until > $2 THEN anonymous_until ELSE $2 END) + $3"
    " WHERE id = $1 AND (CASE WHEN anonymous_until > $2 THEN anonymous_until ELSE $2 END) + $3 <= $4";

bool take(sql_connection& db, const char* statement, const std::string& key, int64_t now_ms, unsigned per_minute)
{
    const int64_t now = now_ms * 1'000'000;
    // Rounded down, so that a full allowance is exactly per_minute.
    const int64_t share = MINUTE_NS / (per_minute == 0 ? 1 : per_minute);
    return db.exec(statement, {key, now, share, now + MINUTE_NS}).affected == 1;
}

}  // namespace

namespace limits {

bool take_unit_challenge(sql_connection& db, const std::string& serial, int64_t now_ms, unsigned per_minute)
{
    return take(db, TAKE_UNIT, serial, now_ms, per_minute);
}

bool take_anonymous_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute)
{
    return take(db, TAKE_ANONYMOUS, token_id, now_ms, per_minute);
}

}  // namespace limits
