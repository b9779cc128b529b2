// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/schema.h"

#include <optional>
#include <string>
#include <vector>

#include "store/callers.h"
#include "store/responses.h"

namespace {

void start_counting(sql_connection& db);

// A schema version: statements for both engines, then those for
// PostgreSQL alone (its storage, which SQLite has no words for), then
// rows rewritten by a computation that SQL lacks on SQLite.
struct version_step {
    std::vector<std::string> both;
    std::vector<std::string> postgresql = {};
    void (*rewrite)(sql_connection&) = nullptr;
};

// One step per schema version, the same SQL on both engines where it can
// be: integers, text and constraints that both read alike. Byte strings
// are stored as text (hex or base64); record_ids as the signed 64-bit
// integer with the same bits.
const std::vector<version_step> MIGRATIONS = {
    {{
        "CREATE TABLE fleet ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " key_id TEXT NOT NULL,"
        " next_unit_number BIGINT NOT NULL CHECK (next_unit_number >= 0))",
        "CREATE TABLE units ("
        " serial TEXT PRIMARY KEY,"
        " unit_number BIGINT NOT NULL UNIQUE,"
        " records INTEGER NOT NULL CHECK (records BETWEEN 1024 AND 419430),"
        " next_index INTEGER NOT NULL CHECK (next_index BETWEEN 0 AND records),"
        " failures INTEGER NOT NULL CHECK (failures >= 0),"
        " locked INTEGER NOT NULL CHECK (locked IN (0, 1)),"
        " imported INTEGER NOT NULL CHECK (imported IN (0, 1)))",
        "CREATE TABLE challenges ("
        " id TEXT PRIMARY KEY,"
        " challenge TEXT NOT NULL,"
        " unit_number BIGINT,"
        " record_index INTEGER,"
        " expires_at BIGINT NOT NULL,"
        " used INTEGER NOT NULL CHECK (used IN (0, 1)),"
        " CHECK ((unit_number IS NULL) = (record_index IS NULL)))",
        // Records that answered in the anonymous flow; the identified flow
        // spends by the unit's counter and writes no row.
        "CREATE TABLE spent_records ("
        " unit_number BIGINT NOT NULL,"
        " record_index INTEGER NOT NULL,"
        " PRIMARY KEY (unit_number, record_index))",
        // alias_unit: the unit that the record_id decrypts to, which no
        // derived unit may take.
        "CREATE TABLE imported_records ("
        " record_id BIGINT PRIMARY KEY,"
        " unit_number BIGINT NOT NULL,"
        " record_index INTEGER NOT NULL,"
        " sealed_seed TEXT NOT NULL,"
        " alias_unit BIGINT NOT NULL,"
        " UNIQUE (unit_number, record_index))",
        "CREATE INDEX imported_records_alias ON imported_records (alias_unit)",
    }},
    {{
        // The service's callers: a token's id and the SHA-256 of its
        // secret, never the secret.
        "CREATE TABLE tokens ("
        " id TEXT PRIMARY KEY,"
        " name TEXT NOT NULL UNIQUE,"
        " role TEXT NOT NULL CHECK (role IN ('check', 'admin')),"
        " secret_hash TEXT NOT NULL,"
        " created_at BIGINT NOT NULL)",
        // Who did what to which unit, and when.
        "CREATE TABLE audit ("
        " at BIGINT NOT NULL,"
        " token_name TEXT NOT NULL,"
        " action TEXT NOT NULL,"
        " subject TEXT NOT NULL)",
    }},
    {{
        // Pruning takes the oldest challenges a batch at a time.
        "CREATE INDEX challenges_expiry ON challenges (expires_at)",
    }},
    {{
        // The challenge limits, counted here so that every verifier of the
        // fleet draws on the same allowance: the time, in nanoseconds since
        // the epoch, up to which the allowance is spent (store/limits.h).
        "ALTER TABLE units ADD COLUMN challenges_until BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN anonymous_until BIGINT NOT NULL DEFAULT 0",
        // A token may end by itself; NULL: it lasts until revoked.
        "ALTER TABLE tokens ADD COLUMN expires_at BIGINT",
        // In a copy made by keyresp-admin backup: when it was taken, which
        // the fence after a restore counts from.
        "CREATE TABLE restore_point ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " taken_at BIGINT NOT NULL)",
    }},
    {{}, {
        // A fleet's store holds a row a unit, ten million of them and
        // more. PostgreSQL aligns each column to its own size, so the
        // 8-byte columns go first, the flags take two bytes and the serial,
        // of any length, comes last: 8 bytes less a row. Unit numbers are
        // handed out in increasing blocks and a factory's serials mostly
        // arrive in order, so most inserts land at an index's right end,
        // whose pages may then fill whole (pages split elsewhere split in
        // halves whatever the fill factor; a REINDEX packs them again).
        // Built after the rows are copied, the indexes start full. SQLite
        // packs its rows as they come and keeps its table.
        "CREATE TABLE units_packed ("
        " unit_number BIGINT NOT NULL,"
        " challenges_until BIGINT NOT NULL DEFAULT 0,"
        " records INTEGER NOT NULL CHECK (records BETWEEN 1024 AND 419430),"
        " next_index INTEGER NOT NULL CHECK (next_index BETWEEN 0 AND records),"
        " failures INTEGER NOT NULL CHECK (failures >= 0),"
        " locked SMALLINT NOT NULL CHECK (locked IN (0, 1)),"
        " imported SMALLINT NOT NULL CHECK (imported IN (0, 1)),"
        " serial TEXT NOT NULL)",
        "INSERT INTO units_packed (unit_number, challenges_until, records, next_index, failures, locked, imported, serial)"
        " SELECT unit_number, challenges_until, records, next_index, failures, locked, imported, serial FROM units"
        " ORDER BY unit_number",
        "DROP TABLE units",
        "ALTER TABLE units_packed RENAME TO units",
        "ALTER TABLE units ADD CONSTRAINT units_pkey PRIMARY KEY (serial) WITH (fillfactor = 100)",
        "ALTER TABLE units ADD CONSTRAINT units_unit_number_key UNIQUE (unit_number) WITH (fillfactor = 100)",
    }},
    {{
        // Each token's own allowances (store/limits.h): its challenges for
        // units and its wrong answers, over all units here, for one unit
        // in token_units. A row there whose times have passed is as good as
        // none: forget_at is when it may go (a pruner deletes it).
        "ALTER TABLE tokens ADD COLUMN identified_until BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN wrong_until BIGINT NOT NULL DEFAULT 0",
        // The serials a token may ask challenges for; NULL: any.
        "ALTER TABLE tokens ADD COLUMN serials TEXT",
        "CREATE TABLE token_units ("
        " token_id TEXT NOT NULL,"
        " unit_number BIGINT NOT NULL,"
        " challenges_until BIGINT NOT NULL,"
        " wrong_until BIGINT NOT NULL,"
        " forget_at BIGINT NOT NULL,"
        " PRIMARY KEY (token_id, unit_number))",
        "CREATE INDEX token_units_forget ON token_units (forget_at)",
        // Responses kept for requests sent with an Idempotency-Key, on the
        // row of the challenge they issued or answered, and pruned with it:
        // the token's id and the key ("ID KEY"), the SHA-256 of the
        // request's body, the response's. A check writes a row it claims
        // anyway, so that keeping its response costs no page of its own;
        // a key that issued a challenge is found by its index (a partial
        // one: challenges issued without a key are not in it).
        "ALTER TABLE challenges ADD COLUMN issue_key TEXT",
        "ALTER TABLE challenges ADD COLUMN issue_hash TEXT",
        "ALTER TABLE challenges ADD COLUMN issue_body TEXT",
        "ALTER TABLE challenges ADD COLUMN check_key TEXT",
        "ALTER TABLE challenges ADD COLUMN check_hash TEXT",
        "ALTER TABLE challenges ADD COLUMN check_body TEXT",
        "CREATE UNIQUE INDEX challenges_issue_key ON challenges (issue_key) WHERE issue_key IS NOT NULL",
    }, {
        // A challenge's row is written again when it is answered (and
        // once more when a response is kept on it): room on its page lets
        // PostgreSQL write the new version there without touching the
        // table's indexes (a heap-only update), where a full page moves it
        // and adds an entry to every index.
        "ALTER TABLE challenges SET (fillfactor = 50)",
    }}, {
        // A kept response's key and body as digests of 24 characters
        // (responses::key_of), in place of the key's text and the body's
        // whole hash: a keyed check's row grows by half as much.
        {}, {}, responses::digest_old_forms,
    }, {{
        // A unit taken out of service (keyresp-admin retire): since when,
        // and why in the operator's words; NULL while it serves.
        "ALTER TABLE units ADD COLUMN retired_at BIGINT",
        "ALTER TABLE units ADD COLUMN retired_reason TEXT",
    }}, {{
        // A unit's file may be laid out turned: the unit is asked for
        // record index_base + i to answer from its record i (the device
        // reads an index modulo its file's count), so that a renewal's new
        // file can be asked the same index as the old one (store/renewals.h).
        "ALTER TABLE units ADD COLUMN index_base BIGINT NOT NULL DEFAULT 0",
        // A renewal: the unit's next file, written and not yet heard from,
        // under a unit number of its own. It answers beside the current one
        // until its first valid answer makes it current. NULL: none.
        "ALTER TABLE units ADD COLUMN pending_number BIGINT",
        "ALTER TABLE units ADD COLUMN pending_records INTEGER CHECK (pending_records BETWEEN 1024 AND 419430)",
        "ALTER TABLE units ADD COLUMN pending_next INTEGER CHECK (pending_next BETWEEN 0 AND pending_records)",
        "ALTER TABLE units ADD COLUMN pending_base BIGINT",
        "ALTER TABLE units ADD COLUMN pending_at BIGINT",
        "CREATE UNIQUE INDEX units_pending ON units (pending_number) WHERE pending_number IS NOT NULL",
        // A challenge issued while a renewal was pending may be answered
        // from either file: the new file's unit number.
        "ALTER TABLE challenges ADD COLUMN renewal_number BIGINT",
    }}, {{
        // The fleet keys a store knows, numbered as generations: a unit's
        // records, pending ones too, are derived from its generation's key
        // (imported seeds sealed under it). The one key of a store made
        // before is generation 1. The fleet's row names the current one,
        // which provisioning, renewal and import use. A generation retired
        // is used by no unit; one compromised refuses its records' answers
        // from the time given on.
        "CREATE TABLE fleet_keys ("
        " generation INTEGER PRIMARY KEY CHECK (generation >= 1),"
        " key_id TEXT NOT NULL UNIQUE,"
        " added_at BIGINT NOT NULL,"
        " retired_at BIGINT,"
        " compromised_from BIGINT)",
        "INSERT INTO fleet_keys (generation, key_id, added_at) SELECT 1, key_id, 0 FROM fleet",
        "ALTER TABLE fleet ADD COLUMN generation INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE units ADD COLUMN generation INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE units ADD COLUMN pending_generation INTEGER",
        // A renewal pending from before is of the one key there was.
        "UPDATE units SET pending_generation = 1 WHERE pending_number IS NOT NULL",
    }}, {{
        // The store's count of its changes (store/journal.h): each change's
        // transaction takes the next number, which its lines in the changes
        // file carry, so that a copy holds exactly the changes numbered up
        // to its count. started_at: when the count began; the lines written
        // before carry no number.
        "CREATE TABLE IF NOT EXISTS changes_counted ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " last BIGINT NOT NULL CHECK (last >= 0),"
        " started_at BIGINT NOT NULL)",
        // The limit on one unit's challenges a minute that each verifier of
        // the store last said it serves with (at its start and each
        // reload): what a fence after a restore counts from.
        "CREATE TABLE IF NOT EXISTS unit_limits ("
        " verifier TEXT PRIMARY KEY,"
        " per_minute BIGINT NOT NULL CHECK (per_minute >= 1),"
        " at BIGINT NOT NULL)",
    }, {}, start_counting},
};

void start_counting(sql_connection& db)
{
    // A store taken back to an older schema by hand keeps its count.
    db.exec("INSERT INTO changes_counted (id, last, started_at) VALUES (1, 0, $1) ON CONFLICT DO NOTHING", {clock_ms()});
}

// Serialises migrations of one PostgreSQL database by several processes.
constexpr int64_t MIGRATION_LOCK = 0x6b6579726573;

std::optional<int64_t> version_of(sql_connection& db)
{
    const sql_result r = db.exec("SELECT MAX(version) FROM keyresp_schema");
    return r.rows.empty() || !r.rows[0].at(0) ? 0 : as_int(r.rows[0][0]);
}

}  // namespace

namespace schema {

bool behind(sql_connection& db, bool create)
{
    try {
        return *version_of(db) < STORE_SCHEMA_VERSION;
    } catch (const store_error& e) {
        if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
            throw;
        }
        return create;
    }
}

int64_t version(sql_connection& db)
{
    try {
        return *version_of(db);
    } catch (const store_error& e) {
        if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
            throw;
        }
        return 0;
    }
}

void refuse_newer(int64_t version)
{
    input_error("the store's schema is version " + std::to_string(version) + "; this program knows versions up to " +
                std::to_string(STORE_SCHEMA_VERSION) + ": run a release of keyresp that knows it (NEWS.md)");
}

int64_t migrate(sql_connection& db, bool create, const std::string& who, bool upgrade, int64_t oldest)
{
    std::optional<int64_t> version;
    try {
        version = version_of(db);
    } catch (const store_error& e) {
        if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
            throw;
        }
    }
    if (!version && !create) {
        input_error("the store holds no keyresp fleet (a store is made by provision or import)");
    }
    if (version && *version > STORE_SCHEMA_VERSION) {
        refuse_newer(*version);
    }
    if (version && *version == STORE_SCHEMA_VERSION) {
        return *version;
    }
    if (version && *version > 0 && !upgrade && oldest > 0 && *version >= oldest) {
        return *version;
    }
    if (version && *version > 0 && !upgrade) {
        input_error("the store's schema is version " + std::to_string(*version) + "; this program needs version " +
                    std::to_string(STORE_SCHEMA_VERSION) +
                    ": migrate it first, keyresp-admin migrate --store with this store's URL (docs/operating.md, "
                    "Upgrading)");
    }
    in_transaction(db, [&] {
        if (db.engine() == sql_engine::postgresql) {
            db.exec("SELECT pg_advisory_xact_lock($1)", {MIGRATION_LOCK});
        }
        db.exec("CREATE TABLE IF NOT EXISTS keyresp_schema (version INTEGER PRIMARY KEY)");
        // Another process may have migrated meanwhile.
        const int64_t from = *version_of(db);
        for (int64_t v = from + 1; v <= STORE_SCHEMA_VERSION; v++) {
            const version_step& step = MIGRATIONS[static_cast<size_t>(v - 1)];
            for (const std::string& statement : step.both) {
                db.exec(statement);
            }
            if (db.engine() == sql_engine::postgresql) {
                for (const std::string& statement : step.postgresql) {
                    db.exec(statement);
                }
            }
            if (step.rewrite != nullptr) {
                step.rewrite(db);
            }
            db.exec("INSERT INTO keyresp_schema (version) VALUES ($1)", {v});
        }
        if (from < STORE_SCHEMA_VERSION) {
            const std::string to = "schema " + std::to_string(STORE_SCHEMA_VERSION);
            callers::write_audit(db, from == 0 ? audit_entry{clock_ms(), who, "store-create", to}
                                                : audit_entry{clock_ms(), who, "migrate",
                                                              "schema " + std::to_string(from) + " to " +
                                                                  std::to_string(STORE_SCHEMA_VERSION)});
        }
        return 0;
    });
    return STORE_SCHEMA_VERSION;
}

}  // namespace schema
