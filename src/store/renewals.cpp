// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/renewals.h"

#include <climits>
#include <map>

#include "codec/formats.h"
#include "store/units.h"

namespace {

// Serials looked up in one statement.
constexpr size_t LOOKUP_BATCH = 500;

// The index the unit's current file is to be asked next, and a renewal
// pending. (A pending file's counter may have gone further, alone, once
// the current file ran out; a new file laid out from the current one's
// next index then starts past every record that file has, and is fresh
// itself, so that its counter does not matter.)
const per_engine NEXT_OF{
    "SELECT serial, index_base + next_index, pending_number FROM units WHERE serial IN (SELECT value FROM json_each($1))",
    "SELECT serial, index_base + next_index, pending_number FROM units"
    " WHERE serial = ANY(ARRAY(SELECT json_array_elements_text($1::json))) FOR UPDATE",
};

const per_engine LOCK_ONE{
    "SELECT index_base + next_index, pending_number FROM units WHERE serial = $1",
    "SELECT index_base + next_index, pending_number FROM units WHERE serial = $1 FOR UPDATE",
};

}  // namespace

namespace renewals {

std::vector<int64_t> next_indexes(sql_connection& db, const std::vector<std::string>& serials, bool replace)
{
    std::vector<int64_t> out;
    for (size_t from = 0; from < serials.size(); from += LOOKUP_BATCH) {
        const size_t to = std::min(serials.size(), from + LOOKUP_BATCH);
        const std::vector<sql_param> batch(serials.begin() + static_cast<std::ptrdiff_t>(from),
                                           serials.begin() + static_cast<std::ptrdiff_t>(to));
        std::map<std::string, sql_row> found;
        for (const sql_row& r : db.exec(for_engine(db, NEXT_OF), {json_list(batch)}).rows) {
            found.emplace(r.at(0).value_or(""), r);
        }
        for (size_t i = from; i < to; i++) {
            const auto it = found.find(serials[i]);
            if (it == found.end()) {
                input_error("unit " + serials[i] + " is not in the store (no unit was renewed)");
            }
            if (it->second.at(2) && !replace) {
                input_error("unit " + serials[i] +
                            " has a renewal pending (--replace writes it another file, --cancel drops it)");
            }
            out.push_back(as_int(it->second.at(1)));
        }
    }
    return out;
}

void begin(sql_connection& db, const std::vector<planned_renewal>& renewals, int64_t now_ms)
{
    std::vector<new_unit> numbers;
    for (const planned_renewal& r : renewals) {
        numbers.push_back({r.serial, r.unit_number, r.records});
    }
    units::hold_numbers(db, numbers);
    for (const planned_renewal& r : renewals) {
        const sql_result u = db.exec(for_engine(db, LOCK_ONE), {r.serial});
        if (u.rows.empty()) {
            input_error("unit " + r.serial + " was taken out of the store meanwhile (no unit was renewed)");
        }
        // The device reads its index as a signed 32-bit number: the new
        // file's last record, at index_base + records - 1, must be one.
        if (r.index_base + r.records - 1 > INT32_MAX) {
            input_error("unit " + r.serial + " has been asked too far for a renewal to follow on: provision it anew");
        }
        // Asked since its base was read: those first records count as
        // handed out, so that the counters stay one index.
        const int64_t passed = as_int(u.rows[0].at(0)) - r.index_base;
        if (passed < 0 || passed >= r.records) {
            input_error("unit " + r.serial + " was asked " + std::to_string(passed) +
                        " challenges while its file was written; renew it again");
        }
        if (u.rows[0].at(1)) {
            db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_int(u.rows[0].at(1))});
        }
        db.exec("UPDATE units SET pending_number = $2, pending_records = $3, pending_next = $4, pending_base = $5,"
                " pending_at = $6, pending_generation = (SELECT generation FROM fleet WHERE id = 1) WHERE serial = $1",
                {r.serial, as_param(r.unit_number), int64_t{r.records}, passed, r.index_base, now_ms});
    }
}

std::optional<uint64_t> cancel(sql_connection& db, const std::string& serial)
{
    const sql_result u = db.exec(for_engine(db, LOCK_ONE), {serial});
    if (u.rows.empty() || !u.rows[0].at(1)) {
        return std::nullopt;
    }
    const int64_t number = as_int(u.rows[0].at(1));
    db.exec("DELETE FROM spent_records WHERE unit_number = $1", {number});
    db.exec("UPDATE units SET pending_number = NULL, pending_records = NULL, pending_next = NULL,"
            " pending_base = NULL, pending_at = NULL, pending_generation = NULL WHERE serial = $1",
            {serial});
    return static_cast<uint64_t>(number);
}

check_outcome::renewal make_current(sql_connection& db, const unit_status& u, const std::string& who)
{
    db.exec("UPDATE units SET unit_number = pending_number, records = pending_records, next_index = pending_next,"
            " index_base = pending_base, imported = 0, generation = pending_generation, pending_number = NULL,"
            " pending_records = NULL, pending_next = NULL, pending_base = NULL, pending_at = NULL,"
            " pending_generation = NULL WHERE serial = $1",
            {u.serial});
    // The old file's records name no unit now: what was kept of them goes.
    db.exec("DELETE FROM spent_records WHERE unit_number = $1", {as_param(u.unit_number)});
    if (u.imported) {
        db.exec("DELETE FROM imported_records WHERE unit_number = $1", {as_param(u.unit_number)});
    }
    return {u.serial, u.pending->unit_number, u.pending->records, u.pending->index_base, who, u.pending->generation};
}

}  // namespace renewals
