// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/units.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "codec/formats.h"

namespace {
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

const per_engine LOCK_UNIT_BY_SERIAL{
    "SELECT unit_number FROM units WHERE serial = $1",
    "SELECT unit_number FROM units WHERE serial = $1 FOR UPDATE",
};

const per_engine LOCK_FLEET{
    "SELECT next_unit_number FROM fleet WHERE id = 1",
    "SELECT next_unit_number FROM fleet WHERE id = 1 FOR UPDATE",
};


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

namespace units {

void bind_fleet(sql_connection& db, const fleet& f, bool create)
{
    const std::string key_id = to_hex(f.key_id());
    sql_result r = db.exec("SELECT key_id FROM fleet WHERE id = 1");
    if (r.rows.empty()) {
        if (!create) {
            input_error("the store holds no keyresp fleet (a store is made by provision or import)");
        }
        db.exec("INSERT INTO fleet (id, key_id, next_unit_number) VALUES (1, $1, 0) ON CONFLICT DO NOTHING", {key_id});
        r = db.exec("SELECT key_id FROM fleet WHERE id = 1");
    }
    if (r.rows.at(0).at(0) != key_id) {
        input_error("the fleet key is not this store's: its records were made with another key");
    }
}

uint64_t reserve_unit_number(sql_connection& db, const std::string& serial, bool force)
{
    if (!force && !db.exec("SELECT 1 FROM units WHERE serial = $1", {serial}).rows.empty()) {
        input_error(exists_message(serial));
    }
    return take_unit_number(db);
}

void register_unit(sql_connection& db, const std::string& serial, uint64_t unit_number, uint32_t records, bool force)
{
    // The fleet's row is the lock that imports hold while they check
    // their record_ids against the derived units: taken here, an import
    // either sees this unit or has committed its record_ids, and one
    // that decrypts into this unit number refuses the number.
    db.exec(for_engine(db, LOCK_FLEET));
    if (!db.exec("SELECT 1 FROM imported_records WHERE alias_unit = $1", {as_param(unit_number)}).rows.empty()) {
        input_error("unit number " + std::to_string(unit_number) +
                    " was taken by an imported record meanwhile; provision the unit again");
    }
    try {
        put_unit(db, serial, unit_number, records, false, force);
    } catch (const store_error& e) {
        if (e.fault == store_fault::constraint) {
            input_error(exists_message(serial));  // another process registered it first
        }
        throw;
    }
}

void import_unit(sql_connection& db, const fleet& f, const std::string& serial, const byte_string& key_file, bool force)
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
    const uint64_t n = take_unit_number(db);
    put_unit(db, serial, n, count, true, force);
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
        for (const sql_row& r : db.exec(sql.derived_units, alias_units).rows) {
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
        const sql_result added = db.exec(sql.insert, values);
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
            const sql_result holder = db.exec(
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
}

std::optional<unit_status> find(sql_connection& db, const std::string& serial)
{
    // Records past the counter that answered in the anonymous flow are
    // skipped when the counter reaches them. One statement, one snapshot.
    const sql_result r =
        db.exec("SELECT serial, unit_number, records, next_index, failures, locked, imported,"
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

bool unlock(sql_connection& db, const std::string& serial)
{
    return db.exec("UPDATE units SET locked = 0, failures = 0 WHERE serial = $1", {serial}).affected > 0;
}

}  // namespace units
