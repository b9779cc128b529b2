// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Renewing a unit's records with no gap. A renewal writes the unit a new
// file under a unit number of its own and leaves it pending: the old file
// keeps answering, and the first valid answer from the new one makes it
// the unit's file, in the same transaction that judges it; from then on
// the old records name no unit and are refused.
//
// Until then the service cannot know which file the unit holds, so every
// challenge must be answerable from either: the unit is asked one index,
// which names a fresh record in each. The device reads index i of a file
// of n records as record i mod n, so the new file is laid out turned: its
// record k stands where index base + k reads it, base being the index the
// unit was to be asked next. Both counters then move on together (each
// while its file has records left), and neither file's records are
// wasted. Each function runs inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sql.h"
#include "store/types.h"

// A renewal to register: the unit, its new file's number and count, and
// the index that file is laid out from.
struct planned_renewal {
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
    int64_t index_base = 0;
};

namespace renewals {

// The index each of these units is asked next, over both of its files:
// where a renewal's file is laid out from. input_error naming the first
// serial the store lacks, or that has a renewal pending unless `replace`.
std::vector<int64_t> next_indexes(sql_connection& db, const std::vector<std::string>& serials, bool replace);

// Leaves each new file pending beside its unit's current one, in place of
// a renewal pending before (whose file then answers nothing). The unit may
// have been asked more since its base was read: the file's first records
// are then passed over, as handed out. input_error when a unit has gone,
// or has been asked past the whole new file meanwhile.
void begin(sql_connection& db, const std::vector<planned_renewal>& renewals, int64_t now_ms);

// Drops the unit's pending renewal: its number, nullopt when none was.
std::optional<uint64_t> cancel(sql_connection& db, const std::string& serial);

// The pending file becomes the unit's own: `u` as the check read it,
// locked. Its old records are forgotten.
check_outcome::renewal make_current(sql_connection& db, const unit_status& u, const std::string& who);

}  // namespace renewals
