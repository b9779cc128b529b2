// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/callers.h"

namespace callers {

void add_token(sql_connection& db, const token_row& t, int64_t now_ms)
{
    try {
        db.exec("INSERT INTO tokens (id, name, role, secret_hash, created_at) VALUES ($1, $2, $3, $4, $5)",
                {t.id, t.name, t.role, t.secret_hash, now_ms});
    } catch (const store_error& e) {
        if (e.fault == store_fault::constraint) {
            input_error("a token named " + t.name + " exists");
        }
        throw;
    }
}

std::optional<token_row> token(sql_connection& db, const std::string& id)
{
    const sql_result r = db.exec("SELECT id, name, role, secret_hash FROM tokens WHERE id = $1", {id});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return token_row{r.rows[0].at(0).value_or(""), r.rows[0].at(1).value_or(""), r.rows[0].at(2).value_or(""),
                     r.rows[0].at(3).value_or("")};
}

void write_audit(sql_connection& db, const audit_entry& e)
{
    db.exec("INSERT INTO audit (at, token_name, action, subject) VALUES ($1, $2, $3, $4)",
            {e.at_ms, e.who, e.action, e.subject});
}

std::vector<audit_entry> audit_trail(sql_connection& db)
{
    std::vector<audit_entry> out;
    for (const sql_row& r : db.exec("SELECT at, token_name, action, subject FROM audit ORDER BY at").rows) {
        out.push_back({as_int(r.at(0)), r.at(1).value_or(""), r.at(2).value_or(""), r.at(3).value_or("")});
    }
    return out;
}

}  // namespace callers
