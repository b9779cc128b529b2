// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Challenges and the answers to them: issuing one (a unit's next record,
// or none in the anonymous flow), judging an answer and writing what the
// verdict rules say, forgetting challenges long expired. Each function
// runs inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "store/sql.h"
#include "store/types.h"

namespace checks {

issued_challenge issue(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s,
                       const issue_limit& limit);
// The same with a key: the response to the first kept, a retry given it
// (issued_challenge::key replayed, nothing issued); issue_refused for a key
// still held or that came with another body.
issued_challenge issue_once(sql_connection& db, const std::optional<std::string>& serial, int64_t now_ms,
                            int64_t ttl_s, const issue_limit& limit, const keyed_issue& keyed);

// One answer, judged by the verdict rules (fleet/verdict.h) from facts
// read with the rows they concern locked, and its outcome written. With
// the item's key, the response is kept on the challenge's row; a
// challenge answered before with that key gives the response kept
// (check_outcome::key), with nothing more read or written.
check_outcome answer_once(sql_connection& db, const key_generations& keys, const check_item& item, int64_t now_ms,
                          const failure_rules& rules);
// Closes a challenge whose answer could not be written down (its lock's
// line refused by the changes file): it is not judged, and not open to be
// sent again for as long as the file refuses.
void close(sql_connection& db, const std::string& challenge_id);

// Deletes challenges that expired before `before_ms` (at most `limit`, 0:
// all), and the responses and allowances of that time.
int64_t prune(sql_connection& db, int64_t before_ms, int64_t limit);

}  // namespace checks
