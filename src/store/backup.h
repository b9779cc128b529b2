// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a restored store needs before it may judge again. A copy holds the
// changes numbered up to its count (store/journal.h) and knows nothing of
// what happened after. The fence first replays the lines of the changes
// files numbered above the copy's count (unit numbers handed out, units
// provisioned, replaced or renewed, locks, tokens, the verifiers' limits),
// then moves each unit's counter past every record that could have been
// handed out since the copy's time (the highest limit in force since,
// times the time, plus one minute's burst, at most the unit's records),
// and closes every challenge the copy holds, so that none of the answers
// seen since is taken.
//
// A replay only moves the store forward: a serial's unit number only
// rises (numbers are handed out in increasing order), so a line about a
// number no newer than what the store holds changes nothing; a renewal is
// replaced only by a newer number, and none that a line cancelled comes
// back; a token that a line revoked is never added again; locks,
// retirements and marks, and what undoes them, stand in the order their
// changes committed. Replaying the same lines again, in any order, or
// onto a store that holds them, changes nothing. Each function runs
// inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/journal.h"
#include "store/sql.h"

struct fence_outcome {
    int64_t units = 0;       // counters moved
    int64_t challenges = 0;  // open challenges closed
    uint32_t records = 0;    // how far each counter moved (fewer where a unit had fewer left)
    int64_t replayed = 0;    // changes replayed that the copy did not hold
    uint64_t per_minute = 0;  // the limit counted with
    std::string per_minute_from;  // and what said it
};

namespace backup {

// Written into a copy when it is taken; cleared by the fence.
void mark_restore_point(sql_connection& db, int64_t taken_at_ms);
std::optional<int64_t> restore_point(sql_connection& db);

// The store's count of changes, and when it began (0, 0 for a store that
// has none yet).
struct changes_count {
    uint64_t last = 0;
    int64_t started_at_ms = 0;
};
changes_count count_of(sql_connection& db);

// `since_ms`: when the copy was taken; `per_minute`: the highest unit
// challenge limit in force since. input_error when since_ms is in the
// future.
fence_outcome fence(sql_connection& db, int64_t since_ms, int64_t now_ms, uint64_t per_minute);

// Lines written before the count began carry no number. A copy taken
// before then gets them from this long before its time on (a change is
// written down a moment before it commits, and a copy may have begun
// while one was under way); one that it holds changes nothing.
inline constexpr int64_t REPLAY_MARGIN_MS = 3'600'000;

// Without the changes file, the unit numbers handed out since the copy are
// unknown: they are passed over by this many, more than any fleet
// provisions between a copy and its restore (2^45 numbers last 8,192 such
// restores).
inline constexpr uint64_t UNIT_NUMBERS_PAST_A_LOST_FILE = uint64_t{1} << 32;
void pass_unit_numbers_over(sql_connection& db);

// The lines a store of `count`, copied at `since_ms`, lacks, in the order
// their changes committed.
std::vector<journal_entry> missing(const std::vector<journal_entry>& changes, const changes_count& count,
                                   int64_t since_ms);

// Applies the lines the store lacks, each with its audit line marked as
// replayed, and takes the store's count to the highest number given.
struct replayed {
    int64_t applied = 0;         // lines that changed the store
    uint64_t highest_limit = 0;  // the highest verifier limit among them
};
replayed replay(sql_connection& db, const std::vector<journal_entry>& changes, int64_t since_ms);

}  // namespace backup
