// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store's tables, one list of statements per version, and the step
// that brings a store of any older version up to this one.
#pragma once

#include <chrono>
#include <string>

#include "store/sql.h"

inline constexpr int STORE_SCHEMA_VERSION = 11;
// The schema of the release before this one, which a verifier of this one
// serves until keyresp-admin migrate runs (docs/operating.md, Upgrading):
// a schema step adds what the older release does not read (expand), and
// takes away what it reads only a release later (contract).
inline constexpr int STORE_SCHEMA_SERVED_FROM = 10;
// The schema that began numbering the changes and recording the
// verifiers' unit limits (tables changes_counted and unit_limits).
inline constexpr int SCHEMA_CHANGES_COUNTED = 11;

// How long a migration's statements and waits may take: one may rewrite
// a table of every unit, half a minute for 10^7 units on two cores, far
// beyond what a request may wait for the store.
inline constexpr std::chrono::milliseconds MIGRATION_TIMEOUT = std::chrono::minutes(10);

namespace schema {

// Whether the store lacks a version this program knows (with `create`, a
// store without any schema too): then migrate on a connection opened with
// MIGRATION_TIMEOUT.
bool behind(sql_connection& db, bool create);

// The store's schema version: 0 for a store with no schema yet.
int64_t version(sql_connection& db);

// The refusal of a store whose schema `version` is newer than this
// program knows (input_error), with what to do.
[[noreturn]] void refuse_newer(int64_t version);

// Applies the versions the store lacks, in one transaction that
// PostgreSQL serialises between processes, with an audit line naming
// `who` (store-create, or migrate from one version to this one). Without
// `create`, a store that has no schema yet is refused (input_error);
// without `upgrade`, a store of an older schema is (migrations are the
// operator's: keyresp-admin migrate); a newer schema than this program
// knows is refused either way. Each refusal names both versions and what
// to do.
// A store of a schema from `oldest` on is left as it is. Returns the
// schema the store is at afterwards.
int64_t migrate(sql_connection& db, bool create, const std::string& who, bool upgrade, int64_t oldest = 0);

}  // namespace schema
