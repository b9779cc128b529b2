// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/answers.h"

#include <algorithm>
#include <vector>

#include "codec/formats.h"
#include "store/sql.h"

claimed_challenge challenge_of(const sql_row& r, bool claimed, int64_t now_ms)
{
    claimed_challenge out;
    out.used_before = !claimed;
    out.challenge = r.at(0).value_or("");
    out.expired = now_ms > as_int(r.at(3));
    if (r.at(1)) {
        out.asked = asked_record{static_cast<uint64_t>(as_int(r.at(1))), as_int(r.at(2)), std::nullopt};
        if (r.at(4)) {
            out.asked->renewal = static_cast<uint64_t>(as_int(r.at(4)));
        }
    }
    return out;
}

void add_unit_row(unit_rows& units, const unit_status& u)
{
    units.emplace(u.unit_number, u);
    if (u.pending) {
        units.emplace(u.pending->unit_number, u);
    }
}

std::vector<uint64_t> record_lead::units() const
{
    std::vector<uint64_t> out;
    for (const auto& [generation, place] : derived) {
        out.push_back(place.unit);
    }
    if (imported) {
        out.push_back(imported->unit);
    }
    return out;
}

record_lead lead_of(const sql_row* imported, const std::vector<std::pair<uint32_t, record_place>>& located)
{
    record_lead lead;
    if (imported == nullptr) {
        lead.derived = located;
        return lead;
    }
    const sql_row& r = *imported;
    lead.imported = record_place{static_cast<uint64_t>(as_int(r.at(0))), static_cast<uint32_t>(as_int(r.at(1)))};
    lead.sealed = r.at(2).value_or("");
    return lead;
}

std::vector<std::pair<uint32_t, record_place>> locate_all(const key_generations& keys, uint64_t record_id)
{
    std::vector<std::pair<uint32_t, record_place>> out;
    for (const key_generation& k : keys) {
        out.emplace_back(k.generation, k.keys->locate(record_id));
    }
    return out;
}

namespace {

// The pointer leads into the map, so it is good only while the map lives unchanged; null means the
// unit has no row.
const unit_status* row_of(const unit_rows& units, uint64_t number)
{
    const auto it = units.find(number);
    return it == units.end() ? nullptr : &it->second;
}

// The record the answer names, if it is one of the fleet's, with its
// seed: a record of its unit's current file, or of a renewal's pending.
struct named_record {
    record_place place;
    uint16_t crc_seed = 0;
    bool pending = false;  // of the renewal's file
    uint32_t generation = 1;
};

const fleet* keys_of(const key_generations& keys, uint32_t generation)
{
    for (const key_generation& k : keys) {
        if (k.generation == generation) {
            return k.keys;
        }
    }
    return nullptr;
}

std::optional<named_record> name_imported(const key_generations& keys, uint64_t record_id, const record_lead& lead,
                                          const unit_rows& units)
{
    const record_place place = *lead.imported;
    const unit_status* u = row_of(units, place.unit);
    if (u == nullptr || u->unit_number != place.unit || !u->imported) {
        return std::nullopt;
    }
    const fleet* f = keys_of(keys, u->generation);
    const auto sealed = from_hex(lead.sealed);
    const auto seed = f != nullptr && sealed ? f->open_seed(record_id, place, *sealed) : std::nullopt;
    if (!seed) {
        store_failure(store_fault::failed,
                      "the sealed crc_seed of record_id " + id_text(record_id) +
                          (f == nullptr ? " is under generation " + std::to_string(u->generation) +
                                              " of the fleet key, which this process was not given"
                                        : " does not open: the store was changed, or the key is not its own"));
    }
    return named_record{place, *seed, false, u->generation};
}

std::optional<named_record> name_record(const key_generations& keys, uint64_t record_id, const record_lead& lead,
                                        const unit_rows& units)
{
    if (lead.imported) {
        return name_imported(keys, record_id, lead, units);
    }
    // Under each generation's key the record_id decrypts somewhere; it is
    // a record only where a unit of that generation has a file.
    for (const auto& [generation, place] : lead.derived) {
        const unit_status* u = row_of(units, place.unit);
        if (u == nullptr) {
            continue;
        }
        const fleet* f = keys_of(keys, generation);
        if (u->unit_number == place.unit && !u->imported && u->generation == generation && place.index < u->records) {
            return named_record{place, f->crc_seed(record_id), false, generation};
        }
        if (u->pending && u->pending->unit_number == place.unit && u->pending->generation == generation &&
            place.index < u->pending->records) {
            return named_record{place, f->crc_seed(record_id), true, generation};
        }
    }
    return std::nullopt;
}

// The records an identified challenge may be answered from, as its unit's
// row tells now: the file it was asked from, if the unit still has it,
// and the renewal's, pending then and now (or become current since). Each
// only if the index asked lies in it.
std::vector<record_place> expected_of(const asked_record& asked, const unit_status* u)
{
    std::vector<record_place> out;
    const auto in_file = [&](uint64_t number, int64_t base, uint32_t records) {
        const int64_t i = asked.index - base;
        if (i >= 0 && i < records) {
            out.push_back({number, static_cast<uint32_t>(i)});
        }
    };
    if (u == nullptr) {
        return out;
    }
    if (u->unit_number == asked.unit || u->unit_number == asked.renewal) {
        in_file(u->unit_number, u->index_base, u->records);
    }
    if (u->pending && u->pending->unit_number == asked.renewal) {
        in_file(u->pending->unit_number, u->pending->index_base, u->pending->records);
    }
    return out;
}

// Where the device reads a record of its unit's file: the file is laid
// out from its base, and read modulo its count.
uint32_t index_in_file(const named_record& r, const unit_status& u)
{
    const int64_t base = r.pending ? u.pending->index_base : u.index_base;
    const uint32_t records = r.pending ? u.pending->records : u.records;
    return static_cast<uint32_t>((base + r.place.index) % records);
}

}  // namespace

judged_answer judge_rows(const key_generations& keys, const f1_answer_fields& answer, const claimed_challenge& ch,
                         const record_lead& lead, const unit_rows& units,
                         const std::function<bool(const record_place&)>& spent)
{
    const std::optional<named_record> named = name_record(keys, answer.record_id, lead, units);

    // Spent: handed out by its file's counter, or answered before.
    const unit_status* owner = named ? row_of(units, named->place.unit) : nullptr;
    const bool below_counter =
        owner != nullptr &&
        named->place.index < (named->pending ? owner->pending->next_index : owner->next_index);
    // The unit judged: the challenge's, or in the anonymous flow the record's.
    const unit_status* judged = owner;
    std::vector<record_place> expected;
    if (ch.asked) {
        judged = row_of(units, ch.asked->unit);
        if (judged == nullptr && ch.asked->renewal) {
            judged = row_of(units, *ch.asked->renewal);
        }
        expected = expected_of(*ch.asked, judged);
    }

    judged_answer a;
    check_facts& facts = a.facts;
    facts.challenge_found = ch.challenge.has_value();
    facts.challenge_used = ch.used_before;
    facts.challenge_expired = ch.expired;
    facts.identified = ch.asked.has_value();
    facts.record_known = named.has_value();
    facts.record_expected =
        named && std::find(expected.begin(), expected.end(), named->place) != expected.end();
    facts.record_spent_before = named && (below_counter || spent(named->place));
    if (named && ch.challenge) {
        const auto challenge_bytes = decode_as_keyresp(*ch.challenge);
        facts.crc_holds = challenge_bytes &&
                          f1_expected_crc(named->crc_seed, answer.nonce, *challenge_bytes) == answer.crc;
    }
    facts.unit_locked = judged != nullptr && judged->locked;
    facts.unit_retired = judged != nullptr && judged->retired_at_ms.has_value();
    facts.record_compromised =
        named && std::any_of(keys.begin(), keys.end(), [&](const key_generation& k) {
            return k.generation == named->generation && k.compromised;
        });

    a.j = judge(facts);
    if (named) {
        a.named = named->place;
    }
    if (a.j.spend_record && !below_counter) {
        a.to_spend = named->place;
    }
    if (judged != nullptr) {
        a.judged = *judged;
    }
    if (ch.asked) {
        a.index = static_cast<uint32_t>(ch.asked->index);
    } else if (named) {
        a.index = index_in_file(*named, *owner);
    }
    a.renews = a.j.result == verdict::valid && named->pending && judged != nullptr &&
               judged->unit_number == owner->unit_number;
    return a;
}

void spent_meanwhile(judged_answer& a)
{
    if (a.j.result == verdict::valid && !a.facts.identified) {
        a.j.result = verdict::record_spent;
        a.j.failures = failure_count::keep;
        a.renews = false;
    }
}

bool adds_failure(const judged_answer& a)
{
    return a.judged && a.j.failures == failure_count::add_one;
}

std::optional<failure_write> failures_after(const judged_answer& a, unsigned max_failures)
{
    if (!a.judged || a.j.failures == failure_count::keep) {
        return std::nullopt;
    }
    const uint32_t failures = a.j.failures == failure_count::reset ? 0 : a.judged->failures + 1;
    const bool locked = failures >= max_failures || a.judged->locked;
    if (failures == a.judged->failures && locked == a.judged->locked) {
        return std::nullopt;  // a valid answer after valid ones: a write would only add a row version
    }
    return failure_write{a.judged->unit_number, failures, locked, locked && !a.judged->locked};
}

check_outcome outcome_of(const judged_answer& a)
{
    check_outcome out;
    out.result = a.j.result;
    if (!a.facts.challenge_found) {
        return out;  // which unit or record it was is not told for an id never issued
    }
    if (a.judged) {
        out.unit = a.judged->serial;
    }
    out.index = a.index;
    return out;
}
