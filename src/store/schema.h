// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store's tables, one list of statements per version, and the step
// that brings a store of any older version up to this one.
#pragma once

#include "store/sql.h"

inline constexpr int STORE_SCHEMA_VERSION = 5;

namespace schema {

// Applies the versions the store lacks, in one transaction that
// PostgreSQL serialises between processes. Without `create`, a store that
// has no schema yet is refused (input_error); a newer schema than this
// program knows is refused either way.
void migrate(sql_connection& db, bool create);

}  // namespace schema
