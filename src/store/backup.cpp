// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/backup.h"

#include <algorithm>
#include <string>

#include "codec/formats.h"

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
    out.units = db.exec("UPDATE units SET next_index = CASE WHEN next_index + $1 > records THEN records"
                        " ELSE next_index + $1 END WHERE next_index < records",
                        {most})
                    .affected;
    out.challenges = db.exec("UPDATE challenges SET used = 1 WHERE used = 0").affected;
    db.exec("DELETE FROM restore_point");
    return out;
}

}  // namespace backup
