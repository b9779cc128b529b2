// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's units: the fleet row that binds a store to its key and hands
// out unit numbers, provisioning and imports, a unit's state. Each
// function runs inside its caller's transaction (in_transaction), which
// makes it whole or undoes it.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "fleet/fleet.h"
#include "store/sql.h"
#include "store/types.h"

// What unit_of reads, in its order.
#define UNIT_COLUMNS                                                                                                   \
    "serial, unit_number, records, next_index, failures, locked, imported, retired_at, index_base, pending_number,"  \
    " pending_records, pending_next, pending_base, pending_at, generation, pending_generation"
inline constexpr size_t UNIT_COLUMN_COUNT = 16;
unit_status unit_of(const sql_row& r);

namespace units {

// Binds a store to the key it is made with (generation 1), and refuses a
// key that is not its current generation's: what writes new records needs
// that one.
void bind_fleet(sql_connection& db, const fleet& f, bool create);
// The generation whose key `f` is; input_error for a key the store lacks.
uint32_t generation_of(sql_connection& db, const fleet& f);
// `f` as the newest generation, made current; input_error for a key the
// store knows.
uint32_t add_generation(sql_connection& db, const fleet& f, int64_t now_ms);
std::vector<key_generation_row> generations(sql_connection& db);
// A generation no unit uses taken out of use: its key refused from then
// on. input_error for the current one, one a unit's file or pending file
// is of, or one retired already.
void retire_generation(sql_connection& db, uint32_t generation, int64_t now_ms);
// A generation whose key may be known to others: from `from_ms` on its
// records' answers are refused (generation_compromised). How many units
// in service are of it still. input_error for the current one.
int64_t compromise_generation(sql_connection& db, uint32_t generation, int64_t from_ms);
// `count` unit numbers never given out before, none of which an imported
// record_id decrypts to; those in between are skipped.
std::vector<uint64_t> reserve_unit_numbers(sql_connection& db, uint64_t count);
// As many for these serials; input_error naming the first that exists,
// unless `force`.
std::vector<uint64_t> reserve_unit_numbers(sql_connection& db, const std::vector<std::string>& serials, bool force);
void register_units(sql_connection& db, const std::vector<new_unit>& units, bool force);
// What register_units does first: holds the fleet's row shared and refuses
// a number among `units` that an imported record took since it was
// reserved.
void hold_numbers(sql_connection& db, const std::vector<new_unit>& units);
// `imported`, when given, is told the records done after each batch.
void import_unit(sql_connection& db, const fleet& f, const std::string& serial, const byte_string& key_file, bool force,
                 const std::function<void(uint32_t)>& imported = {});
std::optional<unit_status> find(sql_connection& db, const std::string& serial);
// At most `limit` units after the serial `after` ("": from the first), in
// serial order, each as find tells it.
std::vector<unit_status> page(sql_connection& db, const std::string& after, int64_t limit);
bool unlock(sql_connection& db, const std::string& serial);
// Takes a unit out of service, or brings it back: false when it was so
// already (or is not in the store). A retired unit is issued no
// challenge, and every answer judged for it is unit_retired; provisioning
// or importing it anew leaves it retired.
bool retire(sql_connection& db, const std::string& serial, int64_t at_ms, const std::string& reason);
bool return_to_service(sql_connection& db, const std::string& serial);
// Inserts the unit, or with `force` gives an existing serial the new
// number (its counters reset) and forgets what its old number imported.
void put_unit(sql_connection& db, const std::string& serial, uint64_t unit_number, uint32_t records, bool imported,
              bool force);

}  // namespace units
