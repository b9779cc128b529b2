// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// From the rows a check read to the facts the verdict rules take
// (fleet/verdict.h), and from their judgement to what the store writes.
// One answer checked alone (checks.cpp) and a batch of answers read
// together (check_batch.cpp) read their rows differently and judge them
// here, the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "fleet/verdict.h"
#include "store/sql.h"
#include "store/types.h"

// What an identified challenge asked: the index the unit was to answer
// from, its unit's number then, and the number of a renewal then pending.
struct asked_record {
    uint64_t unit = 0;
    int64_t index = 0;
    std::optional<uint64_t> renewal;
};

// The challenge as the answer finds it, marked used by this answer if it
// was not.
struct claimed_challenge {
    std::optional<std::string> challenge;  // the base64 word; nullopt: no such challenge
    bool used_before = false;
    bool expired = false;
    std::optional<asked_record> asked;  // identified
};

// A row of challenge, unit_number, record_index, expires_at,
// renewal_number; `claimed` when this answer's update marked it used.
claimed_challenge challenge_of(const sql_row& r, bool claimed, int64_t now_ms);
inline constexpr size_t CHALLENGE_COLUMN_COUNT = 5;

// Where a record_id may lead: to an imported record, whose seed the store
// holds sealed (under its unit's generation: opened once the unit's row is
// read), or else to the place it decrypts to under each generation's key,
// which is the fleet's only if a derived unit of that generation has a
// file there with that many records (the unit's row tells).
struct record_lead {
    std::vector<std::pair<uint32_t, record_place>> derived;  // generation, place
    std::optional<record_place> imported;
    std::string sealed;  // the imported record's sealed seed, hex
    // Every unit number the record_id may name: the rows to read.
    std::vector<uint64_t> units() const;
};

// `imported`: the record's row of unit_number, record_index, sealed_seed,
// or nullptr; `located`: the places it decrypts to, a generation each.
record_lead lead_of(const sql_row* imported, const std::vector<std::pair<uint32_t, record_place>>& located);
// The places a record_id decrypts to under each generation's key.
std::vector<std::pair<uint32_t, record_place>> locate_all(const key_generations& keys, uint64_t record_id);

// The rows of the units concerned, read locked, by unit number: a unit
// with a renewal pending stands under both of its numbers.
using unit_rows = std::map<uint64_t, unit_status>;
void add_unit_row(unit_rows& units, const unit_status& u);

// An answer judged: the facts, the verdict rules' judgement, and what the
// store is to write for it.
struct judged_answer {
    check_facts facts;
    judgement j;
    std::optional<record_place> named;    // the fleet's record the answer names
    std::optional<record_place> to_spend;  // to be written spent; nullopt when the counter has it spent
    std::optional<unit_status> judged;     // the unit whose failures the answer counts
    std::optional<uint32_t> index;         // as the caller is told: the index asked, or the one answered from
    bool renews = false;                   // a valid answer from the judged unit's pending file: it becomes current
};

// `spent` tells whether a record answered before in the anonymous flow.
// store_failure(failed) for an imported record whose sealed seed does not
// open under its unit's generation's key (or whose key is not given).
judged_answer judge_rows(const key_generations& keys, const f1_answer_fields& answer, const claimed_challenge& ch,
                         const record_lead& lead, const unit_rows& units,
                         const std::function<bool(const record_place&)>& spent);

// The unique key had the last word: another answer spent the record
// first.
void spent_meanwhile(judged_answer& a);

// The unit's failures and lock after the answer; nullopt when they stay
// as they are.
struct failure_write {
    uint64_t unit_number = 0;
    uint32_t failures = 0;
    bool locked = false;
    bool newly_locked = false;  // this answer locked it
};
std::optional<failure_write> failures_after(const judged_answer& a, unsigned max_failures);
// Whether the answer is one more wrong answer in a row for its unit.
bool adds_failure(const judged_answer& a);

check_outcome outcome_of(const judged_answer& a);
