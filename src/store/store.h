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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bytes/bytes.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "fleet/verdict.h"
#include "store/backup.h"
#include "store/journal.h"
#include "store/renewals.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/types.h"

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
    // The end of the request this store's connection now serves: its waits
    // on the store end by then (nullopt: each wait's own bound alone).
    void bound_until(std::optional<std::chrono::steady_clock::time_point> deadline) { db_->set_deadline(deadline); }

    // The fleet key's identifier is written on first use (generation 1)
    // and compared after: input_error for another fleet's key, and for one
    // that is not the current generation's, which provisioning, renewal
    // and import need. `create` allows the first use.
    void bind_fleet(const fleet& f, bool create);
    // What judges answers may hold several keys: each must be a generation
    // of the store's (input_error for the first that is not). Their
    // generations, in order.
    std::vector<uint32_t> bind_fleets(const fleet_keyset& keys);
    // Rotation: `f` becomes the newest generation and the current one,
    // which provisioning, renewal and import use from then on; units keep
    // theirs until renewed. input_error for a key the store knows already.
    // Journalled, and with `audit` audited in the same transaction.
    uint32_t add_generation(const fleet& f, const std::optional<audit_entry>& audit = std::nullopt);
    std::vector<key_generation_row> generations();
    // A generation that no unit uses, retired: its key is refused from then
    // on. A generation whose key may be known to others, compromised: from
    // `from_ms` on every answer from its records is refused
    // (generation_compromised); how many units in service it still has.
    // input_error for the current generation (rotate first). Journalled,
    // and with `audit` audited in the same transaction.
    void retire_generation(uint32_t generation, const std::optional<audit_entry>& audit = std::nullopt);
    int64_t compromise_generation(uint32_t generation, int64_t from_ms,
                                  const std::optional<audit_entry>& audit = std::nullopt);

    // Provisioning in two steps around writing the unit's file: a unit
    // number is reserved (never given out again), the file made from it is
    // put in place, then the unit registered. input_error for a serial that
    // exists, unless `force`, which gives the serial a new unit number (its
    // old records are then unknown to the fleet).
    uint64_t reserve_unit_number(const std::string& serial, bool force);
    unit_status register_unit(const std::string& serial, uint64_t unit_number, uint32_t records, bool force);
    // The same for many units, as a provisioning station makes them: the
    // numbers reserved together in one short transaction (so that stations
    // wait for each other only that long), the units registered together
    // in one transaction, all or none. Each refuses a serial that exists
    // (input_error naming the first), unless `force`.
    // Each unit registered is audited as `who`'s (provision, or
    // provision-force with `force`).
    std::vector<uint64_t> reserve_unit_numbers(const std::vector<std::string>& serials, bool force);
    void register_units(const std::vector<new_unit>& units, bool force, const std::string& who);

    // Renewals (store/renewals.h), in two steps around writing the files,
    // as provisioning: a number reserved for each unit's new file, with
    // the index the file is laid out from, in one short transaction; then
    // the renewals left pending, all or none, each audited as `who`'s.
    // input_error for a serial the store lacks, or (unless `replace`) that
    // has a renewal pending.
    std::vector<planned_renewal> plan_renewals(const std::vector<std::string>& serials, uint32_t records,
                                               bool replace);
    void register_renewals(const std::vector<planned_renewal>& renewals, const std::string& who);
    // Drops the unit's pending renewal: false when none was.
    bool cancel_renewal(const std::string& serial, const std::optional<audit_entry>& audit = std::nullopt);

    // A unit whose key-record file was made elsewhere: every record_id is
    // kept, its crc_seed sealed. input_error naming the record_id for one
    // that the fleet knows already, imported or derived, or that stands
    // twice in the file; nothing is written then. Audited as `who`'s.
    // `imported` is told how many records are done as it goes (a
    // progress line's count; they commit together at the end).
    unit_status import_unit(const fleet& f, const std::string& serial, const byte_string& key_file, bool force,
                            const std::string& who, const std::function<void(uint32_t)>& imported = {});

    // A challenge: for the unit `serial` with its next unused record
    // (identified), or for any unit (anonymous). issue_refused when the unit
    // is unknown, locked or has no record left, or the limit is reached
    // (counted with every other process's challenges).
    // With a key (`keyed`), the response `keyed.render` makes is kept with
    // it in the same transaction, and a request with the same key and body
    // gets it again (issued_challenge::key replayed) with nothing issued;
    // issue_refused (key_other_body, key_in_flight) for one with another
    // body, or while the first still runs.
    issued_challenge issue(const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s,
                           const issue_limit& limit = {}, const keyed_issue& keyed = {});

    // Judges an answer to a challenge and writes the outcome in the same
    // transaction. An answer that names a record of the fleet spends it,
    // whatever its challenge: even one the store does not know (never
    // issued, or pruned), as whoever saw the answer may know the record's
    // crc_seed from it. Nothing else is written for an unknown challenge.
    // A unit that an answer locks gets a line in the audit trail naming
    // `who` gave it.
    check_outcome check(const fleet_keyset& keys, const std::string& challenge_id, const f1_answer_fields& answer,
                        int64_t now_ms, const failure_rules& rules, const std::string& who = "");

    // Several checks in one transaction, committed once: SQLite commits one
    // transaction at a time, each with a wait for the disk, so that many
    // callers are only served as fast as their checks share commits. The
    // outcomes are those of check() called in this order; each runs in a
    // savepoint of its own, so that one the store cannot judge (a sealed
    // seed that does not open) leaves the others whole. Throws, with nothing
    // written, when the store fails as a whole. An item's caller is held
    // to its wrong-answer allowances (failure_rules); an item's key (with
    // its render) makes its response kept and found again, as for issue.
    std::vector<batch_outcome> check_batch(const fleet_keyset& keys, const std::vector<check_item>& items,
                                           int64_t now_ms, const failure_rules& rules);

    // Forgets challenges that expired before `before_ms`, answered or not:
    // the table would otherwise grow with every check. An answer to one of
    // them is then challenge_unknown instead of challenge_expired (and
    // still spends its record). At most `limit` a call (0: all), so that a
    // writer is not held long. Returns how many went. With `who`, a call
    // that forgot any is audited as theirs (the service's own pruning is
    // not: it runs all the time).
    int64_t prune_challenges(int64_t before_ms, int64_t limit = 0,
                             const std::optional<std::string>& who = std::nullopt);

    // What keyresp-admin migrate would do to the store at `url`: its
    // schema (0 for none), this program's, and the rows of the tables a
    // step may rewrite. With `time_it`, a SQLite store's migration is run
    // on a copy beside it, timed and the copy removed; nothing of the
    // store changes.
    struct migration_plan {
        int64_t from = 0;
        int64_t to = 0;
        int64_t units = 0;
        int64_t challenges = 0;
        std::optional<double> seconds_on_a_copy;
    };
    static migration_plan plan_migration(const std::string& url, bool time_it, const store_options& options = {});

    // A copy of the SQLite store at `url` in a new file, consistent while
    // verifiers go on writing, marked with the time it was taken (which a
    // fence after restoring it counts from), with an audit line naming
    // options.who written before the copy begins (so in both). input_error
    // for a PostgreSQL store: its server's own archiving and base backups
    // are the way. The copy's count of changes: the changes file's lines
    // up to it may go once no older copy is kept.
    static uint64_t backup(const std::string& url, const std::string& file, const store_options& options = {});

    // Before a store restored from a copy judges again (store/backup.h):
    // `since_ms` the time the copy was taken, else the time the copy holds.
    // input_error when neither is known. The lines of `changes` (those of
    // every changes file kept) that the copy lacks are replayed first;
    // with `changes_lost`, when none is left, unit numbers move on by
    // UNIT_NUMBERS_PAST_A_LOST_FILE instead. The counters move by the
    // highest limit in force since the copy (what the verifiers recorded,
    // or `per_minute` when higher; input_error when none is known). With
    // its audit line, which names the limit and its source.
    fence_outcome fence(std::optional<int64_t> since_ms, int64_t now_ms, std::optional<unsigned> per_minute,
                        const audit_entry& audit, const std::vector<journal_entry>& changes = {},
                        bool changes_lost = false);

    // What a verifier serves with, recorded before it serves so: the
    // fence after a restore counts from the highest (store/limits.h).
    // Journalled when it changed.
    void record_unit_limit(const std::string& verifier, unsigned per_minute);

    // The store's count of changes: what a copy of it now holds
    // (store/journal.h); the changes file may be compacted up to the
    // oldest copy's.
    uint64_t changes_counted();
    // The count a SQLite copy holds, read without migrating or marking it:
    // 0 for a copy from before changes were counted.
    static uint64_t changes_counted_in_copy(const std::string& file, const store_options& options = {});

    // A write that commits and changes nothing: throws unless the store
    // answers and takes writes (not read-only, not full).
    void ready();

    std::optional<unit_status> unit(const std::string& serial);
    // The serial of the unit a challenge was issued for, while a file it
    // was issued under is the unit's: nullopt for a challenge the store
    // does not know, an inner nullopt for an anonymous one or one whose
    // files are gone (a renewal made current since, the unit provisioned
    // anew).
    std::optional<std::optional<std::string>> challenge_serial(const std::string& challenge_id);
    // At most `limit` units after the serial `after` ("": from the first),
    // in serial order: a walk over the fleet a bounded statement at a time,
    // which holds no lock between pages (each page is one moment's).
    std::vector<unit_status> units_after(const std::string& after, int64_t limit);
    // false for an unknown serial. With `audit`, the entry is written in
    // the same transaction.
    bool unlock(const std::string& serial, const std::optional<audit_entry>& audit = std::nullopt);
    // Takes the unit out of service for `reason`, or (`reason` nullopt)
    // brings it back: false when it was so already; input_error for an
    // unknown serial. Journalled, and with `audit` audited in the same
    // transaction.
    bool retire(const std::string& serial, const std::optional<std::string>& reason,
                const std::optional<audit_entry>& audit = std::nullopt);

    // Tokens of the service's callers. With `audit`, the entry is written
    // in the same transaction. input_error for a name that another token
    // has; false for a name that no token has.
    void add_token(const token_row& t, int64_t now_ms, const std::optional<audit_entry>& audit = std::nullopt);
    std::optional<token_row> token(const std::string& id);
    std::vector<token_row> tokens();  // by name, without their secrets' hashes
    bool revoke_token(const std::string& name, const std::optional<audit_entry>& audit = std::nullopt);
    bool set_token_expiry(const std::string& name, std::optional<int64_t> expires_at_ms,
                          const std::optional<audit_entry>& audit = std::nullopt);
    void record_audit(const audit_entry& e);
    std::vector<audit_entry> audit_trail(const audit_filter& filter = {});

    // `changes`: the changes file, "" for none.
    explicit store(std::unique_ptr<sql_connection> db, std::string changes = "")
        : db_(std::move(db)), changes_(std::move(changes))
    {
    }
    const std::string& changes_file() const { return changes_; }

private:
    std::unique_ptr<sql_connection> db_;
    std::string changes_;
    // The schema the store was at when opened: one the release before
    // served (store_options::oldest_schema) lacks what came since.
    int64_t schema_ = STORE_SCHEMA_VERSION;
    // Each key's generation, by its key id, as the store said: a check
    // looks none up,
    // and whether it was compromised, read again every GENERATIONS_KEPT.
    std::map<std::string, key_generation_row> generations_;
    std::chrono::steady_clock::time_point generations_read_{};
    key_generations resolve(const fleet_keyset& keys, int64_t now_ms);

    // Appends to the changes file, if the store has one, under the
    // change's number (`audit`: the last entry's line in the trail);
    // called inside the change's transaction, before it commits.
    void journal(std::vector<journal_entry> entries, const std::optional<audit_entry>& audit = std::nullopt);
    // What a check's transaction writes for the units it locked.
    std::function<void(const std::vector<batch_outcome>&)> lock_changes(int64_t now_ms);

    template <class Body>
    auto transaction(Body body)
    {
        return in_transaction(*db_, body);
    }
};
