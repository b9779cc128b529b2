// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/callers.h"

namespace callers {

namespace {

// An unset time goes in as SQL NULL, which token_of reads back as no expiry; 0 is a set time and
// stays 0.
sql_param optional_time(std::optional<int64_t> ms)
{
    return ms ? sql_param{*ms} : sql_param{nullptr};
}

// A row of id, name, role, secret_hash, expires_at, created_at, serials.
token_row token_of(const sql_row& r)
{
    // Columns are read by position, so both SELECTs below must keep this order. Column 4, the
    // expiry, is passed over here because it may be NULL.
    token_row t{r.at(0).value_or(""), r.at(1).value_or(""), r.at(2).value_or(""), r.at(3).value_or(""),
                std::nullopt, as_int(r.at(5)), r.at(6).value_or("")};
    if (r.at(4)) {
        t.expires_at_ms = as_int(r.at(4));
    }
    return t;
}

}  // namespace

void add_token(sql_connection& db, const token_row& t, int64_t now_ms)
{
    try {
        // created_at comes from now_ms, whatever t.created_at_ms holds. Empty serials are stored
        // as NULL, which token_of turns back into an empty string.
        db.exec("INSERT INTO tokens (id, name, role, secret_hash, created_at, expires_at, serials)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7)",
                {t.id, t.name, t.role, t.secret_hash, now_ms, optional_time(t.expires_at_ms),
                 t.serials.empty() ? sql_param{nullptr} : sql_param{t.serials}});
    } catch (const store_error& e) {
        // Only a constraint fault is put down to the name; other faults reach the caller
        // unchanged.
        if (e.fault == store_fault::constraint) {
            input_error("a token named " + t.name + " exists");
        }
        throw;
    }
}

std::optional<token_row> token(sql_connection& db, const std::string& id)
{
    const sql_result r =
        db.exec("SELECT id, name, role, secret_hash, expires_at, created_at, serials FROM tokens WHERE id = $1", {id});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return token_of(r.rows[0]);
}

std::vector<token_row> tokens(sql_connection& db)
{
    std::vector<token_row> out;
    // The '' stands in the hash's place, so that token_of still finds expires_at at 4 and the
    // columns after it.
    for (const sql_row& r : db.exec("SELECT id, name, role, '', expires_at, created_at, serials FROM tokens ORDER BY name").rows) {
        out.push_back(token_of(r));
    }
    return out;
}

bool revoke_token(sql_connection& db, const std::string& name)
{
    return db.exec("DELETE FROM tokens WHERE name = $1", {name}).affected == 1;
}

bool set_token_expiry(sql_connection& db, const std::string& name, std::optional<int64_t> expires_at_ms)
{
    // nullopt writes NULL and so removes an expiry. The count of rows matched, not the value
    // written, tells whether the name exists.
    return db.exec("UPDATE tokens SET expires_at = $2 WHERE name = $1", {name, optional_time(expires_at_ms)})
               .affected == 1;
}

namespace {

// Shared by both writers, which must give the four parameters in this order.
const char* const WRITE_AUDIT = "INSERT INTO audit (at, token_name, action, subject) VALUES ($1, $2, $3, $4)";

}  // namespace

void write_audit(sql_connection& db, const audit_entry& e)
{
    db.exec(WRITE_AUDIT, {e.at_ms, e.who, e.action, e.subject});
}

void write_audit_at_commit(sql_connection& db, const audit_entry& e)
{
    db.exec_at_commit({WRITE_AUDIT, {e.at_ms, e.who, e.action, e.subject}});
}

std::vector<audit_entry> audit_trail(sql_connection& db, const audit_filter& filter)
{
    // A bound not set is NULL, and lets every line through.
    const sql_param none = nullptr;
    const auto or_none = [&](const auto& v) { return v ? sql_param(*v) : none; };
    std::vector<audit_entry> out;
    // Times run from since_ms up to but not including until_ms: 10 to 30 takes 10 and 20. Names
    // are compared with substr, not LIKE, so % or _ in one matches only itself. The offsets are
    // the lengths of the fixed text: ' (login ' and ')' make 9, so for dave the last 13 characters
    // must be ' (login dave)', and ave fails on the space before the bracket. The length tests
    // require something ahead of that ending. Lines of the same millisecond come in no set order.
    for (const sql_row& r :
         db.exec("SELECT at, token_name, action, subject FROM audit"
                 " WHERE (CAST($1 AS BIGINT) IS NULL OR at >= $1) AND (CAST($2 AS BIGINT) IS NULL OR at < $2)"
                 " AND (CAST($3 AS TEXT) IS NULL OR token_name = $3 OR token_name = 'keyresp-admin:' || $3"
                 "      OR substr(token_name, 1, length($3) + 1) = $3 || '@'"
                 // A person claimed, and the login or user the kernel
                 // named beside it: keyresp-admin:CLAIM (login NAME).
                 "      OR substr(token_name, 1, length($3) + 16) = 'keyresp-admin:' || $3 || ' ('"
                 "      OR (length(token_name) > length($3) + 9"
                 "          AND substr(token_name, length(token_name) - length($3) - 8) = ' (login ' || $3 || ')')"
                 "      OR (length(token_name) > length($3) + 8"
                 "          AND substr(token_name, length(token_name) - length($3) - 7) = ' (user ' || $3 || ')'))"
                 " AND (CAST($4 AS TEXT) IS NULL OR action = $4)"
                 " ORDER BY at",
                 {or_none(filter.since_ms), or_none(filter.until_ms), or_none(filter.who), or_none(filter.action)})
             .rows) {
        out.push_back({as_int(r.at(0)), r.at(1).value_or(""), r.at(2).value_or(""), r.at(3).value_or("")});
    }
    return out;
}

}  // namespace callers
