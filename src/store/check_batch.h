// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Answers judged together on PostgreSQL, the rows of all read at once:
// BEGIN and every read in one round trip, the writes sent with the COMMIT
// in another, whatever the number of answers, and one commit for all.
// Each answer is judged as if checked alone, in the order given
// (store/answers.h has the one way rows become a verdict):
//   - an answer that shares a challenge or a unit with one before it in
//     the batch starts a new wave: each wave is a transaction of its own,
//     committed before the next reads, so that a later answer sees what an
//     earlier one wrote;
//   - an answer the store cannot judge (a sealed seed that does not open)
//     fails alone and writes nothing;
//   - a wave the store refuses as a whole (a constraint, or an answer
//     found to touch another's unit only once their rows are read) is
//     judged again one answer a transaction, so that each fails alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fleet/fleet.h"
#include "store/sql.h"
#include "store/types.h"

namespace check_batch {

// Called with a transaction's outcomes before it commits; what it throws
// undoes the transaction.
using before_commit = std::function<void(const std::vector<batch_outcome>&)>;

// Runs its own transactions. Throws, with the wave at hand undone, only
// when the store is unavailable or stays busy.
std::vector<batch_outcome> judge_together(sql_connection& db, const key_generations& keys,
                                          const std::vector<check_item>& items,
                                          int64_t now_ms, const failure_rules& rules, const before_commit& hook = {});

}  // namespace check_batch
