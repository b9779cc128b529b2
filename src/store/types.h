// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the store's operations take and give, in one place: its callers
// see them through store.h, its units (schema, units, checks, callers)
// build them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes/error.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "fleet/verdict.h"
#include "store/sql.h"

inline constexpr uint32_t CHALLENGE_BYTES = 16;
inline constexpr int64_t DEFAULT_CHALLENGE_TTL_S = 60;

// A renewal's file, written and not yet heard from (store/renewals.h):
// under a unit number of its own, laid out from index_base like a
// unit's, with its own counter.
struct pending_file {
    uint64_t unit_number = 0;
    uint32_t records = 0;
    uint32_t next_index = 0;
    int64_t index_base = 0;
    int64_t since_ms = 0;
    uint32_t records_left = 0;  // units::find only
    uint32_t generation = 1;    // of the fleet key it is derived from
};

// The fleet keys a process was given (several --fleet-key), each the key
// of one generation of the store's: a unit's records are judged under its
// generation's key. One fleet is a set of one.
struct fleet_keyset {
    std::vector<const fleet*> fleets;
    fleet_keyset(const fleet& f) : fleets{&f} {}  // NOLINT: one key is the usual case
    explicit fleet_keyset(std::vector<const fleet*> all) : fleets(std::move(all)) {}
    explicit fleet_keyset(const std::vector<fleet>& all)
    {
        for (const fleet& f : all) {
            fleets.push_back(&f);
        }
    }
};
// The same, each with its generation, as the store resolved them.
struct key_generation {
    uint32_t generation = 1;
    const fleet* keys = nullptr;
    bool compromised = false;  // marked so from a time now past: its records' answers are refused
};
using key_generations = std::vector<key_generation>;
// A generation as the store keeps it.
struct key_generation_row {
    uint32_t generation = 1;
    std::string key_id;  // hex
    int64_t added_at_ms = 0;
    bool current = false;
    std::optional<int64_t> retired_at_ms = {};       // no unit uses it, and none may
    std::optional<int64_t> compromised_from_ms = {};  // its records' answers refused from then on
};

struct unit_status {
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
    uint32_t next_index = 0;  // records below it were handed out (identified flow)
    uint32_t records_left = 0;  // records the identified flow may still hand out
    uint32_t failures = 0;    // wrong answers in a row
    bool locked = false;
    bool imported = false;
    std::optional<int64_t> retired_at_ms = {};  // taken out of service then (keyresp-admin retire)
    std::string retired_reason = {};            // as the operator gave it (units::find only)
    // The unit is asked for record index_base + i to answer from record i
    // of its file: 0 but for a file that a renewal made.
    int64_t index_base = 0;
    std::optional<pending_file> pending = {};
    uint32_t generation = 1;  // of the fleet key its records are derived from (imported: sealed under)
};

// A unit to register: its serial, the number reserved for it, how many
// records its file holds.
struct new_unit {
    std::string serial;
    uint64_t unit_number = 0;
    uint32_t records = 0;
};

// A request that a caller may send again (an Idempotency-Key), as rows
// keep it (responses::key_of makes one): a digest of the token it came
// with and the key, and one of its body. The response to the first is
// kept with them, in the same transaction as what it did, and is the
// answer to every retry.
struct request_key {
    std::string key_digest;
    std::string body_digest;
};
struct kept_response {
    int status = 0;
    std::string body;
};
// What became of a request with a key: done now (its response kept),
// done before (the kept response is the answer), or refused because the
// key came with another body, or is held by a request still running.
enum class key_state { fresh, replayed, other_body, in_flight };

struct issued_challenge {
    std::string id;
    std::string challenge;  // the base64 word the unit answers
    std::optional<std::string> unit;
    std::optional<uint32_t> index;  // identified flow: the record to answer from
    int64_t expires_at_ms = 0;      // milliseconds since the epoch
    // With a request_key: what became of it, and the response kept (a
    // replayed one stands alone: nothing else is filled in).
    key_state key = key_state::fresh;
    kept_response kept = {};
};
struct keyed_issue {
    std::optional<request_key> key;
    std::function<kept_response(const issued_challenge&)> render;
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
    // The unit this answer locked, and who gave it (for the audit trail).
    struct lock {
        uint64_t unit_number = 0;
        std::string serial;
        std::string by;
    };
    std::optional<lock> locked = {};
    // The renewal this answer made the unit's current file, and who gave it.
    struct renewal {
        std::string serial;
        uint64_t unit_number = 0;
        uint32_t records = 0;
        int64_t index_base = 0;
        std::string by;
        uint32_t generation = 1;
    };
    std::optional<renewal> renewed = {};
    bool uncounted = false;  // a wrong answer past its token's allowance: the unit's count left as it was
    // With a request_key: what became of it, and the response kept.
    key_state key = key_state::fresh;
    kept_response kept = {};
};

// One answer of several checked together (store::check_batch), and who
// gave it: the token's id ("" for an operator's own check, counted
// against no token) and the name the audit trail gives it. With a key,
// `render` makes the response that is kept.
struct check_item {
    std::string challenge_id;
    f1_answer_fields answer;
    std::string caller = {};
    std::string who = {};
    std::optional<request_key> key = {};
    std::function<kept_response(const check_outcome&)> render = {};
};

// How wrong answers count: `max_failures` in a row lock a unit; a token's
// wrong answers count against a unit only within its allowances, a unit's
// and all units' (an hour each, and at most that many at once; 0: no
// allowance). Past them the answer is judged and written as ever, but the
// unit's count of wrong answers is left as it was.
struct failure_rules {
    unsigned max_failures = DEFAULT_MAX_FAILURES;
    unsigned token_unit_per_hour = 0;
    unsigned token_per_hour = 0;
    failure_rules(unsigned max = DEFAULT_MAX_FAILURES, unsigned unit_per_hour = 0, unsigned per_hour = 0)
        : max_failures(max), token_unit_per_hour(unit_per_hour), token_per_hour(per_hour)
    {
    }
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
    // The serials it may ask challenges for (access/token.h): "" for any.
    std::string serials = {};
};

// Whether `t` is refused at `now_ms`: from its expiry's own millisecond on.
inline bool token_expired(const token_row& t, int64_t now_ms)
{
    return t.expires_at_ms && now_ms >= *t.expires_at_ms;
}

// A change to the store: who made it (a token's name and address, or
// keyresp-admin:PERSON), what, to which unit or token, when.
struct audit_entry {
    int64_t at_ms = 0;
    std::string who;
    std::string action;
    std::string subject;
};

// Which lines of the audit trail to show: each bound that is set must
// hold. `who` matches a line's whole name, or the person of
// keyresp-admin:PERSON, or the token of TOKEN@ADDRESS.
struct audit_filter {
    std::optional<int64_t> since_ms = {};  // at or after
    std::optional<int64_t> until_ms = {};  // before
    std::optional<std::string> who = {};
    std::optional<std::string> action = {};
};

// Why no challenge was issued: for a unit, or for a caller's anonymous
// challenge; with a request_key, the key's other_body or in_flight.
enum class issue_refusal {
    unknown_unit,
    unit_locked,
    unit_retired,
    records_used_up,
    rate_limited,
    unknown_caller,
    key_other_body,
    key_in_flight
};
struct issue_refused : admin_error {
    issue_refusal reason = issue_refusal::unknown_unit;
    // rate_limited: seconds until the allowance has room again (one more
    // challenge's share of the minute refilled), for a caller's Retry-After.
    int retry_after_s = 0;
};

// What a challenge is counted against (store/limits.h): its unit's
// challenges, or for an anonymous one the anonymous challenges of the
// token `caller`; at most `per_minute` a minute. A challenge for a unit
// also counts against the caller's own allowances: of that unit
// (`token_unit_per_minute`) and of all units
// (`token_per_minute`). 0: no limit.
struct issue_limit {
    unsigned per_minute = 0;
    std::string caller;
    unsigned token_unit_per_minute = 0;
    unsigned token_per_minute = 0;
};

struct store_options {
    // The longest any one wait on the store may take: connecting, a
    // statement, a lock, SQLite's wait for another process's write. Past
    // it the operation fails as store_fault::unavailable.
    std::chrono::milliseconds timeout{30000};
    // The changes file (store/journal.h): "" for the default, which is
    // PATH.changes beside a SQLite store's file and none for PostgreSQL.
    std::string changes;
    // Whom the audit trail names for what opening the store changes (its
    // making, a migration).
    std::string who = "keyresp";
    // Whether opening may bring an older schema up to this program's, for
    // good (keyresp-admin migrate alone). Without it a store of an older
    // schema is refused, and the refusal names both versions and the
    // command to run: no read, no verifier's start, changes a schema.
    bool migrate = false;
    // The oldest schema served as it is, without migrating (0: none older
    // than this program's): a verifier serves the schema of the release
    // before its own, so that a fleet's verifiers are upgraded one at a
    // time and keyresp-admin migrate runs once, whenever the operator
    // chooses. What the newer schema added waits for the migration.
    int oldest_schema = 0;
};
