// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The rules that turn what the store found about one answer into a
// verdict and what the store must write. No I/O: the store gathers the
// facts inside the transaction that writes the outcome.
//
// Two flows:
//   identified: the challenge named a unit and handed out the unit's next
//     unused record with it; the answer must come from exactly that record.
//     Handing it out spent it.
//   anonymous: the unit drew a record itself; the answer's record_id says
//     which, and a record that answered before is refused.
// An answer spends the record it names, whatever the verdict and whatever
// became of its challenge (unknown, pruned, used, expired): once an answer
// has been seen, its record's crc_seed may be known to whoever saw it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

enum class verdict {
    valid,
    wrong_crc,          // the record is right, the CRC is not
    wrong_record,       // identified: the answer is not from the record handed out
    record_spent,       // anonymous: the record answered before (a clone or a replay)
    unknown_record,     // anonymous: no unit of the fleet has the record
    unit_locked,        // too many wrong answers in a row; an operator unlocks
    challenge_unknown,  // no challenge has the id
    challenge_expired,
    challenge_used,
    unit_retired,       // taken out of service by an operator
    generation_compromised,  // the record's fleet key generation was marked compromised, from a time now past
};

// How many verdicts there are: each is a number below it, for tables
// indexed by verdict.
inline constexpr size_t VERDICTS = static_cast<size_t>(verdict::generation_compromised) + 1;

const char* verdict_name(verdict v);
std::optional<verdict> verdict_from_name(const std::string& name);

struct check_facts {
    bool challenge_found = false;
    bool challenge_used = false;     // before this answer
    bool challenge_expired = false;
    bool identified = false;
    bool record_known = false;       // the record_id is a record of one of the fleet's units
    bool record_expected = false;    // identified: it is the record handed out with the challenge
    bool unit_locked = false;        // the unit judged: the challenge's, or in the anonymous flow the record's
    bool unit_retired = false;       // the unit judged
    bool record_compromised = false; // the record is of a generation compromised from a time now past
    bool record_spent_before = false;
    bool crc_holds = false;
};

enum class failure_count { keep, add_one, reset };

struct judgement {
    verdict result = verdict::challenge_unknown;
    bool use_challenge = false;  // mark the challenge used
    bool spend_record = false;   // the named record may not answer again
    failure_count failures = failure_count::keep;
};

judgement judge(const check_facts& f);

// After `failures` wrong answers in a row a unit locks.
inline constexpr unsigned DEFAULT_MAX_FAILURES = 5;
