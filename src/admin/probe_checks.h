// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The probe's checks, each on its own: one or two requests to a unit, the
// reply read and judged, a named result with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bytes/bytes.h"
#include "admin/process.h"

// What a unit may print for one request. Every answer is a few hundred
// bytes past the echo of the probe's own words; a unit that floods its
// console is ended there, and the probe's memory stays flat.
inline constexpr size_t PROBE_OUTPUT_LIMIT = 64 * 1024;

struct probe_check {
    std::string name;
    bool passed = false;
    std::string reason;
};

struct probe_report {
    std::string program_path;
    std::string version_line;
    std::vector<probe_check> checks;
    bool test_key_accepted = false;  // the unit took a signature anyone can make
    bool passed() const;
};

// A unit reached through `ask`, which runs one request (the words after
// the program) and returns its reply.
struct probe_unit {
    byte_string records;       // the provisioning copy of its key-record file
    std::string records_file;  // where that copy was read from, for reasons
    std::string path;          // the key-record file's path on the unit
    unsigned timeout_s = 10;
    std::function<process_result(const std::vector<std::string>& words)> ask;
};

// A message signed on this side, for the unit to take or refuse.
struct signed_message {
    std::string key_name;
    std::string message;
    std::string signature;
};

// -v: the version line behind an echo of exactly the words sent; sets the
// report's program path and version line.
probe_check check_version(const probe_unit& unit, probe_report& report);
// f2 at `index`: the record at index modulo the record count.
probe_check check_f2_read(const probe_unit& unit, const std::string& name, uint32_t index);
// f1 with `index`, or without one when it is negative, checked as check-f1
// checks; the answer's nonce is added to `nonces`.
probe_check check_f1_answer(const probe_unit& unit, const std::string& name, int64_t index,
                            std::vector<byte_string>& nonces);
probe_check check_nonces_differ(const std::vector<byte_string>& nonces);
probe_check check_f3_takes(const probe_unit& unit, const signed_message& m);
probe_check check_f3_refuses_changed(const probe_unit& unit, const signed_message& m);
// Sets `accepted` when the unit takes the published key's signature.
probe_check check_f3_refuses_published(const probe_unit& unit, const signed_message& m, bool& accepted);
