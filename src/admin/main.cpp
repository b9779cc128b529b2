// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin: one subcommand per job of the checking side, each with a
// handler of its own in the table below. A subcommand that no entry
// handles is a usage error, never some other job.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <string>

#include "admin/error.h"
#include "admin/f1_check.h"
#include "admin/files.h"
#include "admin/probe.h"
#include "admin/records.h"
#include "admin/report.h"
#include "admin/rsa.h"
#include "codec/formats.h"

namespace {

// Every option of every subcommand; each handler reads its own.
struct settings {
    uint32_t count = 0;
    std::string output;
    bool force = false;
    int bytes = 16;
    std::string key_file;
    std::string challenge;
    std::string answer;
    bool json = false;
    int bits = 0;
    std::string private_path;
    std::string public_path;
    std::string key;
    std::string message;
    std::string signature;
    probe_options probe;
};

int gen_records(const settings& s)
{
    write_new_file(s.output, make_records(s.count), s.force);
    return ADMIN_OK;
}

int challenge(const settings& s)
{
    if (s.bytes < 1 || static_cast<uint32_t>(s.bytes) > F1_CHALLENGE_MAX) {
        input_error("--bytes must be 1 to 45 (keyresp takes at most 63 characters)");
    }
    std::cout << to_base64(random_bytes(static_cast<size_t>(s.bytes))) << "\n";
    return ADMIN_OK;
}

int check_f1_answer(const settings& s)
{
    const f1_check c = check_f1(read_key_file(s.key_file), s.challenge, s.answer);
    print_f1_check(std::cout, c, s.json);
    return c.valid ? ADMIN_OK : ADMIN_CHECK_FAILED;
}

int make_key_pair(const settings& s)
{
    keygen(s.bits, s.private_path, s.public_path, s.force);
    return ADMIN_OK;
}

int sign_message(const settings& s)
{
    std::cout << sign(s.key, s.message) << "\n";
    return ADMIN_OK;
}

int verify_signature(const settings& s)
{
    const bool ok = verify(s.key, s.signature, s.message);
    if (s.json) {
        std::cout << nlohmann::json{{"valid", ok}}.dump() << "\n";
    } else {
        std::cout << (ok ? "ok" : "failed") << "\n";
    }
    return ok ? ADMIN_OK : ADMIN_CHECK_FAILED;
}

int probe_unit_command(const settings& s)
{
    probe_options options = s.probe;
    options.test_keys = published_test_keys();
    const probe_report r = run_probe(options);
    print_probe_report(std::cout, r, s.json);
    return r.passed() ? ADMIN_OK : ADMIN_CHECK_FAILED;
}

struct subcommand {
    CLI::App* app;
    int (*run)(const settings&);
};

std::array<subcommand, 7> add_subcommands(CLI::App& app, settings& s)
{
    auto* gen = app.add_subcommand("gen-records", "Write a new key-record file of COUNT random records (mode 0600)");
    gen->add_option("--count", s.count, "Number of records, 1,024 to 419,430")->required();
    gen->add_option("OUTPUT", s.output, "The file to write")->required();
    gen->add_flag("--force", s.force, "Replace an existing file");

    auto* chal = app.add_subcommand("challenge", "Print a fresh random challenge as a base64 word for f1");
    chal->add_option("--bytes", s.bytes, "Random bytes in the challenge, 1 to 45 (default 16)");

    auto* check = app.add_subcommand("check-f1", "Check an f1 answer against the key-record file");
    check->add_option("KEYFILE", s.key_file, "The key-record file keyresp answered from")->required();
    check->add_option("CHALLENGE", s.challenge, "The challenge word that was sent")->required();
    check->add_option("ANSWER", s.answer, "The answer: its 32 base64 characters or the whole f1rsp: line")
        ->required();
    check->add_flag("--json", s.json, "Print the result as JSON");

    auto* kg = app.add_subcommand("keygen", "Make an RSA key pair for f3 (exponent 65537)");
    kg->add_option("--bits", s.bits, "1024, 2048, 3072 or 4096")->required();
    kg->add_option("--private", s.private_path, "Private key file to write (PEM, mode 0600)")->required();
    kg->add_option("--public", s.public_path,
                   "Public key file to write (PEM SubjectPublicKeyInfo, for KEYRESP_VERIFY_KEY)")
        ->required();
    kg->add_flag("--force", s.force, "Replace existing files");

    auto* sg = app.add_subcommand("sign", "Sign a message in the one form f3 accepts; prints the base64 signature");
    sg->add_option("--key", s.key, "Private key (PEM)")->required();
    sg->add_option("MESSAGE", s.message, "The message word")->required();

    auto* vf = app.add_subcommand("verify", "Check a signature over a message with a public key");
    vf->add_option("--key", s.key, "Public key (PEM or DER SubjectPublicKeyInfo)")->required();
    vf->add_option("SIGNATURE", s.signature, "The base64 signature")->required();
    vf->add_option("MESSAGE", s.message, "The message word")->required();
    vf->add_flag("--json", s.json, "Print the result as JSON");

    auto* pr = app.add_subcommand("probe", "Check an installed keyresp end to end: -v, f2, f1, f3 and the published "
                                           "test keys, through COMMAND (a path, an emulator, a remote shell)");
    pr->add_option("--records", s.probe.records, "The provisioning copy of the unit's key-record file")->required();
    pr->add_option("--unit-records", s.probe.unit_records,
                   "Where that file lies on the unit (default: the --records path)");
    pr->add_option("--signing-key", s.probe.signing_key, "Private half of the unit's verification key (PEM)");
    pr->add_option("--timeout", s.probe.timeout_s, "Seconds each request may take (default 10)")
        ->check(CLI::Range(1u, 3600u));
    pr->add_flag("--json", s.json, "Print the result as JSON");
    pr->add_option("COMMAND", s.probe.command, "How to run the unit's keyresp; each request's words are appended")
        ->required();

    return {{{gen, gen_records},
             {chal, challenge},
             {check, check_f1_answer},
             {kg, make_key_pair},
             {sg, sign_message},
             {vf, verify_signature},
             {pr, probe_unit_command}}};
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"keyresp-admin: the checking side of keyresp. Provisions key-record files, makes challenges, "
                 "checks f1 answers, and makes and checks f3 signatures.\n"
                 "Exit status: 0 success, 1 check or verification failed, 2 usage or input error."};
    app.require_subcommand(1);
    settings s;
    const auto table = add_subcommands(app, s);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? ADMIN_OK : ADMIN_INPUT_ERROR;
    }
    for (const subcommand& c : table) {
        if (c.app->parsed()) {
            try {
                return c.run(s);
            } catch (const admin_error& e) {
                std::cerr << "keyresp-admin: " << e.message << "\n";
                return ADMIN_INPUT_ERROR;
            }
        }
    }
    std::cerr << "keyresp-admin: no subcommand handled this request\n" << app.help();
    return ADMIN_INPUT_ERROR;
}
