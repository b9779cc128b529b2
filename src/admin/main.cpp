// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin: one subcommand per job of the checking side. The table
// below names each and the job that declares it (admin/commands.h); the
// subcommand parsed is the one that runs, never some other job.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <vector>

#include "about/build_info.h"
#include "admin/commands.h"
#include "admin/error.h"
#include "bytes/bytes.h"

namespace {

// Turns one command line into one job and its exit code. A first word that names no subcommand is
// answered before any parsing, with the nearest name by edit distance. Otherwise every row of the
// table is declared on the CLI11 app, which gives a closure for each, and after the parse the
// closure of the parsed subcommand runs. The declarations must therefore all precede the parse,
// while the jobs' own work waits until after it. The same table feeds the suggestions and the
// parser, so the two cannot disagree on the names.
struct subcommand {
    const char* name;
    const char* about;
    command_declaration declare;
};

// The size must equal the number of rows: a larger one would leave rows with a null name and no
// declaration, which the loops below would use. The order matters too, as it settles ties between
// equally near names.
constexpr std::array<subcommand, 24> SUBCOMMANDS{{
    {"gen-records", "Write a new key-record file of COUNT random records (mode 0600)", declare_gen_records},
    {"challenge", "Print a fresh random challenge as a base64 word for f1", declare_challenge},
    {"check-f1", "Check an f1 answer against the key-record file", declare_check_f1},
    {"keygen", "Make an RSA key pair for f3 (exponent 65537)", declare_keygen},
    {"sign", "Sign a message in the one form f3 accepts; prints the base64 signature", declare_sign},
    {"verify", "Check a signature over a message with a public key", declare_verify},
    {"probe",
     "Check an installed keyresp end to end: -v, f2, f1, f3 and the published test keys, through COMMAND (a path, "
     "an emulator, a remote shell)",
     declare_probe},
    {"fleet-key", "Write a new fleet key: 32 random bytes, mode 0600, never printed; or put its keys in a PKCS#11 token", declare_fleet_key},
    {"provision", "Register a unit in the store and write its key-record file, derived from the fleet key (mode 0600)",
     declare_provision},
    {"import", "Register a unit whose key-record file was made elsewhere (its crc_seeds stored sealed)",
     declare_import},
    {"issue",
     "Issue a challenge from the store: for one unit with the index of its next record (--unit), or for any unit",
     declare_issue},
    {"check", "Check an answer to an issued challenge against the store; each record answers once", declare_check},
    {"unit", "Show a unit: records left, wrong answers in a row, locked", declare_unit},
    {"units",
     "List the units in a state, a serial a line (--json: a unit a line): with few records left, a renewal "
     "pending, locked, retired",
     declare_units},
    {"unlock", "Unlock a unit that too many wrong answers locked", declare_unlock},
    {"renew",
     "Write units new key-record files while their old ones keep answering: each new file becomes the unit's own "
     "at its first valid answer, and the old one answers no more; --cancel drops a renewal pending",
     declare_renew},
    {"retire",
     "Take units out of service for good (returned, scrapped, stolen): no challenge is issued for them and every "
     "answer from their records is refused; --undo brings them back",
     declare_retire},
    {"prune", "Forget challenges that expired more than --older-than seconds ago", declare_prune},
    {"token",
     "Make a bearer token for keyresp-verifier and print it, this once (the store keeps only its hash); list the "
     "tokens, give one an expiry, revoke one",
     declare_token},
    {"audit", "Show the audit trail: who changed which unit or token, and when", declare_audit},
    {"backup", "Copy a SQLite store into a new file, consistently, while verifiers serve", declare_backup},
    {"changes", "Show how far the store's changes file goes, or drop the lines every kept copy holds", declare_changes},
    {"migrate",
     "Bring the store's schema up to this release's, for good and audited (no other subcommand, and no verifier, "
     "migrates a store); --dry-run says what it would do",
     declare_migrate},
    {"fence",
     "Before a store restored from a copy serves: move every unit past the records that may have been handed out "
     "since the copy, and close its open challenges",
     declare_fence},
}};

// Edits that turn `a` into `b` (Levenshtein): a mistyped subcommand is
// one or two away from the one meant.
size_t distance(const std::string& a, const std::string& b)
{
    // One row of the usual table is enough: after i rounds, row[j] holds the edits between the
    // first i characters of `a` and the first j of `b`.
    std::vector<size_t> row(b.size() + 1);
    // From an empty prefix of `a`, reaching j characters takes j insertions.
    for (size_t j = 0; j <= b.size(); j++) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        // The previous round's value one column to the left, saved before row[0] is overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            // The cheapest of dropping a character of `a`, adding one of `b`, or replacing, which
            // is free when they are equal. Two swapped letters cost two edits: "uint" is 2 away
            // from "unit", so it still gets a suggestion.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first word when it names no subcommand: what to say, with the
// nearest one when one is near. "" when it is one, or an option.
std::string unknown_subcommand(int argc, char** argv)
{
    // No word at all, or an option such as --help, is left to CLI11 to answer.
    if (argc < 2 || argv[1][0] == '-') {
        return "";
    }
    const std::string word = argv[1];
    const subcommand* nearest = nullptr;
    size_t best = 3;  // more edits than two is no longer a typo
    for (const subcommand& s : SUBCOMMANDS) {
        if (word == s.name) {
            return "";
        }
        // Strictly less, so the earlier row wins a tie: "unita" is one edit from both "unit" and
        // "units", and "unit" is suggested. The first candidate must beat 3, that is, be at most 2
        // away.
        if (const size_t d = distance(word, s.name); d < best) {
            best = d;
            nearest = &s;
        }
    }
    return word + " is not a subcommand" +
           (nearest != nullptr ? std::string(" (did you mean ") + nearest->name + "?)" : std::string()) +
           "; keyresp-admin --help lists them";
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before app.parse, which would otherwise report the word in its own way, without
    // the suggestion. The message repeats what was typed, so it passes through escaped_line before
    // it is printed.
    if (const std::string unknown = unknown_subcommand(argc, argv); !unknown.empty()) {
        std::cerr << "keyresp-admin: " << escaped_line(unknown, 200) << "\n";
        return ADMIN_INPUT_ERROR;
    }
    CLI::App app{"keyresp-admin: the checking side of keyresp. Provisions key-record files, makes challenges, "
                 "checks f1 answers, and makes and checks f3 signatures; keeps a fleet's units in a store in which "
                 "each record answers once.\n"
                 "Exit status: 0 success, 1 check or verification failed, 2 usage or input error."};
    app.set_version_flag("--version", version_text("keyresp-admin"));
    // Without this, a bare keyresp-admin would parse successfully and run into the fallback at the
    // end of main.
    app.require_subcommand(1);
    // The app owns the subcommands; these pointers are only used to find out which one was parsed.
    std::vector<std::pair<CLI::App*, command_run>> declared;
    for (const subcommand& s : SUBCOMMANDS) {
        CLI::App* c = app.add_subcommand(s.name, s.about);
        // Runs for every subcommand on every start, whichever was asked for, so a declaration
        // should do no more than register options.
        declared.emplace_back(c, s.declare(*c));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with code 0; exit prints the text or the
        // error. Its various non-zero codes are all folded into ADMIN_INPUT_ERROR, to keep to the
        // three statuses the help promises.
        const int code = app.exit(e);
        return code == 0 ? ADMIN_OK : ADMIN_INPUT_ERROR;
    }
    for (const auto& [c, run] : declared) {
        if (c->parsed()) {
            try {
                // The job's own value becomes the exit status; ADMIN_CHECK_FAILED can come only
                // from here, as main itself returns just the other two.
                return run();
            } catch (const admin_error& e) {
                std::cerr << "keyresp-admin: " << e.message << "\n";
                return ADMIN_INPUT_ERROR;
            }
        }
    }
    // Reached only when no declared subcommand reports itself parsed; it ends as a usage error, so
    // that a request nobody handled never looks like success.
    std::cerr << "keyresp-admin: no subcommand handled this request\n" << app.help();
    return ADMIN_INPUT_ERROR;
}
