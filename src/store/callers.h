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
void write_audit(sql_connection& db, const audit_entry& e);
std::vector<audit_entry> audit_trail(sql_connection& db);

}  // namespace callers
