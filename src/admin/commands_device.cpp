// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands for what a unit holds and runs: key-record files,
// challenges and f1 answers checked against a file, f3's keys and
// signatures, and the probe of an installed keyresp.
#include "admin/commands.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "admin/error.h"
#include "admin/f1_check.h"
#include "admin/probe.h"
#include "admin/records.h"
#include "admin/report.h"
#include "admin/rsa.h"
#include "bytes/bytes.h"
#include "codec/formats.h"
#include "files/files.h"

// Turns command-line options into calls of the record, challenge, f1, RSA and probe functions, and
// their results into printed text and an exit status. Each function binds heap-held variables to
// the parser and returns a closure. The variables get their values only when main parses, so they
// are read inside the closure, which shares their ownership and keeps them alive until it runs. A
// check that fails returns ADMIN_CHECK_FAILED, while unusable input leaves as an exception that
// main reports.
command_run declare_gen_records(CLI::App& c)
{
    struct options {
        uint32_t count = 0;
        std::string output;
        bool force = false;
    };
    auto o = std::make_shared<options>();
    c.add_option("--count", o->count, "Number of records, 1,024 to 419,430")->required();
    c.add_option("OUTPUT", o->output, "The file to write")->required();
    c.add_flag("--force", o->force, "Replace an existing file");
    return [o] {
        // The records are made before write_new_file is entered, so a count that make_records
        // throws on leaves the output path untouched.
        write_new_file(o->output, make_records(o->count), o->force);
        return ADMIN_OK;
    };
}

command_run declare_challenge(CLI::App& c)
{
    // Holds the default: parsing leaves the 16 in place when --bytes is not given.
    auto bytes = std::make_shared<int>(16);
    c.add_option("--bytes", *bytes, "Random bytes in the challenge, 1 to 45 (default 16)");
    return [bytes] {
        // Zero and negative numbers stop at the first test, before the cast to unsigned. The upper
        // limit follows from the length of the word: 45 bytes are 15 groups of three and make 60
        // base64 characters, while 46 bytes would make 64 with padding, more than the 63 keyresp
        // takes.
        if (*bytes < 1 || static_cast<uint32_t>(*bytes) > F1_CHALLENGE_MAX) {
            input_error("--bytes must be 1 to 45 (keyresp takes at most 63 characters)");
        }
        std::cout << to_base64(random_bytes(static_cast<size_t>(*bytes))) << "\n";
        return ADMIN_OK;
    };
}

command_run declare_check_f1(CLI::App& c)
{
    struct options {
        std::string key_file;
        std::string challenge;
        std::string answer;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    c.add_option("KEYFILE", o->key_file, "The key-record file keyresp answered from")->required();
    c.add_option("CHALLENGE", o->challenge, "The challenge word that was sent")->required();
    c.add_option("ANSWER", o->answer, "The answer: its 32 base64 characters or the whole f1rsp: line")->required();
    c.add_flag("--json", o->json, "Print the result as JSON");
    return [o] {
        // A malformed answer or challenge throws out of check_f1 and ends with status 2. A
        // well-formed answer that does not check comes back as a result, is printed with its
        // details, and ends with status 1.
        const f1_check result = check_f1(read_key_file(o->key_file), o->challenge, o->answer);
        print_f1_check(std::cout, result, o->json);
        return result.valid ? ADMIN_OK : ADMIN_CHECK_FAILED;
    };
}

command_run declare_keygen(CLI::App& c)
{
    struct options {
        int bits = 0;
        std::string private_path;
        std::string public_path;
        bool force = false;
    };
    auto o = std::make_shared<options>();
    c.add_option("--bits", o->bits, "1024, 2048, 3072 or 4096")->required();
    c.add_option("--private", o->private_path, "Private key file to write (PEM, mode 0600)")->required();
    c.add_option("--public", o->public_path, "Public key file to write (PEM SubjectPublicKeyInfo, for KEYRESP_VERIFY_KEY)")
        ->required();
    c.add_flag("--force", o->force, "Replace existing files");
    return [o] {
        keygen(o->bits, o->private_path, o->public_path, o->force);
        return ADMIN_OK;
    };
}

command_run declare_sign(CLI::App& c)
{
    struct options {
        std::string key;
        std::string message;
    };
    auto o = std::make_shared<options>();
    c.add_option("--key", o->key, "Private key (PEM)")->required();
    c.add_option("MESSAGE", o->message, "The message word")->required();
    return [o] {
        // If sign throws, nothing has gone to standard output, so a script that captures it gets
        // no partial line.
        std::cout << sign(o->key, o->message) << "\n";
        return ADMIN_OK;
    };
}

command_run declare_verify(CLI::App& c)
{
    struct options {
        std::string key;
        std::string signature;
        std::string message;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    c.add_option("--key", o->key, "Public key (PEM or DER SubjectPublicKeyInfo)")->required();
    c.add_option("SIGNATURE", o->signature, "The base64 signature")->required();
    c.add_option("MESSAGE", o->message, "The message word")->required();
    c.add_flag("--json", o->json, "Print the result as JSON");
    return [o] {
        const bool ok = verify(o->key, o->signature, o->message);
        if (o->json) {
            // The double braces matter: a list holding one name and value pair becomes an object,
            // {"valid":true}, where single braces would give the array ["valid",true].
            std::cout << nlohmann::json{{"valid", ok}}.dump() << "\n";
        } else {
            std::cout << (ok ? "ok" : "failed") << "\n";
        }
        return ok ? ADMIN_OK : ADMIN_CHECK_FAILED;
    };
}

command_run declare_probe(CLI::App& c)
{
    struct options {
        probe_options probe;
        bool json = false;
    };
    auto o = std::make_shared<options>();
    c.add_option("--records", o->probe.records, "The provisioning copy of the unit's key-record file")->required();
    c.add_option("--unit-records", o->probe.unit_records, "Where that file lies on the unit (default: the --records path)");
    c.add_option("--signing-key", o->probe.signing_key, "Private half of the unit's verification key (PEM)");
    c.add_option("--timeout", o->probe.timeout_s, "Seconds each request may take (default 10)")
        ->check(CLI::Range(1u, 3600u));
    c.add_flag("--json", o->json, "Print the result as JSON");
    // The target is a list, so COMMAND may be several words; run_probe puts the words of each
    // request after them.
    c.add_option("COMMAND", o->probe.command, "How to run the unit's keyresp; each request's words are appended")
        ->required();
    return [o] {
        // Works on a copy, so the parsed options stay as given. The test keys have no option of
        // their own: they are looked up here, and run_probe refuses to start when the list comes
        // back empty.
        probe_options options = o->probe;
        options.test_keys = published_test_keys();
        const probe_report r = run_probe(options);
        print_probe_report(std::cout, r, o->json);
        return r.passed() ? ADMIN_OK : ADMIN_CHECK_FAILED;
    };
}
