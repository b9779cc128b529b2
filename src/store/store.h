// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's state, one schema on two engines: which units exist and how
// far each has used its records, the challenges issued, and the records
// that have answered in the anonymous flow. Each operation is one
// transaction: it happens whole or not at all, and two processes that
// race the same answer meet at a conditional update or a unique key, so
// that a record is accepted at most once.
//
// The store never holds a crc_seed in the clear (imported ones only
// sealed) nor the fleet key: only an identifier derived from it, by which
// it refuses another fleet's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes/bytes.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "fleet/verdict.h"
#include "store/sql.h"

inline constexpr int STORE_SCHEMA_VERSION = 3;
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

struct check_outcome {
    verdict result = verdict::challenge_unknown;
    std::optional<std::string> unit;
    std::optional<uint32_t> index;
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
};

// An admin action: who (the token's name), what, to which unit, when.
struct audit_entry {
    int64_t at_ms = 0;
    std::string who;
    std::string action;
    std::string subject;
};

// Why no challenge was issued for a unit.
enum class issue_refusal { unknown_unit, unit_locked, records_used_up };
struct issue_refused : admin_error {
    issue_refusal reason = issue_refusal::unknown_unit;
};

struct store_options {
    // The longest any one wait on the store may take: connecting, a
    // statement, a lock, SQLite's wait for another process's write. Past
    // it the operation fails as store_fault::unavailable.
    std::chrono::milliseconds timeout{30000};
};

class store {
public:
    // `url` is sqlite:PATH or postgresql://... (postgres:// too). With
    // `create`, a missing SQLite file is made and the schema set up; without,
    // a store that does not exist yet is refused. Migrations that the store
    // lacks are applied either way. input_error for a URL of another form,
    // store_failure(unavailable) for a store that does not answer.
    // A SQLite file that holds something else is refused untouched.
    static std::unique_ptr<store> open(const std::string& url, bool create, const store_options& options = {});

    sql_engine engine() const { return db_->engine(); }

    // The fleet key's identifier is written on first use and compared after:
    // input_error for another fleet's key. `create` allows the first use.
    void bind_fleet(const fleet& f, bool create);

    // Provisioning in two steps around writing the unit's file: a unit
    // number is reserved (never given out again), the file made from it is
    // put in place, then the unit registered. input_error for a serial that
    // exists, unless `force`, which gives the serial a new unit number (its
    // old records are then unknown to the fleet).
    uint64_t reserve_unit_number(const std::string& serial, bool force);
    unit_status register_unit(const std::string& serial, uint64_t unit_number, uint32_t records, bool force);

    // A unit whose key-record file was made elsewhere: every record_id is
    // kept, its crc_seed sealed. input_error naming the record_id for one
    // that the fleet knows already, imported or derived, or that stands
    // twice in the file; nothing is written then.
    unit_status import_unit(const fleet& f, const std::string& serial, const byte_string& key_file, bool force);

    // A challenge: for the unit `serial` with its next unused record
    // (identified), or for any unit (anonymous). issue_refused when the unit
    // is unknown, locked or has no record left.
    issued_challenge issue(const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s);

    // Judges an answer to a challenge and writes the outcome in the same
    // transaction. An answer that names a record of the fleet spends it,
    // whatever its challenge: even one the store does not know (never
    // issued, or pruned), as whoever saw the answer may know the record's
    // crc_seed from it. Nothing else is written for an unknown challenge.
    check_outcome check(const fleet& f, const std::string& challenge_id, const f1_answer_fields& answer,
                        int64_t now_ms, unsigned max_failures);

    // Several checks in one transaction, committed once: SQLite commits one
    // transaction at a time, each with a wait for the disk, so that many
    // callers are only served as fast as their checks share commits. The
    // outcomes are those of check() called in this order; each runs in a
    // savepoint of its own, so that one the store cannot judge (a sealed
    // seed that does not open) leaves the others whole. Throws, with nothing
    // written, when the store fails as a whole.
    std::vector<batch_outcome> check_batch(const fleet& f, const std::vector<check_item>& items, int64_t now_ms,
                                           unsigned max_failures);

    // Forgets challenges that expired before `before_ms`, answered or not:
    // the table would otherwise grow with every check. An answer to one of
    // them is then challenge_unknown instead of challenge_expired (and
    // still spends its record). At most `limit` a call (0: all), so that a
    // writer is not held long. Returns how many went.
    int64_t prune_challenges(int64_t before_ms, int64_t limit = 0);

    // A write that commits and changes nothing: throws unless the store
    // answers and takes writes (not read-only, not full).
    void ready();

    std::optional<unit_status> unit(const std::string& serial);
    // false for an unknown serial. With `audit`, the entry is written in
    // the same transaction.
    bool unlock(const std::string& serial, const std::optional<audit_entry>& audit = std::nullopt);

    // input_error for a name that another token has.
    void add_token(const token_row& t, int64_t now_ms);
    std::optional<token_row> token(const std::string& id);
    void record_audit(const audit_entry& e);
    std::vector<audit_entry> audit_trail();

    explicit store(std::unique_ptr<sql_connection> db) : db_(std::move(db)) {}

private:
    std::unique_ptr<sql_connection> db_;

    void migrate(bool create);
    check_outcome judge_answer(const fleet& f, const std::string& challenge_id, const f1_answer_fields& answer,
                               int64_t now_ms, unsigned max_failures);
    void write_audit(const audit_entry& e);
    template <class Body>
    auto transaction(Body body);
};
