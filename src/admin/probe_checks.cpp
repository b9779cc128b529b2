// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/probe_checks.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "admin/error.h"
#include "admin/f1_check.h"
#include "admin/records.h"
#include "admin/reply.h"
#include "codec/formats.h"

namespace {

// Puts requests to a unit through `unit.ask` and turns each reply into a named pass or fail with a
// reason. The f2 and f1 checks judge the answer against the provisioning copy in `unit.records`,
// the f3 checks by the one word the unit gives back. A run that did not end well fails its check
// with the text built by failure(). Some results travel through the caller: check_f1_answer
// appends the nonces that check_nonces_differ compares, so it has to run first, and check_version
// fills in the report's program path and version line.
probe_check passed(const std::string& name, const std::string& reason)
{
    return {name, true, reason};
}

probe_check failed(const std::string& name, const std::string& reason)
{
    return {name, false, reason};
}

// The timeout and output limit go along so that the reason can name the bound that was hit. They
// are not enforced here: that is up to whatever `ask` runs.
std::string failure(const probe_unit& unit, const process_result& u)
{
    return reply_failure(u, unit.timeout_s, PROBE_OUTPUT_LIMIT);
}

// Where a record that is not the one asked for came from.
std::string found_where(const probe_unit& unit, const byte_string& record)
{
    // Whole records are compared, so one that differs in a single byte counts as not in the file.
    // When equal records stand in the file twice, the lowest index is named.
    for (uint32_t i = 0; i < record_count(unit.records); i++) {
        if (record_of(unit.records, i) == record) {
            return "record " + std::to_string(i);
        }
    }
    return "a record that is not in " + unit.records_file;
}

// The unit's f3 answer, "ok" or "failed", or nullopt with the reason in
// `why`.
std::optional<std::string> f3_answer(const probe_unit& unit, const std::string& signature,
                                     const std::string& message, std::string& why)
{
    const process_result u = unit.ask({"f3", signature, message});
    const auto text = answer_text(u.out, "f3rsp:");
    // Any other word is treated like a missing answer, so callers see "ok", "failed" or nullopt
    // and nothing else. `why` is written only on this path.
    if (!ended_well(u) || !text || (*text != "ok" && *text != "failed")) {
        why = failure(unit, u);
        return std::nullopt;
    }
    return *text;
}

}  // namespace

bool probe_report::passed() const
{
    // all_of is true for an empty range, so without the first test a report that holds no checks
    // would pass.
    return !checks.empty() &&
           std::all_of(checks.begin(), checks.end(), [](const probe_check& c) { return c.passed; });
}

probe_check check_version(const probe_unit& unit, probe_report& report)
{
    const std::string name = "version";
    const std::vector<std::string> words{"-v"};
    const process_result u = unit.ask(words);
    if (!ended_well(u)) {
        return failed(name, failure(unit, u));
    }
    const auto split = split_echo(u.out, words);
    if (!split) {
        return failed(name, "the echo does not end with the words sent, each followed by one blank: " + shown(u.out));
    }
    // Set before the version line is judged, so a failed check can still leave the program path in
    // the report.
    report.program_path = split->program_path;
    const std::string& v = split->after;
    // "Version " takes 8 characters and the ending 3, so a size above 11 demands some text between
    // them. The search from position 8 must hit the closing blank first, which keeps blanks and
    // line breaks out of the text: "Version V1.2 \r\n" has 15 characters and the first hit is at
    // 12, which is 15 - 3.
    const bool line = v.rfind("Version ", 0) == 0 && v.size() > 11 && v.compare(v.size() - 3, 3, " \r\n") == 0 &&
                      v.find_first_of(" \r\n", 8) == v.size() - 3;
    if (!line) {
        return failed(name, "no version line \"Version <text> \\r\\n\" after the echo: " + shown(v));
    }
    report.version_line = v.substr(0, v.size() - 3);
    return passed(name, report.version_line + ", program path " + shown(report.program_path));
}

probe_check check_f2_read(const probe_unit& unit, const std::string& name, uint32_t index)
{
    // An index past the end has to wrap: with 1,024 records, index 1365 must give record 341. The
    // record count is the divisor, so `unit.records` must hold at least one record.
    const uint32_t expected = index % record_count(unit.records);
    const process_result u = unit.ask({"f2", unit.path, std::to_string(index)});
    const auto text = answer_text(u.out, "f2rsp:");
    if (!ended_well(u) || !text) {
        return failed(name, failure(unit, u));
    }
    const auto record = decode_strict(*text);
    if (!record || record->size() != KEY_RECORD_SIZE) {
        return failed(name, "the answer is not the base64 of a 10-byte record: " + shown(*text));
    }
    const std::string asked = "index " + std::to_string(index);
    if (*record == record_of(unit.records, expected)) {
        return passed(name, asked + ": record " + std::to_string(expected));
    }
    // Naming the source tells a unit that picked the wrong index from one that holds other records
    // than the provisioning copy.
    return failed(name, asked + " gave " + found_where(unit, *record) + ", not record " +
                            std::to_string(expected));
}

probe_check check_f1_answer(const probe_unit& unit, const std::string& name, int64_t index,
                            std::vector<byte_string>& nonces)
{
    // Drawn anew for each call; check_f1 later gets the same base64 text that was sent to the
    // unit.
    const std::string challenge = to_base64(random_bytes(16));
    std::vector<std::string> words{"f1", unit.path, challenge};
    // Without an index the unit chooses the record, and the comparison with a wanted record
    // further down is skipped.
    if (index >= 0) {
        words.push_back(std::to_string(index));
    }
    const process_result u = unit.ask(words);
    const auto text = answer_text(u.out, "f1rsp:");
    if (!ended_well(u) || !text) {
        return failed(name, failure(unit, u));
    }
    f1_check c;
    try {
        // An answer that check_f1 throws on becomes a failed check, so the checks after it can
        // still run.
        c = check_f1(unit.records, challenge, *text);
    } catch (const admin_error& e) {
        return failed(name, e.message + ": " + shown(*text));
    }
    // Kept before the answer is judged: one with a wrong CRC or an unknown record_id still counts
    // in check_nonces_differ, one that check_f1 threw on does not.
    nonces.push_back(c.nonce);
    const std::string id = to_hex(c.record_id.data(), c.record_id.size());
    char crc[64];
    std::snprintf(crc, sizeof crc, "CRC %04x, expected %04x", c.received_crc, c.expected_crc);
    if (c.matches.empty()) {
        return failed(name, "no record has the record_id " + id);
    }
    if (c.matches.size() > 1) {
        return failed(name, "the record_id " + id + " stands in several records of " + unit.records_file);
    }
    // Exactly one match is left at this point, so matches[0] exists and is unambiguous.
    const std::string record = "record " + std::to_string(c.matches[0]);
    if (!c.valid) {
        return failed(name, std::string(crc) + " (" + record + ")");
    }
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // number.
    if (index >= 0 && c.matches[0] != static_cast<uint64_t>(index) % record_count(unit.records)) {
        return failed(name, "answered from " + record + ", not record " + std::to_string(index));
    }
    return passed(name, record + ", " + crc);
}

probe_check check_nonces_differ(const std::vector<byte_string>& nonces)
{
    const std::string name = "f1 nonces differ";
    // Too few nonces is a failure and not a pass, because nothing was compared.
    if (nonces.size() < 2) {
        return failed(name, "only " + std::to_string(nonces.size()) + " f1 answers could be read");
    }
    if (nonces[0] == nonces[1]) {
        return failed(name, "two answers carry the same nonce " + to_hex(nonces[0].data(), nonces[0].size()));
    }
    return passed(name, "every answer carries a nonce of its own");
}

probe_check check_f3_takes(const probe_unit& unit, const signed_message& m)
{
    std::string why;
    const auto answer = f3_answer(unit, m.signature, m.message, why);
    // An empty optional does not equal "ok", so a request without a usable answer fails and `why`
    // gives the reason.
    return {"f3 takes a signed message", answer == "ok",
            answer ? "f3rsp:" + *answer + " for a message signed with " + m.key_name : why};
}

probe_check check_f3_refuses_changed(const probe_unit& unit, const signed_message& m)
{
    std::string why;
    // The signature stays the same while the message grows, so it no longer covers the text sent.
    // Only an explicit "failed" passes: a unit that crashes or stays silent has not refused
    // anything.
    const auto answer = f3_answer(unit, m.signature, m.message + "-changed", why);
    return {"f3 refuses a changed message", answer == "failed",
            answer ? "f3rsp:" + *answer + " for the same signature over another message" : why};
}

probe_check check_f3_refuses_published(const probe_unit& unit, const signed_message& m, bool& accepted)
{
    const std::string name = "f3 refuses the published test key " + m.key_name;
    std::string why;
    const auto answer = f3_answer(unit, m.signature, m.message, why);
    // `accepted` is only raised here and never cleared, so the caller has to start it at false.
    if (answer == "ok") {
        accepted = true;
        return failed(name, "the unit accepts signatures made with " + m.key_name +
                                ", whose private half is published: anyone can make signatures it accepts");
    }
    // "ok" has been dealt with, so an answer that is present can only be "failed". No answer fails
    // the check too, but leaves `accepted` as it was.
    return {name, answer == "failed", answer ? "f3rsp:failed" : why};
}
