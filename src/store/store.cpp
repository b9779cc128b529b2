// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "codec/formats.h"
#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"

namespace {

// One list of statements per schema version, the same SQL on both
// engines: integers, text and constraints that both read alike. Byte
// strings are stored as text (hex or base64); record_ids as the signed
// 64-bit integer with the same bits.
const std::vector<std::vector<std::string>> MIGRATIONS = {
    {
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
    },
    {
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
    },
    {
        // Pruning takes the oldest challenges a batch at a time.
        "CREATE INDEX challenges_expiry ON challenges (expires_at)",
    },
};

static_assert(STORE_SCHEMA_VERSION == 3, "one list of statements per version");

// Serialises migrations of one PostgreSQL database by several processes.
constexpr int64_t MIGRATION_LOCK = 0x6b6579726573;

// Records an import writes in one statement: 5 parameters each, well
// within SQLite's 32,766 and PostgreSQL's 65,535.
constexpr uint32_t IMPORT_BATCH = 500;

// The two statements of an import batch of `rows` records. Their length
// follows the batch, so they are made here, of placeholders alone ($1,
// $2, ...): every value is bound.
struct import_batch_sql {
    std::string derived_units;  // the derived units among `rows` unit numbers
    std::string insert;         // `rows` imported records, 5 values each
};

import_batch_sql import_batch_statements(size_t rows)
{
    import_batch_sql sql{"SELECT unit_number, serial, records FROM units WHERE imported = 0 AND unit_number IN (",
                         "INSERT INTO imported_records (record_id, unit_number, record_index, sealed_seed, alias_unit)"
                         " VALUES "};
    size_t next = 1;
    for (size_t r = 0; r < rows; r++) {
        sql.derived_units += (r == 0 ? "$" : ", $") + std::to_string(r + 1);
        sql.insert += r == 0 ? "(" : ", (";
        for (size_t k = 0; k < 5; k++) {
            sql.insert += (k == 0 ? "$" : ", $") + std::to_string(next++);
        }
        sql.insert += ")";
    }
    sql.derived_units += ")";
    sql.insert += " ON CONFLICT DO NOTHING RETURNING record_id";
    return sql;
}

// The statements that lock the rows they read. PostgreSQL locks them with
// FOR UPDATE; SQLite's BEGIN IMMEDIATE holds the whole database already
// and knows no such clause. Each is written out whole for both.
struct per_engine {
    const char* sqlite;
    const char* postgresql;
};

const per_engine LOCK_UNIT_BY_SERIAL{
    "SELECT unit_number FROM units WHERE serial = $1",
    "SELECT unit_number FROM units WHERE serial = $1 FOR UPDATE",
};

const per_engine LOCK_FLEET{
    "SELECT next_unit_number FROM fleet WHERE id = 1",
    "SELECT next_unit_number FROM fleet WHERE id = 1 FOR UPDATE",
};

// In one order, so that two checks never wait for each other.
const per_engine LOCK_UNITS{
    "SELECT serial, unit_number, records, next_index, failures, locked, imported"
    " FROM units WHERE unit_number IN ($1, $2) ORDER BY unit_number",
    "SELECT serial, unit_number, records, next_index, failures, locked, imported"
    " FROM units WHERE unit_number IN ($1, $2) ORDER BY unit_number FOR UPDATE",
};

const char* for_engine(const sql_connection& db, const per_engine& statement)
{
    return db.engine() == sql_engine::postgresql ? statement.postgresql : statement.sqlite;
}
constexpr int TRANSACTION_ATTEMPTS = 5;

// A row of serial, unit_number, records, next_index, failures, locked,
// imported, in that order.
unit_status unit_of(const sql_row& r)
{
    unit_status u;
    u.serial = r.at(0).value_or("");
    u.unit_number = static_cast<uint64_t>(as_int(r.at(1)));
    u.records = static_cast<uint32_t>(as_int(r.at(2)));
    u.next_index = static_cast<uint32_t>(as_int(r.at(3)));
    u.failures = static_cast<uint32_t>(as_int(r.at(4)));
    u.locked = as_int(r.at(5)) != 0;
    u.imported = as_int(r.at(6)) != 0;
    return u;
}

// record_ids are stored as the signed integer with the same 64 bits.
int64_t stored_id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

std::string id_text(uint64_t id)
{
    uint8_t b[8];
    store64_be(b, id);
    return to_hex(b, sizeof b);
}

int64_t as_param(uint64_t v)
{
    return static_cast<int64_t>(v);
}

}  // namespace

int64_t clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool plain_name(const std::string& name)
{
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-") ==
               std::string::npos;
}

std::string utc_time(int64_t ms)
{
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

int64_t as_int(const sql_value& v)
{
    if (!v) {
        store_failure(store_fault::failed, "the store holds NULL where a number belongs");
    }
    try {
        size_t used = 0;
        const int64_t n = std::stoll(*v, &used);
        if (used == v->size()) {
            return n;
        }
    } catch (const std::exception&) {
    }
    store_failure(store_fault::failed, "the store holds \"" + *v + "\" where a number belongs");
}

template <class Body>
auto store::transaction(Body body)
{
    for (int attempt = 1;; attempt++) {
        try {
            db_->begin();
            auto result = body();
            db_->commit();
            return result;
        } catch (const store_error& e) {
            db_->rollback();
            if (e.fault != store_fault::busy || attempt == TRANSACTION_ATTEMPTS) {
                throw;
            }
        } catch (...) {
            db_->rollback();
            throw;
        }
    }
}

std::unique_ptr<store> store::open(const std::string& url, bool create, const store_options& options)
{
    std::unique_ptr<sql_connection> db;
    if (url.rfind("sqlite:", 0) == 0) {
        const std::string path = url.substr(7);
        if (path.empty()) {
            input_error("the store URL sqlite: names no file (sqlite:PATH)");
        }
        db = open_sqlite(path, create, "keyresp_schema", options.timeout);
    } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        db = open_postgres(url, options.timeout);
    } else {
        // Not repeated: a mistyped URL may still carry a password.
        input_error("the store URL is neither sqlite:PATH nor postgresql://...");
    }
    auto s = std::make_unique<store>(std::move(db));
    s->migrate(create);
    return s;
}

void store::migrate(bool create)
{
    std::optional<int64_t> version;
    try {
        const sql_result r = db_->exec("SELECT MAX(version) FROM keyresp_schema");
        version = r.rows.empty() || !r.rows[0].at(0) ? 0 : as_int(r.rows[0][0]);
    } catch (const store_error& e) {
        if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
            throw;
        }
    }
    if (!version && !create) {
        input_error("the store holds no keyresp fleet (a store is made by provision or import)");
    }
    if (version && *version > STORE_SCHEMA_VERSION) {
        input_error("the store's schema is version " + std::to_string(*version) + "; this program knows versions up to " +
                    std::to_string(STORE_SCHEMA_VERSION));
    }
    if (version && *version == STORE_SCHEMA_VERSION) {
        return;
    }
    transaction([&] {
        if (db_->engine() == sql_engine::postgresql) {
            db_->exec("SELECT pg_advisory_xact_lock($1)", {MIGRATION_LOCK});
        }
        db_->exec("CREATE TABLE IF NOT EXISTS keyresp_schema (version INTEGER PRIMARY KEY)");
        // Another process may have migrated meanwhile.
        const sql_result r = db_->exec("SELECT MAX(version) FROM keyresp_schema");
        const int64_t now = r.rows.empty() || !r.rows[0].at(0) ? 0 : as_int(r.rows[0][0]);
        for (int64_t v = now + 1; v <= STORE_SCHEMA_VERSION; v++) {
            for (const std::string& statement : MIGRATIONS[static_cast<size_t>(v - 1)]) {
                db_->exec(statement);
            }
            db_->exec("INSERT INTO keyresp_schema (version) VALUES ($1)", {v});
        }
        return 0;
    });
}

void store::bind_fleet(const fleet& f, bool create)
{
    const std::string key_id = to_hex(f.key_id());
    transaction([&] {
        sql_result r = db_->exec("SELECT key_id FROM fleet WHERE id = 1");
        if (r.rows.empty()) {
            if (!create) {
                input_error("the store holds no keyresp fleet (a store is made by provision or import)");
            }
            db_->exec("INSERT INTO fleet (id, key_id, next_unit_number) VALUES (1, $1, 0) ON CONFLICT DO NOTHING",
                      {key_id});
            r = db_->exec("SELECT key_id FROM fleet WHERE id = 1");
        }
        if (r.rows.at(0).at(0) != key_id) {
            input_error("the fleet key is not this store's: its records were made with another key");
        }
        return 0;
    });
}

namespace {

// A unit number never given out before, which no imported record_id
// decrypts to.
uint64_t take_unit_number(sql_connection& db)
{
    for (;;) {
        const sql_result r =
            db.exec("UPDATE fleet SET next_unit_number = next_unit_number + 1 WHERE id = 1 RETURNING next_unit_number - 1");
        if (r.rows.empty()) {
            input_error("the store holds no keyresp fleet (a store is made by provision or import)");
        }
        const auto n = static_cast<uint64_t>(as_int(r.rows[0].at(0)));
        if (n >= UNIT_NUMBER_LIMIT) {
            input_error("the fleet has used all 2^45 unit numbers");
        }
        if (db.exec("SELECT 1 FROM imported_records WHERE alias_unit = $1", {as_param(n)}).rows.empty()) {
            return n;
        }
    }
}

std::string exists_message(const std::string& serial)
{
    return "unit " + serial + " exists (use --force to provision it anew; its old records then fail)";
}

}  // namespace

uint64_t store::reserve_unit_number(const std::string& serial, bool force)
{
    return transaction([&] {
        if (!force && !db_->exec("SELECT 1 FROM units WHERE serial = $1", {serial}).rows.empty()) {
            input_error(exists_message(serial));
        }
        return take_unit_number(*db_);
    });
}

namespace {

// Inserts the unit, or with `force` gives an existing serial the new
// number and forgets what the old one had imported.
void put_unit(sql_connection& db, const std::string& serial, uint64_t unit_number,
              uint32_t records, bool imported, bool force)
{
    const sql_result old = db.exec(for_engine(db, LOCK_UNIT_BY_SERIAL), {serial});
    const std::vector<sql_param> values{serial, as_param(unit_number), int64_t{records}, int64_t{imported ? 1 : 0}};
    if (old.rows.empty()) {
        db.exec("INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported)"
                " VALUES ($1, $2, $3, 0, 0, 0, $4)",
                values);
        return;
    }
    if (!force) {
        input_error(exists_message(serial));
    }
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_int(old.rows[0].at(0))});
    db.exec("UPDATE units SET unit_number = $2, records = $3, next_index = 0, failures = 0, locked = 0, imported = $4"
            " WHERE serial = $1",
            values);
}

}  // namespace

unit_status store::register_unit(const std::string& serial, uint64_t unit_number, uint32_t records, bool force)
{
    transaction([&] {
        // The fleet's row is the lock that imports hold while they check
        // their record_ids against the derived units: taken here, an import
        // either sees this unit or has committed its record_ids, and one
        // that decrypts into this unit number refuses the number.
        db_->exec(for_engine(*db_, LOCK_FLEET));
        if (!db_->exec("SELECT 1 FROM imported_records WHERE alias_unit = $1", {as_param(unit_number)}).rows.empty()) {
            input_error("unit number " + std::to_string(unit_number) +
                        " was taken by an imported record meanwhile; provision the unit again");
        }
        try {
            put_unit(*db_, serial, unit_number, records, false, force);
        } catch (const store_error& e) {
            if (e.fault == store_fault::constraint) {
                input_error(exists_message(serial));  // another process registered it first
            }
            throw;
        }
        return 0;
    });
    return *unit(serial);
}

unit_status store::import_unit(const fleet& f, const std::string& serial, const byte_string& key_file, bool force)
{
    const auto count = static_cast<uint32_t>(key_file.size() / KEY_RECORD_SIZE);
    std::unordered_map<uint64_t, uint32_t> first_seen;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t id = load64_be(key_file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE + RECORD_ID_OFFSET);
        const auto [at, fresh] = first_seen.emplace(id, i);
        if (!fresh) {
            input_error("record_id " + id_text(id) + " stands twice in the file (records " + std::to_string(at->second) +
                        " and " + std::to_string(i) + ")");
        }
    }
    const byte_string nonces = random_bytes(static_cast<size_t>(count) * SEAL_NONCE_SIZE);
    transaction([&] {
        const uint64_t n = take_unit_number(*db_);
        put_unit(*db_, serial, n, count, true, force);
        // A few hundred records a statement: one round trip each, not one
        // a record, which on PostgreSQL is what an import of the largest
        // file would otherwise spend its time on.
        const import_batch_sql whole_batch = import_batch_statements(IMPORT_BATCH);
        for (uint32_t from = 0; from < count; from += IMPORT_BATCH) {
            const uint32_t to = std::min(count, from + IMPORT_BATCH);
            const import_batch_sql sql = to - from == IMPORT_BATCH ? whole_batch : import_batch_statements(to - from);
            std::vector<uint64_t> ids;
            std::vector<record_place> aliases;
            std::vector<sql_param> alias_units;
            for (uint32_t i = from; i < to; i++) {
                ids.push_back(load64_be(key_file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE + RECORD_ID_OFFSET));
                aliases.push_back(f.locate(ids.back()));
                alias_units.emplace_back(as_param(aliases.back().unit));
            }
            // The derived units that these record_ids decrypt into.
            std::map<uint64_t, std::pair<std::string, int64_t>> derived;
            for (const sql_row& r : db_->exec(sql.derived_units, alias_units).rows) {
                derived[static_cast<uint64_t>(as_int(r.at(0)))] = {r.at(1).value_or(""), as_int(r.at(2))};
            }
            std::vector<sql_param> values;
            for (uint32_t i = from; i < to; i++) {
                const uint64_t id = ids[i - from];
                const record_place alias = aliases[i - from];
                const auto clash = derived.find(alias.unit);
                if (clash != derived.end() && alias.index < clash->second.second) {
                    input_error("record_id " + id_text(id) + " (record " + std::to_string(i) +
                                ") is known to the fleet: it is record " + std::to_string(alias.index) + " of unit " +
                                clash->second.first);
                }
                const byte_string nonce(nonces.begin() + static_cast<std::ptrdiff_t>(i * SEAL_NONCE_SIZE),
                                        nonces.begin() + static_cast<std::ptrdiff_t>((i + 1) * SEAL_NONCE_SIZE));
                const uint8_t* record = key_file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE;
                const byte_string sealed = f.seal_seed(id, {n, i}, load16_be(record + CRC_SEED_OFFSET), nonce);
                values.insert(values.end(), {stored_id(id), as_param(n), int64_t{i}, to_hex(sealed), as_param(alias.unit)});
            }
            const sql_result added = db_->exec(sql.insert, values);
            if (added.rows.size() == ids.size()) {
                continue;
            }
            // Name the first record_id that the fleet had already.
            std::set<int64_t> inserted;
            for (const sql_row& r : added.rows) {
                inserted.insert(as_int(r.at(0)));
            }
            for (uint32_t i = from; i < to; i++) {
                const uint64_t id = ids[i - from];
                if (inserted.count(stored_id(id)) != 0) {
                    continue;
                }
                const sql_result holder = db_->exec(
                    "SELECT u.serial, r.record_index FROM imported_records r JOIN units u ON u.unit_number = r.unit_number"
                    " WHERE r.record_id = $1",
                    {stored_id(id)});
                const std::string where = holder.rows.empty() ? "an imported record"
                                                              : "record " + holder.rows[0].at(1).value_or("") +
                                                                    " of unit " + holder.rows[0].at(0).value_or("");
                input_error("record_id " + id_text(id) + " (record " + std::to_string(i) +
                            ") is known to the fleet: it is " + where);
            }
        }
        return 0;
    });
    return *unit(serial);
}

issued_challenge store::issue(const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s)
{
    issued_challenge c;
    c.id = to_hex(random_bytes(16));
    c.challenge = to_base64(random_bytes(CHALLENGE_BYTES));
    c.unit = serial;
    c.expires_at_ms = now_ms + ttl_s * 1000;
    transaction([&] {
        sql_param unit_number = nullptr;
        sql_param index = nullptr;
        if (serial) {
            // The counter moves past every record it hands out, answered or
            // not; records that answered in the anonymous flow are skipped.
            for (;;) {
                const sql_result r = db_->exec(
                    "UPDATE units SET next_index = next_index + 1"
                    " WHERE serial = $1 AND locked = 0 AND next_index < records"
                    " RETURNING unit_number, next_index - 1",
                    {*serial});
                if (r.rows.empty()) {
                    const sql_result u = db_->exec("SELECT locked FROM units WHERE serial = $1", {*serial});
                    issue_refused refused;
                    refused.reason = u.rows.empty()                 ? issue_refusal::unknown_unit
                                     : as_int(u.rows[0].at(0)) != 0 ? issue_refusal::unit_locked
                                                                    : issue_refusal::records_used_up;
                    refused.message = "unit " + *serial +
                                      (refused.reason == issue_refusal::unknown_unit ? " is not in the store"
                                       : refused.reason == issue_refusal::unit_locked
                                           ? " is locked after too many wrong answers (an operator unlocks it)"
                                           : " has used up its records (provision it anew)");
                    throw refused;
                }
                unit_number = as_int(r.rows[0].at(0));
                index = as_int(r.rows[0].at(1));
                if (db_->exec("SELECT 1 FROM spent_records WHERE unit_number = $1 AND record_index = $2",
                              {unit_number, index})
                        .rows.empty()) {
                    break;
                }
            }
            c.index = static_cast<uint32_t>(std::get<int64_t>(index));
        }
        db_->exec("INSERT INTO challenges (id, challenge, unit_number, record_index, expires_at, used)"
                  " VALUES ($1, $2, $3, $4, $5, 0)",
                  {c.id, c.challenge, unit_number, index, c.expires_at_ms});
        return 0;
    });
    return c;
}

namespace {

struct named_record {
    record_place place;
    uint16_t crc_seed = 0;
};

// Where a record_id may lead: an imported record, whose seed the store
// holds sealed, or else the place it decrypts to, which is the fleet's only
// if a derived unit there has that many records (the unit's row, locked
// with the others, tells).
struct record_lead {
    record_place place;
    std::optional<uint16_t> imported_seed;
};

record_lead follow(sql_connection& db, const fleet& f, uint64_t record_id)
{
    const sql_result imported = db.exec(
        "SELECT unit_number, record_index, sealed_seed FROM imported_records WHERE record_id = $1", {stored_id(record_id)});
    if (imported.rows.empty()) {
        return {f.locate(record_id), std::nullopt};
    }
    const sql_row& r = imported.rows[0];
    const record_place place{static_cast<uint64_t>(as_int(r.at(0))), static_cast<uint32_t>(as_int(r.at(1)))};
    const auto sealed = from_hex(r.at(2).value_or(""));
    const auto seed = sealed ? f.open_seed(record_id, place, *sealed) : std::nullopt;
    if (!seed) {
        store_failure(store_fault::failed, "the sealed crc_seed of record_id " + id_text(record_id) +
                                               " does not open: the store was changed, or the key is not its own");
    }
    return {place, seed};
}

}  // namespace

check_outcome store::check(const fleet& f, const std::string& challenge_id, const f1_answer_fields& answer,
                           int64_t now_ms, unsigned max_failures)
{
    return transaction([&] { return judge_answer(f, challenge_id, answer, now_ms, max_failures); });
}

std::vector<batch_outcome> store::check_batch(const fleet& f, const std::vector<check_item>& items, int64_t now_ms,
                                              unsigned max_failures)
{
    return transaction([&] {
        std::vector<batch_outcome> out;
        out.reserve(items.size());
        for (const check_item& item : items) {
            db_->exec("SAVEPOINT one_check");
            try {
                out.emplace_back(judge_answer(f, item.challenge_id, item.answer, now_ms, max_failures));
                db_->exec("RELEASE one_check");
            } catch (const store_error& e) {
                if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
                    throw;
                }
                db_->exec("ROLLBACK TO one_check");
                db_->exec("RELEASE one_check");
                out.emplace_back(e);
            }
        }
        return out;
    });
}

// One check, inside the caller's transaction.
check_outcome store::judge_answer(const fleet& f, const std::string& challenge_id, const f1_answer_fields& answer,
                                  int64_t now_ms, unsigned max_failures)
{
    check_facts facts;
    // The conditional update is what lets one answer through when two
    // processes race: the second finds the challenge used.
    sql_result c = db_->exec(
        "UPDATE challenges SET used = 1 WHERE id = $1 AND used = 0"
        " RETURNING challenge, unit_number, record_index, expires_at",
        {challenge_id});
    if (c.rows.empty()) {
        c = db_->exec("SELECT challenge, unit_number, record_index, expires_at FROM challenges WHERE id = $1",
                      {challenge_id});
        facts.challenge_used = !c.rows.empty();
    }
    facts.challenge_found = !c.rows.empty();
    const sql_row no_challenge(4);
    const sql_row& ch = facts.challenge_found ? c.rows[0] : no_challenge;
    std::optional<record_place> expected;
    if (facts.challenge_found) {
        facts.challenge_expired = now_ms > as_int(ch.at(3));
        facts.identified = ch.at(1).has_value();
        if (facts.identified) {
            expected = record_place{static_cast<uint64_t>(as_int(ch.at(1))), static_cast<uint32_t>(as_int(ch.at(2)))};
        }
    }

    // The units concerned, locked: the challenge's, and the one the answer
    // leads to.
    const record_lead lead = follow(*db_, f, answer.record_id);
    const uint64_t a = expected ? expected->unit : lead.place.unit;
    const uint64_t b = lead.place.unit;
    std::map<uint64_t, unit_status> units;
    const sql_result rows = db_->exec(for_engine(*db_, LOCK_UNITS), {as_param(a), as_param(b)});
    for (const sql_row& r : rows.rows) {
        const unit_status u = unit_of(r);
        units.emplace(u.unit_number, u);
    }
    const auto unit_at = [&](uint64_t number) -> const unit_status* {
        const auto it = units.find(number);
        return it == units.end() ? nullptr : &it->second;
    };

    std::optional<named_record> named;
    if (lead.imported_seed) {
        named = named_record{lead.place, *lead.imported_seed};
    } else if (const unit_status* u = unit_at(lead.place.unit);
               u != nullptr && !u->imported && lead.place.index < u->records) {
        named = named_record{lead.place, f.crc_seed(answer.record_id)};
    }
    facts.record_known = named.has_value();
    facts.record_expected = named && expected && named->place == *expected;

    // Spent: handed out by the unit's counter, or answered before.
    bool below_counter = false;
    if (named) {
        const unit_status* owner = unit_at(named->place.unit);
        below_counter = owner != nullptr && named->place.index < owner->next_index;
        facts.record_spent_before =
            below_counter || !db_->exec("SELECT 1 FROM spent_records WHERE unit_number = $1 AND record_index = $2",
                                        {as_param(named->place.unit), int64_t{named->place.index}})
                                  .rows.empty();
        const auto challenge_bytes = facts.challenge_found ? decode_as_keyresp(ch.at(0).value_or("")) : std::nullopt;
        facts.crc_holds = challenge_bytes &&
                          f1_expected_crc(named->crc_seed, answer.nonce, *challenge_bytes) == answer.crc;
    }
    const std::optional<uint64_t> judged_unit = expected ? std::optional(expected->unit)
                                                : named  ? std::optional(named->place.unit)
                                                         : std::nullopt;
    const unit_status* judged = judged_unit ? unit_at(*judged_unit) : nullptr;
    facts.unit_locked = judged != nullptr && judged->locked;

    judgement j = judge(facts);
    if (j.spend_record && !below_counter) {
        const sql_result spent = db_->exec(
            "INSERT INTO spent_records (unit_number, record_index) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            {as_param(named->place.unit), int64_t{named->place.index}});
        // The unique key has the last word on a record answering twice.
        if (spent.affected == 0 && j.result == verdict::valid && !facts.identified) {
            j.result = verdict::record_spent;
            j.failures = failure_count::keep;
        }
    }
    if (judged != nullptr && j.failures != failure_count::keep) {
        const uint32_t failures = j.failures == failure_count::reset ? 0 : judged->failures + 1;
        db_->exec("UPDATE units SET failures = $2, locked = $3 WHERE unit_number = $1",
                  {as_param(judged->unit_number), int64_t{failures},
                   int64_t{failures >= max_failures || judged->locked ? 1 : 0}});
    }

    check_outcome out;
    out.result = j.result;
    if (!facts.challenge_found) {
        return out;  // which unit or record it was is not told for an id never issued
    }
    if (judged != nullptr) {
        out.unit = judged->serial;
    }
    if (expected) {
        out.index = expected->index;
    } else if (named) {
        out.index = named->place.index;
    }
    return out;
}

int64_t store::prune_challenges(int64_t before_ms, int64_t limit)
{
    return transaction([&] {
        if (limit <= 0) {
            return db_->exec("DELETE FROM challenges WHERE expires_at < $1", {before_ms}).affected;
        }
        return db_->exec("DELETE FROM challenges WHERE id IN"
                         " (SELECT id FROM challenges WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)",
                         {before_ms, limit})
            .affected;
    });
}

void store::ready()
{
    // A write that must reach the disk: an UPDATE that leaves the row as it
    // was writes nothing in SQLite (a full disk would look ready), so the
    // counter goes up and back down in one transaction, which commits a
    // changed page (and in PostgreSQL two row versions) and leaves the
    // value as it was.
    transaction([&] {
        if (db_->exec("UPDATE fleet SET next_unit_number = next_unit_number + 1 WHERE id = 1").affected != 1) {
            store_failure(store_fault::failed, "the store holds no keyresp fleet");
        }
        db_->exec("UPDATE fleet SET next_unit_number = next_unit_number - 1 WHERE id = 1");
        return 0;
    });
}

std::optional<unit_status> store::unit(const std::string& serial)
{
    // Records past the counter that answered in the anonymous flow are
    // skipped when the counter reaches them. One statement, one snapshot.
    const sql_result r =
        db_->exec("SELECT serial, unit_number, records, next_index, failures, locked, imported,"
                  " (SELECT COUNT(*) FROM spent_records s WHERE s.unit_number = units.unit_number"
                  " AND s.record_index >= units.next_index) FROM units WHERE serial = $1",
                  {serial});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    unit_status u = unit_of(r.rows[0]);
    u.records_left = u.records - u.next_index - static_cast<uint32_t>(as_int(r.rows[0].at(7)));
    return u;
}

bool store::unlock(const std::string& serial, const std::optional<audit_entry>& audit)
{
    return transaction([&] {
        const bool found =
            db_->exec("UPDATE units SET locked = 0, failures = 0 WHERE serial = $1", {serial}).affected > 0;
        if (found && audit) {
            write_audit(*audit);
        }
        return found;
    });
}

void store::write_audit(const audit_entry& e)
{
    db_->exec("INSERT INTO audit (at, token_name, action, subject) VALUES ($1, $2, $3, $4)",
              {e.at_ms, e.who, e.action, e.subject});
}

void store::record_audit(const audit_entry& e)
{
    transaction([&] {
        write_audit(e);
        return 0;
    });
}

std::vector<audit_entry> store::audit_trail()
{
    std::vector<audit_entry> out;
    for (const sql_row& r : db_->exec("SELECT at, token_name, action, subject FROM audit ORDER BY at").rows) {
        out.push_back({as_int(r.at(0)), r.at(1).value_or(""), r.at(2).value_or(""), r.at(3).value_or("")});
    }
    return out;
}

void store::add_token(const token_row& t, int64_t now_ms)
{
    transaction([&] {
        try {
            db_->exec("INSERT INTO tokens (id, name, role, secret_hash, created_at) VALUES ($1, $2, $3, $4, $5)",
                      {t.id, t.name, t.role, t.secret_hash, now_ms});
        } catch (const store_error& e) {
            if (e.fault == store_fault::constraint) {
                input_error("a token named " + t.name + " exists");
            }
            throw;
        }
        return 0;
    });
}

std::optional<token_row> store::token(const std::string& id)
{
    const sql_result r = db_->exec("SELECT id, name, role, secret_hash FROM tokens WHERE id = $1", {id});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return token_row{r.rows[0].at(0).value_or(""), r.rows[0].at(1).value_or(""), r.rows[0].at(2).value_or(""),
                     r.rows[0].at(3).value_or("")};
}
