// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the store's operations take and give, in one place: its callers
// see them through store.h, its units (schema, units, checks, callers)
// build them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bytes/error.h"
#include "fleet/answer.h"
#include "fleet/verdict.h"
#include "store/sql.h"

inline constexpr uint32_t CHALLENGE_BYTES = 16;
inline constexpr int64_t DEFAULT_CHALLENGE_TTL_S = 60;

struct unit_status {
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
    uint32_t next_index = 0;  // records below it were handed out (identified flow)
    uint32_t records_left = 0;  // records the identified flow may still hand out
    uint32_t failures = 0;    // wrong answers in a row
    bool locked = false;
    bool imported = false;
};

// A unit to register: its serial, the number reserved for it, how many
// records its file holds.
struct new_unit {
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
};

struct issued_challenge {
    std::string id;
    std::string challenge;  // the base64 word the unit answers
    std::optional<std::string> unit;
    std::optional<uint32_t> index;  // identified flow: the record to answer from
    int64_t expires_at_ms = 0;      // milliseconds since the epoch
};

// This machine's clock in milliseconds since the epoch: what issue and
// check take as now, and what expiries are counted in.
int64_t clock_ms();

// Serials and token names go into messages, logs and the audit trail: 1 to
// 64 letters, digits and ._:- characters, nothing a terminal or a log
// would read as more than text.
bool plain_name(const std::string& name);

// Milliseconds since the epoch as RFC 3339 UTC text, as expiries are shown:
// 2026-12-17T06:40:00.123Z.
std::string utc_time(int64_t ms);
// The same text back, the milliseconds optional (2027-06-30T00:00:00Z);
// nullopt for anything else, a time in another zone included.
std::optional<int64_t> parse_utc_time(const std::string& text);

struct check_outcome {
    verdict result = verdict::challenge_unknown;
    std::optional<std::string> unit;
    std::optional<uint32_t> index;
    std::optional<uint64_t> locked_unit;  // the unit this answer locked
};

// One answer of several checked together (store::check_batch).
struct check_item {
    std::string challenge_id;
    f1_answer_fields answer;
};
// A check of a batch: its outcome, or why the store could not judge it.
using batch_outcome = std::variant<check_outcome, store_error>;

// A caller of the service: its token's id, a name for people, its role
// ("check" or "admin") and the SHA-256 of its secret.
struct token_row {
    std::string id;
    std::string name;
    std::string role;
    std::string secret_hash;
    std::optional<int64_t> expires_at_ms;  // refused from then on; nullopt: until revoked
    int64_t created_at_ms = 0;
};

// An admin action: who (the token's name), what, to which unit, when.
struct audit_entry {
    int64_t at_ms = 0;
    std::string who;
    std::string action;
    std::string subject;
};

// Why no challenge was issued: for a unit, or for a caller's anonymous
// challenge.
enum class issue_refusal { unknown_unit, unit_locked, records_used_up, rate_limited, unknown_caller };
struct issue_refused : admin_error {
    issue_refusal reason = issue_refusal::unknown_unit;
};

// What a challenge is counted against (store/limits.h): its unit's
// challenges, or for an anonymous one the anonymous challenges of the
// token `caller`; at most `per_minute` a minute. 0: no limit.
struct issue_limit {
    unsigned per_minute = 0;
    std::string caller;
};

struct store_options {
    // The longest any one wait on the store may take: connecting, a
    // statement, a lock, SQLite's wait for another process's write. Past
    // it the operation fails as store_fault::unavailable.
    std::chrono::milliseconds timeout{30000};
    // The changes file (store/journal.h): "" for the default, which is
    // PATH.changes beside a SQLite store's file and none for PostgreSQL.
    std::string changes;
};
