// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/responses.h"

namespace {

// The key as a row keeps it: a token's id is hexadecimal, so that the
// space cannot stand inside it.
std::string key_text(const request_key& k)
{
    return k.token_id + " " + k.key;
}

// A key held by PostgreSQL's lock of the transaction on a number made
// from its text: released however the transaction ends, by a connection
// that dies too. Two keys that share the number (one in 2^64) wait for
// each other's answer.
const char* const HOLD = "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";

// The check's claim of its challenge too: a row that keeps a response was
// used by the check that kept it.
const char* const KEEP_CHECKED =
    "UPDATE challenges SET used = 1, check_key = $2, check_hash = $3, check_body = $4"
    " WHERE id = $1 AND check_key IS NULL";

}  // namespace

namespace responses {

bool hold(sql_connection& db, const request_key& k)
{
    if (db.engine() != sql_engine::postgresql) {
        return true;
    }
    const sql_result r = db.exec(HOLD, {key_text(k)});
    return !r.rows.empty() && r.rows[0].at(0).value_or("") == "t";
}

std::optional<found> found_of(const sql_row& r, size_t at, const request_key& k, int status)
{
    if (r.at(at) != key_text(k)) {
        return std::nullopt;
    }
    if (r.at(at + 1) != k.body_hash) {
        return found{key_state::other_body, {}};
    }
    return found{key_state::replayed, {status, r.at(at + 2).value_or("")}};
}

std::optional<found> find_issued(sql_connection& db, const request_key& k)
{
    const sql_result r =
        db.exec("SELECT issue_key, issue_hash, issue_body FROM challenges WHERE issue_key = $1", {key_text(k)});
    return r.rows.empty() ? std::nullopt : found_of(r.rows[0], 0, k, ISSUED);
}

std::vector<sql_param> issued_columns(const request_key& k, const std::string& body)
{
    return {key_text(k), k.body_hash, body};
}

void keep_checked(sql_connection& db, const std::string& id, const request_key& k, const std::string& body)
{
    db.exec(KEEP_CHECKED, {id, key_text(k), k.body_hash, body});
}

void keep_checked_at_commit(sql_connection& db, const std::vector<checked>& kept)
{
    if (kept.empty()) {
        return;
    }
    std::vector<std::string> ids, keys, hashes, bodies;
    for (const checked& c : kept) {
        ids.push_back(c.challenge_id);
        keys.push_back(key_text(c.key));
        hashes.push_back(c.key.body_hash);
        bodies.push_back(c.body);
    }
    db.exec_at_commit({"UPDATE challenges SET used = 1, check_key = w.k, check_hash = w.h, check_body = w.b"
                       " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) AS w(id, k, h, b)"
                       " WHERE challenges.id = w.id AND challenges.check_key IS NULL",
                       {array_text(ids), array_text(keys), array_text(hashes), array_text(bodies)}});
}

}  // namespace responses
