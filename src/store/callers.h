// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Who may call the service and what they did: tokens (their secrets'
// hashes only) and the audit trail. Each function runs inside its caller's
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sql.h"
#include "store/types.h"

namespace callers {

// input_error for a name that another token has.
void add_token(sql_connection& db, const token_row& t, int64_t now_ms);
std::optional<token_row> token(sql_connection& db, const std::string& id);
// Every token, by name; secrets' hashes left out.
std::vector<token_row> tokens(sql_connection& db);
// false for a name no token has.
bool revoke_token(sql_connection& db, const std::string& name);
bool set_token_expiry(sql_connection& db, const std::string& name, std::optional<int64_t> expires_at_ms);
void write_audit(sql_connection& db, const audit_entry& e);
// The same, sent with the commit (a check's writes go so on PostgreSQL).
void write_audit_at_commit(sql_connection& db, const audit_entry& e);
// The lines `filter` lets through, oldest first.
std::vector<audit_entry> audit_trail(sql_connection& db, const audit_filter& filter = {});

}  // namespace callers
