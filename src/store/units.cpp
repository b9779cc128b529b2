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
// Records an import writes in one statement, and what it reads first:
// each a few hundred rows a round trip, bound as one parameter.
constexpr uint32_t IMPORT_BATCH = 500;

// The derived units among a list of unit numbers.
const per_engine DERIVED_UNITS{
    "SELECT unit_number, serial, records FROM units WHERE imported = 0"
    " AND unit_number IN (SELECT value FROM json_each($1))",
    "SELECT unit_number, serial, records FROM units WHERE imported = 0"
    " AND unit_number = ANY(ARRAY(SELECT json_array_elements_text($1::json)::bigint))",
};

// Imported records, rows of [record_id, unit_number, record_index,
// sealed_seed, alias_unit]; those whose record_id the store had are left
// out of what comes back.
const per_engine INSERT_IMPORTED{
    "INSERT INTO imported_records (record_id, unit_number, record_index, sealed_seed, alias_unit)"
    " SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'),"
    " json_extract(value, '$[3]'), json_extract(value, '$[4]') FROM json_each($1) WHERE true"
    " ON CONFLICT DO NOTHING RETURNING record_id",
    "INSERT INTO imported_records (record_id, unit_number, record_index, sealed_seed, alias_unit)"
    " SELECT (r->>0)::bigint, (r->>1)::bigint, (r->>2)::bigint, r->>3, (r->>4)::bigint"
    " FROM json_array_elements($1::json) r ON CONFLICT DO NOTHING RETURNING record_id",
};

// Units a registration writes in one statement.
constexpr size_t REGISTER_BATCH = 500;

// New units, rows of [serial, unit_number, records].
const per_engine INSERT_UNITS{
    "INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, generation)"
    " SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), 0, 0, 0, 0,"
    " (SELECT generation FROM fleet WHERE id = 1) FROM json_each($1)",
    "INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, generation)"
    " SELECT r->>0, (r->>1)::bigint, (r->>2)::bigint, 0, 0, 0, 0, (SELECT generation FROM fleet WHERE id = 1)"
    " FROM json_array_elements($1::json) r",
};

// Which of a list of serials the store has, locked.
const per_engine SERIALS_AMONG{
    "SELECT serial FROM units WHERE serial IN (SELECT value FROM json_each($1))",
    "SELECT serial FROM units WHERE serial = ANY(ARRAY(SELECT json_array_elements_text($1::json))) FOR UPDATE",
};

// Whether an imported record took any of a list of unit numbers.
const per_engine ALIASED_AMONG{
    "SELECT alias_unit FROM imported_records WHERE alias_unit IN (SELECT value FROM json_each($1)) LIMIT 1",
    "SELECT alias_unit FROM imported_records"
    " WHERE alias_unit = ANY(ARRAY(SELECT json_array_elements_text($1::json)::bigint)) LIMIT 1",
};

const per_engine LOCK_UNIT_BY_SERIAL{
    "SELECT unit_number, pending_number FROM units WHERE serial = $1",
    "SELECT unit_number, pending_number FROM units WHERE serial = $1 FOR UPDATE",
};

// The fleet's row, as registrations hold it: shared, so that stations
// register at once, while an import or a reservation of unit numbers,
// which update the row, waits for them and they for it.
const per_engine SHARE_FLEET{
    "SELECT next_unit_number FROM fleet WHERE id = 1",
    "SELECT next_unit_number FROM fleet WHERE id = 1 FOR SHARE",
};

// The serials of `serials[from, to)` that the store has, locked.
std::set<std::string> existing_serials(sql_connection& db, const std::vector<std::string>& given, size_t from,
                                       size_t to)
{
    const std::vector<sql_param> serials(given.begin() + static_cast<std::ptrdiff_t>(from),
                                         given.begin() + static_cast<std::ptrdiff_t>(to));
    std::set<std::string> found;
    for (const sql_row& r : db.exec(for_engine(db, SERIALS_AMONG), {json_list(serials)}).rows) {
        found.insert(r.at(0).value_or(""));
    }
    return found;
}

void refuse_repeated(const std::vector<std::string>& serials)
{
    std::set<std::string> seen;
    for (const std::string& s : serials) {
        if (!seen.insert(s).second) {
            input_error("serial " + s + " stands twice among the units to provision");
        }
    }
}

// Refuses the first of `units[from, to)` whose number an imported record
// took after it was reserved.
void refuse_aliased(sql_connection& db, const std::vector<new_unit>& units, size_t from, size_t to)
{
    std::vector<sql_param> numbers;
    for (size_t i = from; i < to; i++) {
        numbers.emplace_back(as_param(units[i].unit_number));
    }
    const sql_result taken = db.exec(for_engine(db, ALIASED_AMONG), {json_list(numbers)});
    if (!taken.rows.empty()) {
        input_error("unit number " + taken.rows[0].at(0).value_or("") +
                    " was taken by an imported record meanwhile; provision the unit again");
    }
}

std::string exists_message(const std::string& serial)
{
    return "unit " + serial + " exists (use --force to provision it anew; its old records then fail)";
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
    if (r.at(7)) {
        u.retired_at_ms = as_int(r.at(7));
    }
    u.index_base = as_int(r.at(8));
    u.generation = static_cast<uint32_t>(as_int(r.at(14)));
    if (r.at(9)) {
        u.pending = pending_file{static_cast<uint64_t>(as_int(r.at(9))),
                                 static_cast<uint32_t>(as_int(r.at(10))),
                                 static_cast<uint32_t>(as_int(r.at(11))),
                                 as_int(r.at(12)),
                                 as_int(r.at(13)),
                                 0,
                                 r.at(15) ? static_cast<uint32_t>(as_int(r.at(15))) : 1};
    }
    return u;
}

namespace units {

void bind_fleet(sql_connection& db, const fleet& f, bool create)
{
    const std::string key_id = to_hex(f.key_id());
    if (db.exec("SELECT 1 FROM fleet WHERE id = 1").rows.empty()) {
        if (!create) {
            input_error("the store holds no keyresp fleet (a store is made by provision or import)");
        }
        db.exec("INSERT INTO fleet (id, key_id, next_unit_number, generation) VALUES (1, $1, 0, 1) ON CONFLICT DO NOTHING",
                {key_id});
        db.exec("INSERT INTO fleet_keys (generation, key_id, added_at) SELECT 1, key_id, $1 FROM fleet WHERE id = 1"
                " ON CONFLICT DO NOTHING",
                {clock_ms()});
    }
    const uint32_t generation = generation_of(db, f);
    const auto current = static_cast<uint32_t>(as_int(db.exec("SELECT generation FROM fleet WHERE id = 1").rows.at(0).at(0)));
    if (generation != current) {
        input_error("the fleet key is generation " + std::to_string(generation) + " of this store's; generation " +
                    std::to_string(current) + " is current, and provisioning, renewal and import use its key");
    }
}

uint32_t generation_of(sql_connection& db, const fleet& f)
{
    const sql_result r = db.exec("SELECT generation FROM fleet_keys WHERE key_id = $1", {to_hex(f.key_id())});
    if (r.rows.empty()) {
        input_error("the fleet key is not this store's: its records were made with another key");
    }
    return static_cast<uint32_t>(as_int(r.rows[0].at(0)));
}

uint32_t add_generation(sql_connection& db, const fleet& f, int64_t now_ms)
{
    const std::string key_id = to_hex(f.key_id());
    const sql_result known = db.exec("SELECT generation FROM fleet_keys WHERE key_id = $1", {key_id});
    if (!known.rows.empty()) {
        input_error("the fleet key is generation " + known.rows[0].at(0).value_or("") + " of this store already");
    }
    const sql_result r = db.exec("INSERT INTO fleet_keys (generation, key_id, added_at)"
                                 " SELECT MAX(generation) + 1, $1, $2 FROM fleet_keys RETURNING generation",
                                 {key_id, now_ms});
    const int64_t added = as_int(r.rows.at(0).at(0));
    if (db.exec("UPDATE fleet SET generation = $1 WHERE id = 1", {added}).affected != 1) {
        input_error("the store holds no keyresp fleet (a store is made by provision or import)");
    }
    return static_cast<uint32_t>(added);
}

std::vector<key_generation_row> generations(sql_connection& db)
{
    std::vector<key_generation_row> out;
    for (const sql_row& r : db.exec("SELECT k.generation, k.key_id, k.added_at, CASE WHEN k.generation = f.generation"
                                    " THEN 1 ELSE 0 END, k.retired_at, k.compromised_from"
                                    " FROM fleet_keys k CROSS JOIN fleet f WHERE f.id = 1 ORDER BY k.generation")
                                .rows) {
        key_generation_row g{static_cast<uint32_t>(as_int(r.at(0))), r.at(1).value_or(""), as_int(r.at(2)),
                             as_int(r.at(3)) != 0};
        if (r.at(4)) {
            g.retired_at_ms = as_int(r.at(4));
        }
        if (r.at(5)) {
            g.compromised_from_ms = as_int(r.at(5));
        }
        out.push_back(g);
    }
    return out;
}

namespace {

key_generation_row known_generation(sql_connection& db, uint32_t generation)
{
    for (const key_generation_row& g : generations(db)) {
        if (g.generation == generation) {
            if (g.current) {
                input_error("generation " + std::to_string(generation) +
                            " is the current one: rotate to a new key first (fleet-key --rotate)");
            }
            return g;
        }
    }
    input_error("the store has no generation " + std::to_string(generation) + " of the fleet key");
}

}  // namespace

void retire_generation(sql_connection& db, uint32_t generation, int64_t now_ms)
{
    if (known_generation(db, generation).retired_at_ms) {
        input_error("generation " + std::to_string(generation) + " is retired already");
    }
    // A scan of every unit: an operator's command, once a rotation is done.
    const sql_result used = db.exec(
        "SELECT serial FROM units WHERE generation = $1 OR pending_generation = $1 LIMIT 1", {int64_t{generation}});
    if (!used.rows.empty()) {
        input_error("unit " + used.rows[0].at(0).value_or("") + " is of generation " + std::to_string(generation) +
                    " still (units --generation " + std::to_string(generation) + " lists them; renew them first)");
    }
    db.exec("UPDATE fleet_keys SET retired_at = $2 WHERE generation = $1", {int64_t{generation}, now_ms});
}

int64_t compromise_generation(sql_connection& db, uint32_t generation, int64_t from_ms)
{
    known_generation(db, generation);
    db.exec("UPDATE fleet_keys SET compromised_from = $2 WHERE generation = $1", {int64_t{generation}, from_ms});
    return as_int(db.exec("SELECT COUNT(*) FROM units WHERE (generation = $1 OR pending_generation = $1)"
                          " AND retired_at IS NULL",
                          {int64_t{generation}})
                      .rows.at(0)
                      .at(0));
}

std::vector<uint64_t> reserve_unit_numbers(sql_connection& db, uint64_t count)
{
    std::vector<uint64_t> out;
    while (out.size() < count) {
        const auto want = static_cast<int64_t>(count - out.size());
        const sql_result r = db.exec(
            "UPDATE fleet SET next_unit_number = next_unit_number + $1 WHERE id = 1 RETURNING next_unit_number", {want});
        if (r.rows.empty()) {
            input_error("the store holds no keyresp fleet (a store is made by provision or import)");
        }
        const auto end = static_cast<uint64_t>(as_int(r.rows[0].at(0)));
        const uint64_t first = end - static_cast<uint64_t>(want);
        if (end > UNIT_NUMBER_LIMIT) {
            input_error(first == UNIT_NUMBER_LIMIT ? "the fleet has used all 2^45 unit numbers"
                                                   : "the fleet has " + std::to_string(UNIT_NUMBER_LIMIT - first) +
                                                         " of its 2^45 unit numbers left");
        }
        // Numbers that an imported record_id decrypts to are skipped.
        std::set<uint64_t> aliased;
        for (const sql_row& a : db.exec("SELECT alias_unit FROM imported_records WHERE alias_unit >= $1 AND alias_unit < $2",
                                        {as_param(first), as_param(end)})
                                    .rows) {
            aliased.insert(static_cast<uint64_t>(as_int(a.at(0))));
        }
        for (uint64_t n = first; n < end; n++) {
            if (!aliased.contains(n)) {
                out.push_back(n);
            }
        }
    }
    return out;
}

std::vector<uint64_t> reserve_unit_numbers(sql_connection& db, const std::vector<std::string>& serials, bool force)
{
    refuse_repeated(serials);
    for (size_t from = 0; from < serials.size() && !force; from += REGISTER_BATCH) {
        const size_t to = std::min(serials.size(), from + REGISTER_BATCH);
        const std::set<std::string> existing = existing_serials(db, serials, from, to);
        for (size_t i = from; i < to; i++) {
            if (existing.contains(serials[i])) {
                input_error(exists_message(serials[i]));
            }
        }
    }
    return reserve_unit_numbers(db, serials.size());
}

void hold_numbers(sql_connection& db, const std::vector<new_unit>& units)
{
    db.exec(for_engine(db, SHARE_FLEET));
    for (size_t from = 0; from < units.size(); from += REGISTER_BATCH) {
        refuse_aliased(db, units, from, std::min(units.size(), from + REGISTER_BATCH));
    }
}

void register_units(sql_connection& db, const std::vector<new_unit>& units, bool force)
{
    std::vector<std::string> serials;
    for (const new_unit& u : units) {
        serials.push_back(u.serial);
    }
    refuse_repeated(serials);
    // The fleet's row is the lock that imports hold while they check
    // their record_ids against the derived units: taken here, an import
    // either sees these units or has committed its record_ids, and one
    // that decrypts into a unit number refuses the number.
    hold_numbers(db, units);
    for (size_t from = 0; from < units.size(); from += REGISTER_BATCH) {
        const size_t to = std::min(units.size(), from + REGISTER_BATCH);
        const std::set<std::string> existing = existing_serials(db, serials, from, to);
        std::vector<std::vector<sql_param>> rows;
        for (size_t i = from; i < to; i++) {
            const new_unit& u = units[i];
            if (existing.contains(u.serial)) {
                units::put_unit(db, u.serial, u.unit_number, u.records, false, force);  // refused unless forced
                continue;
            }
            rows.push_back({u.serial, as_param(u.unit_number), int64_t{u.records}});
        }
        if (rows.empty()) {
            continue;
        }
        try {
            db.exec(for_engine(db, INSERT_UNITS), {json_rows(rows)});
        } catch (const store_error& e) {
            if (e.fault == store_fault::constraint) {
                // Another station registered it first.
                input_error(units.size() == 1 ? exists_message(units[0].serial)
                                              : "a unit to provision exists already: another station registered it "
                                                "meanwhile");
            }
            throw;
        }
    }
}

namespace {

uint64_t record_id_at(const byte_string& key_file, uint32_t i)
{
    return load64_be(key_file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE + RECORD_ID_OFFSET);
}

// A file that names one record_id twice is refused before anything is
// written.
void refuse_twice_in_file(const byte_string& key_file, uint32_t count)
{
    std::unordered_map<uint64_t, uint32_t> first_seen;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t id = record_id_at(key_file, i);
        const auto [at, fresh] = first_seen.emplace(id, i);
        if (!fresh) {
            input_error("record_id " + id_text(id) + " stands twice in the file (records " + std::to_string(at->second) +
                        " and " + std::to_string(i) + ")");
        }
    }
}

// input_error naming the first record of [from, to) that the insert did
// not take (`inserted`: the record_ids it did), and whose it is.
[[noreturn]] void refuse_first_known(sql_connection& db, const std::vector<uint64_t>& ids, uint32_t from,
                                     const sql_result& inserted_rows)
{
    std::set<int64_t> inserted;
    for (const sql_row& r : inserted_rows.rows) {
        inserted.insert(as_int(r.at(0)));
    }
    for (uint32_t k = 0; k < ids.size(); k++) {
        const uint64_t id = ids[k];
        if (inserted.count(stored_id(id)) != 0) {
            continue;
        }
        const sql_result holder = db.exec(
            "SELECT u.serial, r.record_index FROM imported_records r JOIN units u ON u.unit_number = r.unit_number"
            " WHERE r.record_id = $1",
            {stored_id(id)});
        const std::string where = holder.rows.empty() ? "an imported record"
                                                      : "record " + holder.rows[0].at(1).value_or("") + " of unit " +
                                                            holder.rows[0].at(0).value_or("");
        input_error("record_id " + id_text(id) + " (record " + std::to_string(from + k) +
                    ") is known to the fleet: it is " + where);
    }
    input_error("the store took fewer records than the file holds");
}

}  // namespace

void import_unit(sql_connection& db, const fleet& f, const std::string& serial, const byte_string& key_file, bool force,
                 const std::function<void(uint32_t)>& imported)
{
    const auto count = static_cast<uint32_t>(key_file.size() / KEY_RECORD_SIZE);
    refuse_twice_in_file(key_file, count);
    const byte_string nonces = random_bytes(static_cast<size_t>(count) * SEAL_NONCE_SIZE);
    const uint64_t n = reserve_unit_numbers(db, 1).at(0);
    units::put_unit(db, serial, n, count, true, force);
    // A few hundred records a statement: one round trip each, not one
    // a record, which on PostgreSQL is what an import of the largest
    // file would otherwise spend its time on.
    for (uint32_t from = 0; from < count; from += IMPORT_BATCH) {
        const uint32_t to = std::min(count, from + IMPORT_BATCH);
        std::vector<uint64_t> ids;
        std::vector<record_place> aliases;
        std::vector<sql_param> alias_units;
        for (uint32_t i = from; i < to; i++) {
            ids.push_back(record_id_at(key_file, i));
            aliases.push_back(f.locate(ids.back()));
            alias_units.emplace_back(as_param(aliases.back().unit));
        }
        // The derived units that these record_ids decrypt into.
        std::map<uint64_t, std::pair<std::string, int64_t>> derived;
        for (const sql_row& r : db.exec(for_engine(db, DERIVED_UNITS), {json_list(alias_units)}).rows) {
            derived[static_cast<uint64_t>(as_int(r.at(0)))] = {r.at(1).value_or(""), as_int(r.at(2))};
        }
        std::vector<std::vector<sql_param>> values;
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
            values.push_back({stored_id(id), as_param(n), int64_t{i}, to_hex(sealed), as_param(alias.unit)});
        }
        const sql_result added = db.exec(for_engine(db, INSERT_IMPORTED), {json_rows(values)});
        if (added.rows.size() != ids.size()) {
            refuse_first_known(db, ids, from, added);
        }
        if (imported) {
            imported(to);
        }
    }
}

namespace {

// A unit's row with what units::find and units::page add: its reason for
// retirement, and the records past each counter that answered in the
// anonymous flow (skipped when the counter reaches them). One statement,
// one snapshot.
#define UNIT_WITH_COUNTS                                                                                              \
    "SELECT " UNIT_COLUMNS ", retired_reason,"                                                                        \
    " (SELECT COUNT(*) FROM spent_records s WHERE s.unit_number = units.unit_number"                                  \
    " AND s.record_index >= units.next_index),"                                                                       \
    " (SELECT COUNT(*) FROM spent_records s WHERE s.unit_number = units.pending_number"                               \
    " AND s.record_index >= units.pending_next) FROM units"

unit_status counted_unit(const sql_row& row)
{
    unit_status u = unit_of(row);
    u.retired_reason = row.at(UNIT_COLUMN_COUNT).value_or("");
    u.records_left = u.records - u.next_index - static_cast<uint32_t>(as_int(row.at(UNIT_COLUMN_COUNT + 1)));
    if (u.pending) {
        u.pending->records_left = u.pending->records - u.pending->next_index -
                                  static_cast<uint32_t>(as_int(row.at(UNIT_COLUMN_COUNT + 2)));
    }
    return u;
}

}  // namespace

std::optional<unit_status> find(sql_connection& db, const std::string& serial)
{
    const sql_result r = db.exec(UNIT_WITH_COUNTS " WHERE serial = $1", {serial});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return counted_unit(r.rows[0]);
}

std::vector<unit_status> page(sql_connection& db, const std::string& after, int64_t limit)
{
    std::vector<unit_status> out;
    for (const sql_row& r : db.exec(UNIT_WITH_COUNTS " WHERE serial > $1 ORDER BY serial LIMIT $2", {after, limit}).rows) {
        out.push_back(counted_unit(r));
    }
    return out;
}

void put_unit(sql_connection& db, const std::string& serial, uint64_t unit_number,
              uint32_t records, bool imported, bool force)
{
    const sql_result old = db.exec(for_engine(db, LOCK_UNIT_BY_SERIAL), {serial});
    const std::vector<sql_param> values{serial, as_param(unit_number), int64_t{records}, int64_t{imported ? 1 : 0}};
    if (old.rows.empty()) {
        db.exec("INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported, generation)"
                " VALUES ($1, $2, $3, 0, 0, 0, $4, (SELECT generation FROM fleet WHERE id = 1))",
                values);
        return;
    }
    if (!force) {
        input_error(exists_message(serial));
    }
    db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_int(old.rows[0].at(0))});
    // A renewal pending goes: the unit's file is this one now.
    if (old.rows[0].at(1)) {
        db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_int(old.rows[0].at(1))});
    }
    db.exec("UPDATE units SET unit_number = $2, records = $3, next_index = 0, failures = 0, locked = 0, imported = $4,"
            " generation = (SELECT generation FROM fleet WHERE id = 1), index_base = 0, pending_number = NULL,"
            " pending_records = NULL, pending_next = NULL, pending_base = NULL, pending_at = NULL,"
            " pending_generation = NULL WHERE serial = $1",
            values);
}

bool unlock(sql_connection& db, const std::string& serial)
{
    return db.exec("UPDATE units SET locked = 0, failures = 0 WHERE serial = $1", {serial}).affected > 0;
}

bool retire(sql_connection& db, const std::string& serial, int64_t at_ms, const std::string& reason)
{
    return db.exec("UPDATE units SET retired_at = $2, retired_reason = $3 WHERE serial = $1 AND retired_at IS NULL",
                   {serial, at_ms, reason})
               .affected > 0;
}

bool return_to_service(sql_connection& db, const std::string& serial)
{
    return db.exec("UPDATE units SET retired_at = NULL, retired_reason = NULL WHERE serial = $1"
                   " AND retired_at IS NOT NULL",
                   {serial})
               .affected > 0;
}

}  // namespace units
