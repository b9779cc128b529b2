// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Challenge limits that every verifier of a fleet shares, because they are
// counted in the store: challenges for one unit, anonymous challenges for
// one token, each at most `per_minute` a minute and at most that many at
// once (a bucket of `per_minute` refilled at that rate).
//
// A row keeps one number: the time up to which its allowance is spent
// ("until", nanoseconds since the epoch). A challenge moves it on by
// 1/per_minute of a minute from whichever is later, itself or now, and is
// allowed when that leaves it at most a minute ahead of now. Nothing else is
// kept, so the count costs no rows, and a row whose time has passed is as
// good as a fresh one. Each function runs inside its caller's transaction;
// the row stays locked until it commits, which is what makes two verifiers
// count as one.
#pragma once

#include <cstdint>
#include <string>

#include "store/sql.h"

namespace limits {

// false, nothing taken, when the unit's allowance is spent or the unit
// is not there.
bool take_unit_challenge(sql_connection& db, const std::string& serial, int64_t now_ms, unsigned per_minute);
// The same for a token's anonymous challenges.
bool take_anonymous_challenge(sql_connection& db, const std::string& token_id, int64_t now_ms, unsigned per_minute);

}  // namespace limits
