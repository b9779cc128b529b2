// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a restored store needs before it may judge again. A copy taken at
// time T knows nothing of the records handed out after T: answers seen
// since would be taken again. The fence moves each unit's counter past
// every record that could have been handed out since (the unit's limit
// times the time, plus one minute's burst, at most the unit's records),
// and closes every challenge the copy holds, so that none of those answers
// is taken. Each function runs inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>

#include "store/sql.h"

struct fence_outcome {
    int64_t units = 0;       // counters moved
    int64_t challenges = 0;  // open challenges closed
    uint32_t records = 0;    // how far each counter moved (fewer where a unit had fewer left)
};

namespace backup {

// Written into a copy when it is taken; cleared by the fence.
void mark_restore_point(sql_connection& db, int64_t taken_at_ms);
std::optional<int64_t> restore_point(sql_connection& db);

// `since_ms`: when the copy was taken; `per_minute`: the unit challenge
// limit the verifiers had (at least theirs). input_error when since_ms is
// in the future.
fence_outcome fence(sql_connection& db, int64_t since_ms, int64_t now_ms, unsigned per_minute);

}  // namespace backup
