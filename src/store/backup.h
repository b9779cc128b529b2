// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a restored store needs before it may judge again. A copy taken at
// time T knows nothing of what happened after T. The fence first replays
// the changes an operator or the service made since (store/journal.h:
// unit numbers handed out, units provisioned or replaced, locks, tokens),
// then moves each unit's counter past every record that could have been
// handed out since (the unit's limit times the time, plus one minute's
// burst, at most the unit's records), and closes every challenge the copy
// holds, so that none of the answers seen since is taken. Each function
// runs inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>

#include "store/journal.h"
#include "store/sql.h"

struct fence_outcome {
    int64_t units = 0;       // counters moved
    int64_t challenges = 0;  // open challenges closed
    uint32_t records = 0;    // how far each counter moved (fewer where a unit had fewer left)
    int64_t replayed = 0;    // changes replayed that the copy did not hold
};

namespace backup {

// Written into a copy when it is taken; cleared by the fence.
void mark_restore_point(sql_connection& db, int64_t taken_at_ms);
std::optional<int64_t> restore_point(sql_connection& db);

// `since_ms`: when the copy was taken; `per_minute`: the unit challenge
// limit the verifiers had (at least theirs). input_error when since_ms is
// in the future.
fence_outcome fence(sql_connection& db, int64_t since_ms, int64_t now_ms, unsigned per_minute);

// A change is written down a moment before it commits, and a copy may
// have begun while one was under way: the changes from this long before
// the copy's time on are replayed. One that the copy holds changes nothing.
inline constexpr int64_t REPLAY_MARGIN_MS = 3'600'000;

// Without the changes file, the unit numbers handed out since the copy are
// unknown: they are passed over by this many, more than any fleet
// provisions between a copy and its restore (2^45 numbers last 8,192 such
// restores).
inline constexpr uint64_t UNIT_NUMBERS_PAST_A_LOST_FILE = uint64_t{1} << 32;
void pass_unit_numbers_over(sql_connection& db);

// Applies the changes from `since_ms - REPLAY_MARGIN_MS` on, in time order
// (stable: one file's order stands); how many changed the store.
int64_t replay(sql_connection& db, std::vector<journal_entry> changes, int64_t since_ms);

}  // namespace backup
