// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Responses kept for requests sent with a key (types.h: request_key), so
// that a caller that lost one may send the request again and get it: the
// key is held while its request runs, the response kept in the same
// transaction as what the request did, found by the token and the key.
// Each function runs inside its caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/sql.h"
#include "store/types.h"

namespace responses {

// Holds the key until the transaction ends: false when a transaction of
// another connection holds it (PostgreSQL; on SQLite, whose writers take
// turns, a key is never found held).
bool hold(sql_connection& db, const request_key& k);

// What the store knows of the key: nullopt when it is fresh, else
// replayed with the response kept, or other_body when the key came with
// another body.
struct found {
    key_state state = key_state::replayed;
    kept_response response;
};
std::optional<found> find(sql_connection& db, const request_key& k);
found found_of(const sql_row& r, const request_key& k);  // a row of READ_ALL's body_hash, status, body

void keep(sql_connection& db, const request_key& k, const kept_response& r);

// The same for many keys at once (PostgreSQL's batches): $1 the tokens'
// ids, $2 the keys, as arrays. HOLD_ALL gives token_id, key, held ("t"
// or "f"); READ_ALL token_id, key, body_hash, status, body.
extern const char* const HOLD_ALL;
extern const char* const READ_ALL;
void keep_all_at_commit(sql_connection& db, const std::vector<std::pair<request_key, kept_response>>& kept);

// Forgets up to `limit` responses kept until before `before_ms` (0: all).
int64_t prune(sql_connection& db, int64_t before_ms, int64_t limit);

}  // namespace responses
