// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/report.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>


namespace {

std::string hex(const byte_string& b)
{
    return to_hex(b.data(), b.size());
}

}  // namespace

// The number of matching records picks the text: none, several, or the one the answer was checked
// against. JSON has a single shape for all three, with the matches as an array.
void print_f1_check(std::ostream& out, const f1_check& c, bool json)
{
    if (json) {
        nlohmann::json j;
        j["valid"] = c.valid;
        j["record_id"] = hex(c.record_id);
        j["records"] = c.matches;
        j["nonce"] = hex(c.nonce);
        j["crc"] = c.received_crc;
        // Without exactly one matching record there is no single CRC to expect, so the key is left
        // out.
        if (c.matches.size() == 1) {
            j["expected_crc"] = c.expected_crc;
        }
        out << j.dump() << "\n";
    } else if (c.matches.empty()) {
        out << "no record has the record_id " << hex(c.record_id) << "\n";
    } else if (c.matches.size() > 1) {
        // For records 4 and 9 the line ends "stands in 2 records: 4 9; the answer cannot be
        // checked".
        out << "the record_id " << hex(c.record_id) << " stands in " << c.matches.size() << " records:";
        for (uint32_t m : c.matches) {
            out << " " << m;
        }
        out << "; the answer cannot be checked\n";
    } else {
        char crc[64];
        // At least four hex digits, zero-padded, so 0x2f reads 002f; formatting it apart leaves
        // the stream's own flags alone. In JSON the same CRC is the plain number 47.
        std::snprintf(crc, sizeof crc, "crc %04x, expected %04x", c.received_crc, c.expected_crc);
        out << "record " << c.matches[0] << " (record_id " << hex(c.record_id) << "), nonce " << hex(c.nonce) << ", "
            << crc << ": " << (c.valid ? "valid" : "INVALID") << "\n";
    }
}

// The JSON form is indented over several lines, unlike the other printers here, which write one
// object per line.
void print_probe_report(std::ostream& out, const probe_report& r, bool json)
{
    if (json) {
        // Starts as an array, so a report without checks prints [] and not null.
        nlohmann::json checks = nlohmann::json::array();
        for (const probe_check& c : r.checks) {
            checks.push_back({{"name", c.name}, {"passed", c.passed}, {"reason", c.reason}});
        }
        const nlohmann::json j{{"passed", r.passed()},
                               {"program_path", r.program_path},
                               {"version_line", r.version_line},
                               {"test_key_accepted", r.test_key_accepted},
                               {"checks", checks}};
        out << j.dump(2) << "\n";
        return;
    }
    out << "unit program path: " << (r.program_path.empty() ? "(unknown)" : r.program_path) << "\n"
        << "unit version line: " << (r.version_line.empty() ? "(none)" : r.version_line) << "\n";
    size_t failed = 0;
    for (const probe_check& c : r.checks) {
        out << (c.passed ? "pass  " : "FAIL  ") << c.name << ": " << c.reason << "\n";
        failed += c.passed ? 0 : 1;
    }
    // This warning stands apart from the checks and does not add to `failed`; JSON carries it as
    // test_key_accepted.
    if (r.test_key_accepted) {
        out << "\nTHE UNIT ACCEPTS SIGNATURES ANYONE CAN MAKE: its keyresp was built with a published "
               "test key (KEYRESP_VERIFY_KEY not set). Do not ship it.\n";
    }
    // The total is the number of checks listed above, as in "2 of 12 checks failed".
    const std::string total = std::to_string(r.checks.size());
    out << (failed == 0 ? "all " + total + " checks passed" : std::to_string(failed) + " of " + total + " checks failed")
        << "\n";
}

namespace {

// The unit and the index, where they are known.
void put_known(nlohmann::json& j, const std::optional<std::string>& unit, const std::optional<uint32_t>& index)
{
    // An absent value leaves the object as it was: a key the caller set to null beforehand stays
    // null, and one it did not set stays missing.
    if (unit) {
        j["unit"] = *unit;
    }
    if (index) {
        j["index"] = *index;
    }
}

}  // namespace

// Only the JSON form names the unit and the expiry time. There, unit and index are missing keys,
// not nulls, when they are not known.
void print_issued(std::ostream& out, const issued_challenge& c, bool json)
{
    if (json) {
        nlohmann::json j{{"challenge_id", c.id}, {"challenge", c.challenge}, {"expires_at", utc_time(c.expires_at_ms)}};
        put_known(j, c.unit, c.index);
        out << j.dump() << "\n";
        return;
    }
    out << c.id << " " << c.challenge;
    // Tests whether an index is present, not its value, so index 0 is printed. It comes last, so
    // leaving it out does not shift the other fields.
    if (c.index) {
        out << " " << *c.index;
    }
    out << "\n";
}

void print_check_outcome(std::ostream& out, const check_outcome& c, bool json)
{
    if (json) {
        // Both keys start as null and put_known overwrites those that are known, so a reader finds
        // the same three keys for every verdict.
        nlohmann::json j{{"verdict", verdict_name(c.result)}, {"unit", nullptr}, {"index", nullptr}};
        put_known(j, c.unit, c.index);
        out << j.dump() << "\n";
        return;
    }
    out << verdict_name(c.result);
    if (c.unit) {
        out << ": unit " << *c.unit;
    }
    if (c.index) {
        // The first detail follows a colon and a second one a comma: ": unit A, record 7" with
        // both known, ": record 7" with the index alone.
        out << (c.unit ? ", " : ": ") << "record " << *c.index;
    }
    out << "\n";
}

void print_unit(std::ostream& out, const unit_status& u, bool json)
{
    if (json) {
        // Stays null for a unit that is not retired, so the key is present either way; `renewal`
        // below works the same.
        nlohmann::json retired = nullptr;
        if (u.retired_at_ms) {
            // Each inner pair begins with a string, which makes the JSON library build an object
            // here, not an array.
            retired = {{"at", utc_time(*u.retired_at_ms)}, {"reason", u.retired_reason}};
        }
        nlohmann::json renewal = nullptr;
        if (u.pending) {
            renewal = {{"records", u.pending->records},
                       {"records_left", u.pending->records_left},
                       {"since", utc_time(u.pending->since_ms)},
                       {"generation", u.pending->generation}};
        }
        out << nlohmann::json{{"unit", u.serial},       {"records", u.records}, {"records_left", u.records_left},
                              {"failures", u.failures}, {"locked", u.locked},   {"imported", u.imported},
                              {"retired", retired},     {"renewal", renewal},   {"generation", u.generation}}
                   .dump()
            << "\n";
        return;
    }
    out << "unit " << u.serial << ": " << u.records << " records" << (u.imported ? " (imported)" : "") << ", "
        << u.records_left << " left, " << u.failures << " wrong answers in a row, "
        << (u.locked ? "LOCKED" : "not locked");
    // The retirement time alone decides whether the unit counts as retired; the reason is printed
    // only along with it.
    if (u.retired_at_ms) {
        out << ", RETIRED since " << utc_time(*u.retired_at_ms) << ": " << u.retired_reason;
    }
    // The text leaves out the renewal's records left and both generations, which only the JSON
    // form gives.
    if (u.pending) {
        out << "; renewal of " << u.pending->records << " records pending since " << utc_time(u.pending->since_ms);
    }
    out << "\n";
}
