// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Responses kept for requests sent with a key (types.h: request_key), so
// that a caller that lost one may send the request again and get it: the
// response is kept, in the same transaction as what the request did, on
// the row of the challenge it issued or answered (and pruned with it). A check is found again by the
// challenge its body names (a key names one check of one challenge: the
// same key in a check of another challenge is that check's own); a
// challenge issued, by its key. Each function runs inside its caller's
// transaction.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/types.h"

namespace responses {

inline constexpr int ISSUED = 201;
inline constexpr int CHECKED = 200;

// A request's key as rows keep it: the first 16 bytes of the SHA-256 of
// the token's id with the key, and of the body, in base64 (24 characters
// each), so that a kept response adds few bytes to the row it is kept
// on, whatever the key's length.
request_key key_of(const std::string& token_id, const std::string& key, const std::string& body);

// Holds the key of a challenge to issue until the transaction ends: false
// when a transaction of another connection holds it (PostgreSQL; on
// SQLite, whose writers take turns, a key is never found held). A check
// needs none: the row of the challenge it answers is held instead.
bool hold(sql_connection& db, const request_key& k);

// What the store knows of the key, from a row's key, body hash and body:
// nullopt when the row has none for it, else replayed with the response
// kept, or other_body when the key came with another body.
struct found {
    key_state state = key_state::replayed;
    kept_response response;
};
std::optional<found> found_of(const sql_row& r, size_t at, const request_key& k, int status);

// A challenge issued with the key, if any.
std::optional<found> find_issued(sql_connection& db, const request_key& k);
// The columns and values that keep an issued challenge's response, for its
// INSERT.
std::vector<sql_param> issued_columns(const request_key& k, const std::string& body);

// Keeps a check's response on its challenge's row and marks the challenge
// used, in one write of the row, unless the row keeps another's (the
// first check of a challenge is the one kept). The check read the row
// held, without writing it: a keyed check writes its row once, as a check
// without a key does.
void keep_checked(sql_connection& db, const std::string& id, const request_key& k, const std::string& body);
struct checked {
    std::string challenge_id;
    request_key key;
    std::string body;
};
void keep_checked_at_commit(sql_connection& db, const std::vector<checked>& kept);

// Rewrites what rows of an older schema keep of their keys (the key's
// text, the body's whole SHA-256) as key_of makes it, so that a request
// retried across the upgrade still finds its response.
void digest_old_forms(sql_connection& db);

}  // namespace responses
