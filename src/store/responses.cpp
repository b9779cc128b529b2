// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/responses.h"

#include <utility>

namespace {

// A key held by PostgreSQL's lock of the transaction on a number made
// from the token and the key: released however the transaction ends, by
// a connection that dies too. Two keys that share the number (one in
// 2^64) wait for each other's answer.
const char* const HOLD = "SELECT pg_try_advisory_xact_lock(hashtextextended($1 || ' ' || $2, 0))";

}  // namespace

namespace responses {

const char* const HOLD_ALL =
    "SELECT w.t, w.k, pg_try_advisory_xact_lock(hashtextextended(w.t || ' ' || w.k, 0))"
    " FROM unnest($1::text[], $2::text[]) AS w(t, k)";
const char* const READ_ALL =
    "SELECT r.token_id, r.request_key, r.body_hash, r.status, r.body FROM unnest($1::text[], $2::text[]) AS w(t, k)"
    " CROSS JOIN LATERAL (SELECT * FROM kept_responses"
    " WHERE token_id = w.t AND request_key = w.k LIMIT 1) AS r";

bool hold(sql_connection& db, const request_key& k)
{
    if (db.engine() != sql_engine::postgresql) {
        return true;
    }
    const sql_result r = db.exec(HOLD, {k.token_id, k.key});
    return !r.rows.empty() && r.rows[0].at(0).value_or("") == "t";
}

found found_of(const sql_row& r, const request_key& k)
{
    if (r.at(0).value_or("") != k.body_hash) {
        return {key_state::other_body, {}};
    }
    return {key_state::replayed, {static_cast<int>(as_int(r.at(1))), r.at(2).value_or("")}};
}

std::optional<found> find(sql_connection& db, const request_key& k)
{
    const sql_result r = db.exec("SELECT body_hash, status, body FROM kept_responses WHERE token_id = $1 AND request_key = $2",
                                 {k.token_id, k.key});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return found_of(r.rows[0], k);
}

void keep(sql_connection& db, const request_key& k, const kept_response& r)
{
    db.exec("INSERT INTO kept_responses (token_id, request_key, body_hash, status, body, expires_at)"
            " VALUES ($1, $2, $3, $4, $5, $6)",
            {k.token_id, k.key, k.body_hash, int64_t{r.status}, r.body, k.kept_until_ms});
}

void keep_all_at_commit(sql_connection& db, const std::vector<std::pair<request_key, kept_response>>& kept)
{
    if (kept.empty()) {
        return;
    }
    std::vector<std::string> tokens, keys, hashes, bodies;
    std::vector<int64_t> statuses, until;
    for (const auto& [k, r] : kept) {
        tokens.push_back(k.token_id);
        keys.push_back(k.key);
        hashes.push_back(k.body_hash);
        statuses.push_back(r.status);
        bodies.push_back(r.body);
        until.push_back(k.kept_until_ms);
    }
    db.exec_at_commit({"INSERT INTO kept_responses (token_id, request_key, body_hash, status, body, expires_at)"
                       " SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::int[], $5::text[], $6::bigint[])",
                       {array_text(tokens), array_text(keys), array_text(hashes), array_text(statuses),
                        array_text(bodies), array_text(until)}});
}

int64_t prune(sql_connection& db, int64_t before_ms, int64_t limit)
{
    if (limit <= 0) {
        return db.exec("DELETE FROM kept_responses WHERE expires_at < $1", {before_ms}).affected;
    }
    return db
        .exec("DELETE FROM kept_responses WHERE (token_id, request_key) IN"
              " (SELECT token_id, request_key FROM kept_responses WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)",
              {before_ms, limit})
        .affected;
}

}  // namespace responses
