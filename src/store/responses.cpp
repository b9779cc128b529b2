// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/responses.h"

#include <utility>

#include "access/token.h"
#include "bytes/bytes.h"

namespace {

// 16 bytes: two different keys (or bodies) meet by chance once in 2^64
// pairs of one caller's own, and one made to meet another's key costs
// 2^128 tries.
constexpr size_t KEPT_DIGEST = 16;

std::string kept_digest(const byte_string& sha256)
{
    return to_base64(byte_string(sha256.begin(), sha256.begin() + KEPT_DIGEST));
}

std::string digest_of(const std::string& text)
{
    return kept_digest(sha256_of(text));
}

// A key held by PostgreSQL's lock of the transaction on a number made
// from its digest: released however the transaction ends, by a
// connection that dies too. Two keys that share the number (one in 2^64)
// wait for each other's answer.
const char* const HOLD = "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))";

// Rows of schema 6 and before, which kept a key's text and the body's
// whole SHA-256 (digest_old_forms), a page of them at a time.
const char* const OLD_FORMS =
    "SELECT id, issue_key, issue_hash, check_key, check_hash FROM challenges"
    " WHERE id > $1 AND (issue_key IS NOT NULL OR check_key IS NOT NULL) ORDER BY id LIMIT 1000";

// The check's claim of its challenge too: a row that keeps a response was
// used by the check that kept it.
const char* const KEEP_CHECKED =
    "UPDATE challenges SET used = 1, check_key = $2, check_hash = $3, check_body = $4"
    " WHERE id = $1 AND check_key IS NULL";

}  // namespace

namespace responses {

request_key key_of(const std::string& token_id, const std::string& key, const std::string& body)
{
    // A token's id is hexadecimal: the space cannot stand inside it.
    return {digest_of(token_id + " " + key), digest_of(body)};
}

bool hold(sql_connection& db, const request_key& k)
{
    if (db.engine() != sql_engine::postgresql) {
        return true;
    }
    const sql_result r = db.exec(HOLD, {k.key_digest});
    return !r.rows.empty() && r.rows[0].at(0).value_or("") == "t";
}

std::optional<found> found_of(const sql_row& r, size_t at, const request_key& k, int status)
{
    if (r.at(at) != k.key_digest) {
        return std::nullopt;
    }
    if (r.at(at + 1) != k.body_digest) {
        return found{key_state::other_body, {}};
    }
    return found{key_state::replayed, {status, r.at(at + 2).value_or("")}};
}

std::optional<found> find_issued(sql_connection& db, const request_key& k)
{
    const sql_result r =
        db.exec("SELECT issue_key, issue_hash, issue_body FROM challenges WHERE issue_key = $1", {k.key_digest});
    return r.rows.empty() ? std::nullopt : found_of(r.rows[0], 0, k, ISSUED);
}

std::vector<sql_param> issued_columns(const request_key& k, const std::string& body)
{
    return {k.key_digest, k.body_digest, body};
}

void keep_checked(sql_connection& db, const std::string& id, const request_key& k, const std::string& body)
{
    db.exec(KEEP_CHECKED, {id, k.key_digest, k.body_digest, body});
}

void keep_checked_at_commit(sql_connection& db, const std::vector<checked>& kept)
{
    if (kept.empty()) {
        return;
    }
    std::vector<std::string> ids, keys, hashes, bodies;
    for (const checked& c : kept) {
        ids.push_back(c.challenge_id);
        keys.push_back(c.key.key_digest);
        hashes.push_back(c.key.body_digest);
        bodies.push_back(c.body);
    }
    db.exec_at_commit({"UPDATE challenges SET used = 1, check_key = w.k, check_hash = w.h, check_body = w.b"
                       " FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) AS w(id, k, h, b)"
                       " WHERE challenges.id = w.id AND challenges.check_key IS NULL",
                       {array_text(ids), array_text(keys), array_text(hashes), array_text(bodies)}});
}

void digest_old_forms(sql_connection& db)
{
    // The key's text ("TOKENID KEY") as key_of digests it, and the body's
    // SHA-256 in hex, of which the digest is the first bytes. A pair that
    // does not read so is forgotten: a retry of it is a new request.
    const auto pair = [](const std::optional<std::string>& text, const std::optional<std::string>& hex) {
        const auto sha256 = hex ? from_hex(*hex) : std::nullopt;
        if (!text || !sha256 || sha256->size() < KEPT_DIGEST) {
            return std::pair<sql_param, sql_param>{nullptr, nullptr};
        }
        return std::pair<sql_param, sql_param>{digest_of(*text), kept_digest(*sha256)};
    };
    std::string after;
    for (;;) {
        const sql_result r = db.exec(OLD_FORMS, {after});
        for (const sql_row& row : r.rows) {
            after = row.at(0).value_or("");
            const auto issued = pair(row.at(1), row.at(2));
            const auto checked = pair(row.at(3), row.at(4));
            db.exec("UPDATE challenges SET issue_key = $2, issue_hash = $3, check_key = $4, check_hash = $5"
                    " WHERE id = $1",
                    {after, issued.first, issued.second, checked.first, checked.second});
        }
        if (r.rows.size() < 1000) {
            return;
        }
    }
}

}  // namespace responses
