// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin: one subcommand per job of the checking side, each with a
// handler of its own in the table below. A subcommand that no entry
// handles is a usage error, never some other job.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

#include "admin/error.h"
#include "admin/f1_check.h"
#include "files/files.h"
#include "files/fleet_key.h"
#include "admin/probe.h"
#include "admin/records.h"
#include "access/token.h"
#include "admin/report.h"
#include "admin/rsa.h"
#include "codec/formats.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "store/store.h"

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
    std::string store_url;
    std::string fleet_key;
    std::string serial;
    std::string unit;
    std::string challenge_id;
    int64_t ttl_s = DEFAULT_CHALLENGE_TTL_S;
    unsigned max_failures = DEFAULT_MAX_FAILURES;
    bool batch = false;
    int64_t older_than_s = 86400;
    std::string token_name;
    std::string role;
};

// Serials and token names: refused unless plain (plain_name).
void check_serial(const std::string& serial)
{
    if (!plain_name(serial)) {
        input_error("a serial is 1 to 64 letters, digits and ._:- characters");
    }
}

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

int make_fleet_key_command(const settings& s)
{
    make_fleet_key(s.output, s.force);
    return ADMIN_OK;
}

int provision_unit(const settings& s)
{
    check_serial(s.serial);
    if (s.count < KEY_RECORD_MIN_COUNT || s.count > KEY_RECORD_MAX_COUNT) {
        input_error("--count must be 1,024 to 419,430");
    }
    if (!s.force) {
        refuse_existing(s.output);
    }
    const fleet f(read_fleet_key(s.fleet_key));
    const auto st = store::open(s.store_url, true);
    st->bind_fleet(f, true);
    const uint64_t number = st->reserve_unit_number(s.serial, s.force);
    write_new_file(s.output, f.key_file(number, s.count), s.force);
    try {
        const unit_status u = st->register_unit(s.serial, number, s.count, s.force);
        std::cout << "unit " << u.serial << ": " << u.records << " records written to " << s.output << "\n";
    } catch (...) {
        // A file whose unit the store does not know answers nothing.
        unlink(s.output.c_str());
        throw;
    }
    return ADMIN_OK;
}

int import_unit_command(const settings& s)
{
    check_serial(s.serial);
    const byte_string file = read_key_file(s.key_file);
    const fleet f(read_fleet_key(s.fleet_key));
    const auto st = store::open(s.store_url, true);
    st->bind_fleet(f, true);
    const unit_status u = st->import_unit(f, s.serial, file, s.force);
    std::cout << "unit " << u.serial << ": " << u.records << " records imported from " << s.key_file << "\n";
    return ADMIN_OK;
}

int issue_challenge(const settings& s)
{
    std::optional<std::string> serial;
    if (!s.unit.empty()) {
        check_serial(s.unit);
        serial = s.unit;
    }
    const auto st = store::open(s.store_url, false);
    try {
        print_issued(std::cout, st->issue(serial, clock_ms(), s.ttl_s), s.json);
    } catch (const issue_refused& e) {
        std::cerr << "keyresp-admin: " << e.message << "\n";
        return e.reason == issue_refusal::unknown_unit ? ADMIN_INPUT_ERROR : ADMIN_CHECK_FAILED;
    }
    return ADMIN_OK;
}

// The words of one check; input_error for a word that is no challenge id
// or no answer, before the store is opened.
f1_answer_fields check_words(const std::string& challenge_id, const std::string& answer_text)
{
    const auto id = from_hex(challenge_id);
    if (!id || id->size() != 16) {
        input_error("a challenge id is 32 hexadecimal digits, as issue prints it");
    }
    const auto answer = parse_f1_answer(answer_text);
    if (!answer) {
        input_error("the answer is not the base64 of a 22-byte f1 answer");
    }
    return *answer;
}

verdict check_one(store& st, const fleet& f, const settings& s, const std::string& challenge_id,
                  const f1_answer_fields& answer)
{
    const check_outcome c = st.check(f, challenge_id, answer, clock_ms(), s.max_failures);
    print_check_outcome(std::cout, c, s.json);
    std::cout.flush();
    return c.result;
}

int check_answer(const settings& s)
{
    if (s.batch == (!s.challenge_id.empty() || !s.answer.empty())) {
        input_error("check takes CHALLENGE_ID and ANSWER, or --stdin");
    }
    std::optional<f1_answer_fields> answer;
    if (!s.batch) {
        answer = check_words(s.challenge_id, s.answer);
    }
    const fleet f(read_fleet_key(s.fleet_key));
    const auto st = store::open(s.store_url, false);
    st->bind_fleet(f, false);
    if (answer) {
        const verdict v = check_one(*st, f, s, s.challenge_id, *answer);
        if (v == verdict::challenge_unknown) {
            std::cerr << "keyresp-admin: no challenge has the id " << s.challenge_id << "\n";
            return ADMIN_INPUT_ERROR;
        }
        return v == verdict::valid ? ADMIN_OK : ADMIN_CHECK_FAILED;
    }
    // One checking process for many answers: each verdict is printed once
    // its transaction has committed, before the next line is read. A line
    // is an id, a blank and an answer line: a few hundred bytes at most.
    constexpr size_t MAX_LINE = 1023;
    for (;;) {
        std::string line;
        int c = 0;
        while ((c = std::cin.get()) != EOF && c != '\n') {
            if (line.size() == MAX_LINE) {
                input_error("a line of --stdin is longer than " + std::to_string(MAX_LINE) + " bytes");
            }
            line.push_back(static_cast<char>(c));
        }
        if (c == EOF && line.empty()) {
            break;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            input_error("a line of --stdin is CHALLENGE_ID ANSWER");
        }
        const std::string id = line.substr(0, blank);
        check_one(*st, f, s, id, check_words(id, line.substr(blank + 1)));
    }
    return ADMIN_OK;
}

int show_unit(const settings& s)
{
    check_serial(s.serial);
    const auto u = store::open(s.store_url, false)->unit(s.serial);
    if (!u) {
        input_error("unit " + s.serial + " is not in the store");
    }
    print_unit(std::cout, *u, s.json);
    return ADMIN_OK;
}

int unlock_unit(const settings& s)
{
    check_serial(s.serial);
    if (!store::open(s.store_url, false)->unlock(s.serial)) {
        input_error("unit " + s.serial + " is not in the store");
    }
    std::cout << "unit " << s.serial << " unlocked\n";
    return ADMIN_OK;
}

int prune_store(const settings& s)
{
    const int64_t gone = store::open(s.store_url, false)->prune_challenges(clock_ms() - s.older_than_s * 1000);
    std::cout << gone << " challenges forgotten\n";
    return ADMIN_OK;
}

int make_token_command(const settings& s)
{
    check_serial(s.token_name);  // a name goes into logs and the audit trail as a serial does
    const auto r = role_from_name(s.role);
    if (!r) {
        input_error("--role is check or admin");
    }
    const byte_string id = random_bytes(8);
    const byte_string secret = random_bytes(32);
    const std::string token = make_token(id, secret);
    const auto parts = parse_token(token);
    store::open(s.store_url, false)->add_token({parts->id, s.token_name, role_name(*r), secret_hash(parts->secret)},
                                               clock_ms());
    // The only time the secret is shown: the store keeps its hash.
    std::cout << token << "\n";
    return ADMIN_OK;
}

struct subcommand {
    CLI::App* app;
    int (*run)(const settings&);
};

// The options that the fleet's subcommands share.
void add_store(CLI::App* c, settings& s)
{
    c->add_option("--store", s.store_url, "The fleet's store: sqlite:PATH or postgresql://...")->required();
}

void add_fleet_key(CLI::App* c, settings& s)
{
    c->add_option("--fleet-key", s.fleet_key, "The fleet key file (made by fleet-key)")->required();
}

std::array<subcommand, 16> add_subcommands(CLI::App& app, settings& s)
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

    auto* fk = app.add_subcommand("fleet-key", "Write a new fleet key: 32 random bytes, mode 0600, never printed");
    fk->add_option("OUTPUT", s.output, "The file to write")->required();
    fk->add_flag("--force", s.force, "Replace an existing file");

    auto* prov = app.add_subcommand("provision", "Register a unit in the store and write its key-record file, "
                                                 "derived from the fleet key (mode 0600)");
    add_store(prov, s);
    add_fleet_key(prov, s);
    prov->add_option("--serial", s.serial, "The unit's serial")->required();
    prov->add_option("--count", s.count, "Number of records, 1,024 to 419,430")->required();
    prov->add_option("OUTPUT", s.output, "The key-record file to write")->required();
    prov->add_flag("--force", s.force, "Provision an existing serial anew (its old records fail) and replace OUTPUT");

    auto* imp = app.add_subcommand("import", "Register a unit whose key-record file was made elsewhere "
                                             "(its crc_seeds stored sealed)");
    add_store(imp, s);
    add_fleet_key(imp, s);
    imp->add_option("--serial", s.serial, "The unit's serial")->required();
    imp->add_option("KEYFILE", s.key_file, "The unit's key-record file")->required();
    imp->add_flag("--force", s.force, "Import over an existing serial (its old records fail)");

    auto* iss = app.add_subcommand("issue", "Issue a challenge from the store: for one unit with the index of its "
                                            "next record (--unit), or for any unit");
    add_store(iss, s);
    iss->add_option("--unit", s.unit, "The unit's serial (identified flow)");
    iss->add_option("--ttl", s.ttl_s, "Seconds the challenge may be answered in (default 60)")
        ->check(CLI::Range(int64_t{1}, int64_t{86400}));
    iss->add_flag("--json", s.json, "Print the challenge as JSON");

    auto* chk = app.add_subcommand("check", "Check an answer to an issued challenge against the store; "
                                            "each record answers once");
    add_store(chk, s);
    add_fleet_key(chk, s);
    chk->add_option("CHALLENGE_ID", s.challenge_id, "The id that issue printed");
    chk->add_option("ANSWER", s.answer, "The answer: its 32 base64 characters or the whole f1rsp: line");
    chk->add_flag("--stdin", s.batch,
                  "Check the lines \"CHALLENGE_ID ANSWER\" of standard input, one verdict a line, each printed "
                  "once it is stored");
    chk->add_option("--max-failures", s.max_failures, "Wrong answers in a row that lock the unit (default 5)")
        ->check(CLI::Range(1u, 1000u));
    chk->add_flag("--json", s.json, "Print the verdict as JSON");

    auto* show = app.add_subcommand("unit", "Show a unit: records left, wrong answers in a row, locked");
    add_store(show, s);
    show->add_option("SERIAL", s.serial, "The unit's serial")->required();
    show->add_flag("--json", s.json, "Print the unit as JSON");

    auto* unl = app.add_subcommand("unlock", "Unlock a unit that too many wrong answers locked");
    add_store(unl, s);
    unl->add_option("SERIAL", s.serial, "The unit's serial")->required();

    auto* prune = app.add_subcommand("prune", "Forget challenges that expired more than --older-than seconds ago");
    add_store(prune, s);
    prune->add_option("--older-than", s.older_than_s, "Seconds since expiry (default 86400)")
        ->check(CLI::Range(int64_t{0}, int64_t{10} * 365 * 86400));

    auto* tok = app.add_subcommand("token", "Make a bearer token for keyresp-verifier and print it, this once; "
                                            "the store keeps only its hash");
    add_store(tok, s);
    tok->add_option("--name", s.token_name, "Who holds it, as the logs and the audit trail name it")->required();
    tok->add_option("--role", s.role, "check (challenges and checks) or admin (units)")->required();

    return {{{gen, gen_records},
             {chal, challenge},
             {check, check_f1_answer},
             {kg, make_key_pair},
             {sg, sign_message},
             {vf, verify_signature},
             {pr, probe_unit_command},
             {fk, make_fleet_key_command},
             {prov, provision_unit},
             {imp, import_unit_command},
             {iss, issue_challenge},
             {chk, check_answer},
             {show, show_unit},
             {unl, unlock_unit},
             {prune, prune_store},
             {tok, make_token_command}}};
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"keyresp-admin: the checking side of keyresp. Provisions key-record files, makes challenges, "
                 "checks f1 answers, and makes and checks f3 signatures; keeps a fleet's units in a store in which "
                 "each record answers once.\n"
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
