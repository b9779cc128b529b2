// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/probe.h"

#include <cstring>
#include <filesystem>

#include "admin/error.h"
#include "admin/records.h"
#include "admin/reply.h"
#include "admin/rsa.h"

#ifndef KEYRESP_SOURCE_TEST_KEYS
// Puts an installed keyresp through a fixed series of requests and gathers one result per check in
// a report. run_probe first validates its options and makes its signed messages, then hands the
// checks a unit whose ask function runs the command. published_test_keys finds the keys whose
// signatures the unit is expected to refuse.
#define KEYRESP_SOURCE_TEST_KEYS ""
#endif

namespace {

// Fresh random digits for the messages the probe signs: words that no
// shell changes.
std::string random_hex(size_t bytes)
{
    const byte_string b = random_bytes(bytes);
    return to_hex(b.data(), b.size());
}

// A fresh message signed with `key`, which reasons call `name`.
signed_message sign_fresh(const std::string& key, const std::string& name, const std::string& prefix)
{
    const std::string message = prefix + random_hex(8);
    return {name, message, sign(key, message)};
}

}  // namespace

probe_report run_probe(const probe_options& o)
{
    if (o.command.empty()) {
        input_error("no command to run the unit's keyresp with (give it after --)");
    }
    probe_unit unit{read_key_file(o.records), o.records, o.unit_records.empty() ? o.records : o.unit_records,
                    o.timeout_s, {}};
    if (!shell_safe(unit.path)) {
        input_error(unit.path + ": the path on the unit must be made of letters, digits and _./+=:,@%- only, "
                                "so that a remote shell passes it on unchanged (give it with --unit-records)");
    }
    if (o.test_keys.empty()) {
        input_error("the published test keys are not installed beside keyresp-admin (share/keyresp/test-keys)");
    }
    // Captures the options by reference, so ask may be used only while run_probe is running.
    unit.ask = [&o](const std::vector<std::string>& words) {
        process_spec spec{o.command[0], o.command, o.timeout_s, PROBE_OUTPUT_LIMIT, stdout_to::pipe, 0};
        // The spec is new for each request, so words do not pile up. A command of A B with the
        // request word C runs A with the arguments A B C.
        spec.argv.insert(spec.argv.end(), words.begin(), words.end());
        process_result r = run_process(spec);
        // A command that cannot be started ends the whole probe as an input error. One that starts
        // and then fails is returned for the check to judge.
        if (r.start_error != 0) {
            input_error("cannot start " + o.command[0] + ": " + std::strerror(r.start_error));
        }
        return r;
    };

    // Everything that can fail on this side is made before the unit is asked.
    std::vector<signed_message> own;
    if (!o.signing_key.empty()) {
        own.push_back(sign_fresh(o.signing_key, o.signing_key, "keyresp-probe-"));
    }
    std::vector<signed_message> published;
    for (const std::string& key : o.test_keys) {
        published.push_back(sign_fresh(key, std::filesystem::path(key).filename().string(), "keyresp-probe-test-key-"));
    }

    probe_report r;
    r.checks.push_back(check_version(unit, r));
    const uint32_t count = record_count(unit.records);
    // For 1,024 records the four reads ask for indexes 0, 512, 1023 and 1024 + 341 = 1365, the
    // last lying past the end.
    r.checks.push_back(check_f2_read(unit, "f2 first record", 0));
    r.checks.push_back(check_f2_read(unit, "f2 middle record", count / 2));
    r.checks.push_back(check_f2_read(unit, "f2 last record", count - 1));
    r.checks.push_back(check_f2_read(unit, "f2 index past the end", count + count / 3));
    std::vector<byte_string> nonces;
    r.checks.push_back(check_f1_answer(unit, "f1 with an index", random_below(count), nonces));
    r.checks.push_back(check_f1_answer(unit, "f1 without an index", -1, nonces));
    // Must follow both f1 checks, which share this list of nonces.
    r.checks.push_back(check_nonces_differ(nonces));
    // Without a signing key this list is empty and the loop adds no checks; the published keys are
    // tried either way.
    for (const signed_message& m : own) {
        r.checks.push_back(check_f3_takes(unit, m));
        r.checks.push_back(check_f3_refuses_changed(unit, m));
    }
    for (const signed_message& m : published) {
        r.checks.push_back(check_f3_refuses_published(unit, m, r.test_key_accepted));
    }
    return r;
}

std::vector<std::string> published_test_keys()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::vector<fs::path> places;
    if (!ec) {
        // Two steps up from the program: /usr/bin/keyresp-admin gives
        // /usr/share/keyresp/test-keys. If the link cannot be read, this place is skipped.
        places.push_back(exe.parent_path().parent_path() / "share" / "keyresp" / "test-keys");
    }
    if (std::strlen(KEYRESP_SOURCE_TEST_KEYS) > 0) {
        places.emplace_back(KEYRESP_SOURCE_TEST_KEYS);
    }
    for (const fs::path& dir : places) {
        std::vector<std::string> keys;
        for (const char* name : {"test-only-signing-key.pem", "test-only-2048-signing-key.pem",
                                 "test-only-other-signing-key.pem"}) {
            if (fs::is_regular_file(dir / name, ec)) {
                keys.push_back((dir / name).string());
            }
        }
        // A directory counts only when it holds all three keys. A partial set is dropped, never
        // completed from the next place.
        if (keys.size() == 3) {
            return keys;
        }
    }
    return {};
}
