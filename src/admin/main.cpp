// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin: one subcommand per job of the checking side.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "admin/admin.h"
#include "admin/probe.h"

namespace {

int run_check_f1(const std::string& key_file, const std::string& challenge, const std::string& answer, bool json)
{
    const f1_check c = check_f1(read_key_file(key_file), challenge, answer);
    if (json) {
        nlohmann::json j;
        j["valid"] = c.valid;
        j["record_id"] = to_hex(c.record_id.data(), c.record_id.size());
        j["records"] = c.matches;
        j["nonce"] = to_hex(c.nonce.data(), c.nonce.size());
        j["crc"] = c.received_crc;
        if (c.matches.size() == 1) {
            j["expected_crc"] = c.expected_crc;
        }
        std::cout << j.dump() << "\n";
    } else if (c.matches.empty()) {
        std::cout << "no record has the record_id " << to_hex(c.record_id.data(), 8) << "\n";
    } else if (c.matches.size() > 1) {
        std::cout << "the record_id " << to_hex(c.record_id.data(), 8) << " stands in " << c.matches.size()
                  << " records:";
        for (uint32_t m : c.matches) {
            std::cout << " " << m;
        }
        std::cout << "; the answer cannot be checked\n";
    } else {
        char crc[64];
        std::snprintf(crc, sizeof crc, "crc %04x, expected %04x", c.received_crc, c.expected_crc);
        std::cout << "record " << c.matches[0] << " (record_id " << to_hex(c.record_id.data(), 8) << "), nonce "
                  << to_hex(c.nonce.data(), c.nonce.size()) << ", " << crc << ": "
                  << (c.valid ? "valid" : "INVALID") << "\n";
    }
    return c.valid ? ADMIN_OK : ADMIN_CHECK_FAILED;
}

int run_probe_command(const probe_options& options, bool json)
{
    const probe_report r = run_probe(options);
    if (json) {
        nlohmann::json checks = nlohmann::json::array();
        for (const probe_check& c : r.checks) {
            checks.push_back({{"name", c.name}, {"passed", c.passed}, {"reason", c.reason}});
        }
        const nlohmann::json j{{"passed", r.passed()},
                               {"program_path", r.program_path},
                               {"version_line", r.version_line},
                               {"test_key_accepted", r.test_key_accepted},
                               {"checks", checks}};
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << "unit program path: " << (r.program_path.empty() ? "(unknown)" : r.program_path) << "\n"
                  << "unit version line: " << (r.version_line.empty() ? "(none)" : r.version_line) << "\n";
        size_t failed = 0;
        for (const probe_check& c : r.checks) {
            std::cout << (c.passed ? "pass  " : "FAIL  ") << c.name << ": " << c.reason << "\n";
            failed += c.passed ? 0 : 1;
        }
        if (r.test_key_accepted) {
            std::cout << "\nTHE UNIT ACCEPTS SIGNATURES ANYONE CAN MAKE: its keyresp was built with a published "
                         "test key (KEYRESP_VERIFY_KEY not set). Do not ship it.\n";
        }
        std::cout << (failed == 0 ? "all " + std::to_string(r.checks.size()) + " checks passed"
                                  : std::to_string(failed) + " of " + std::to_string(r.checks.size()) +
                                        " checks failed")
                  << "\n";
    }
    return r.passed() ? ADMIN_OK : ADMIN_CHECK_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"keyresp-admin: the checking side of keyresp. Provisions key-record files, makes challenges, "
                 "checks f1 answers, and makes and checks f3 signatures.\n"
                 "Exit status: 0 success, 1 check or verification failed, 2 usage or input error."};
    app.require_subcommand(1);

    uint32_t count = 0;
    std::string output;
    bool force = false;
    auto* gen = app.add_subcommand("gen-records", "Write a new key-record file of COUNT random records (mode 0600)");
    gen->add_option("--count", count, "Number of records, 1,024 to 419,430")->required();
    gen->add_option("OUTPUT", output, "The file to write")->required();
    gen->add_flag("--force", force, "Replace an existing file");

    int bytes = 16;
    auto* chal = app.add_subcommand("challenge", "Print a fresh random challenge as a base64 word for f1");
    chal->add_option("--bytes", bytes, "Random bytes in the challenge, 1 to 45 (default 16)");

    std::string key_file;
    std::string challenge;
    std::string answer;
    bool json = false;
    auto* check = app.add_subcommand("check-f1", "Check an f1 answer against the key-record file");
    check->add_option("KEYFILE", key_file, "The key-record file keyresp answered from")->required();
    check->add_option("CHALLENGE", challenge, "The challenge word that was sent")->required();
    check->add_option("ANSWER", answer, "The answer: its 32 base64 characters or the whole f1rsp: line")->required();
    check->add_flag("--json", json, "Print the result as JSON");

    int bits = 0;
    std::string private_path;
    std::string public_path;
    auto* kg = app.add_subcommand("keygen", "Make an RSA key pair for f3 (exponent 65537)");
    kg->add_option("--bits", bits, "1024, 2048, 3072 or 4096")->required();
    kg->add_option("--private", private_path, "Private key file to write (PEM, mode 0600)")->required();
    kg->add_option("--public", public_path, "Public key file to write (PEM SubjectPublicKeyInfo, for KEYRESP_VERIFY_KEY)")
        ->required();
    kg->add_flag("--force", force, "Replace existing files");

    std::string key;
    std::string message;
    std::string signature;
    auto* sg = app.add_subcommand("sign", "Sign a message in the one form f3 accepts; prints the base64 signature");
    sg->add_option("--key", key, "Private key (PEM)")->required();
    sg->add_option("MESSAGE", message, "The message word")->required();

    auto* vf = app.add_subcommand("verify", "Check a signature over a message with a public key");
    vf->add_option("--key", key, "Public key (PEM or DER SubjectPublicKeyInfo)")->required();
    vf->add_option("SIGNATURE", signature, "The base64 signature")->required();
    vf->add_option("MESSAGE", message, "The message word")->required();
    vf->add_flag("--json", json, "Print the result as JSON");

    probe_options probe_opts;
    auto* pr = app.add_subcommand("probe", "Check an installed keyresp end to end: -v, f2, f1, f3 and the published "
                                           "test keys, through COMMAND (a path, an emulator, a remote shell)");
    pr->add_option("--records", probe_opts.records, "The provisioning copy of the unit's key-record file")->required();
    pr->add_option("--unit-records", probe_opts.unit_records,
                   "Where that file lies on the unit (default: the --records path)");
    pr->add_option("--signing-key", probe_opts.signing_key, "Private half of the unit's verification key (PEM)");
    pr->add_option("--timeout", probe_opts.timeout_s, "Seconds each request may take (default 10)")
        ->check(CLI::Range(1u, 3600u));
    pr->add_flag("--json", json, "Print the result as JSON");
    pr->add_option("COMMAND", probe_opts.command, "How to run the unit's keyresp; each request's words are appended")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? ADMIN_OK : ADMIN_INPUT_ERROR;
    }

    try {
        if (gen->parsed()) {
            write_new_file(output, make_records(count), force);
            return ADMIN_OK;
        }
        if (chal->parsed()) {
            if (bytes < 1 || bytes > 45) {
                throw admin_error{ADMIN_INPUT_ERROR, "--bytes must be 1 to 45 (keyresp takes at most 63 characters)"};
            }
            std::cout << to_base64(random_bytes(static_cast<size_t>(bytes))) << "\n";
            return ADMIN_OK;
        }
        if (check->parsed()) {
            return run_check_f1(key_file, challenge, answer, json);
        }
        if (kg->parsed()) {
            keygen(bits, private_path, public_path, force);
            return ADMIN_OK;
        }
        if (sg->parsed()) {
            std::cout << sign(key, message) << "\n";
            return ADMIN_OK;
        }
        if (pr->parsed()) {
            probe_opts.test_keys = published_test_keys();
            return run_probe_command(probe_opts, json);
        }
        const bool ok = verify(key, signature, message);
        if (json) {
            std::cout << nlohmann::json{{"valid", ok}}.dump() << "\n";
        } else {
            std::cout << (ok ? "ok" : "failed") << "\n";
        }
        return ok ? ADMIN_OK : ADMIN_CHECK_FAILED;
    } catch (const admin_error& e) {
        std::cerr << "keyresp-admin: " << e.message << "\n";
        return e.code;
    }
}
