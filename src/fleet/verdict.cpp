// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/verdict.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<verdict, const char*>, VERDICTS> NAMES{{
    {verdict::valid, "valid"},
    {verdict::wrong_crc, "wrong_crc"},
    {verdict::wrong_record, "wrong_record"},
    {verdict::record_spent, "record_spent"},
    {verdict::unknown_record, "unknown_record"},
    {verdict::unit_locked, "unit_locked"},
    {verdict::challenge_unknown, "challenge_unknown"},
    {verdict::challenge_expired, "challenge_expired"},
    {verdict::challenge_used, "challenge_used"},
    {verdict::unit_retired, "unit_retired"},
    {verdict::generation_compromised, "generation_compromised"},
}};

}  // namespace

const char* verdict_name(verdict v)
{
    for (const auto& [value, name] : NAMES) {
        if (value == v) {
            return name;
        }
    }
    // Reached only for a value that is not in the table.
    return "?";
}

std::optional<verdict> verdict_from_name(const std::string& name)
{
    for (const auto& [value, n] : NAMES) {
        // The match is exact, case included.
        if (name == n) {
            return value;
        }
    }
    return std::nullopt;
}

judgement judge(const check_facts& f)
{
    judgement j;
    // Whatever else: an answer seen is a record whose crc_seed may be known.
    j.spend_record = f.record_known;
    if (!f.challenge_found) {
        return j;  // nothing else is written for an id the store does not know
    }
    if (f.challenge_used) {
        j.result = verdict::challenge_used;
        return j;
    }
    j.use_challenge = true;
    if (f.challenge_expired) {
        j.result = verdict::challenge_expired;
    } else if (!f.identified && !f.record_known) {
        j.result = verdict::unknown_record;
    } else if (f.unit_retired) {
        j.result = verdict::unit_retired;
    } else if (f.record_compromised) {
        j.result = verdict::generation_compromised;
    } else if (f.unit_locked) {
        j.result = verdict::unit_locked;
    } else if (f.identified && !f.record_expected) {
        j.result = verdict::wrong_record;
        j.failures = failure_count::add_one;
    } else if (!f.identified && f.record_spent_before) {
        j.result = verdict::record_spent;
    } else if (!f.crc_holds) {
        j.result = verdict::wrong_crc;
        j.failures = failure_count::add_one;
    } else {
        j.result = verdict::valid;
        j.failures = failure_count::reset;
    }
    return j;
}
