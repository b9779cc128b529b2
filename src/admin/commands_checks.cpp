// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands that play the checking service's part from a shell:
// challenges issued from the store, answers checked against it, one or a
// stream of them.
#include "admin/commands.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "admin/error.h"
#include "admin/report.h"
#include "bytes/bytes.h"
#include "custody/fleet_source.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "store/store.h"

namespace {

// The words of one check; input_error for a word that is no challenge id
// or no answer, before the store is opened.
f1_answer_fields check_words(const std::string& challenge_id, const std::string& answer_text)
{
    // Decoding and length are separate tests: 30 digits can be good hex and still give 15 bytes,
    // which is refused.
    const auto id = from_hex(challenge_id);
    if (!id || id->size() != 16) {
        input_error("a challenge id is 32 hexadecimal digits, as issue prints it");
    }
    const auto answer = parse_f1_answer(answer_text);
    if (!answer) {
        input_error("the answer is not the base64 of a 22-byte f1 answer");
    }
    // The dereference relies on input_error not returning when the answer did not parse.
    return *answer;
}

struct check_options {
    std::string store_url;
    std::vector<std::string> fleet_keys;
    std::string challenge_id;
    std::string answer;
    bool batch = false;
    unsigned max_failures = DEFAULT_MAX_FAILURES;
    bool json = false;
};

// Serves both the single check and the stream. The clock is read anew for each answer, so that in
// a long stream each one is judged at the time it is checked. The flush lets a program at the
// other end of a pipe see the verdict before it sends its next line.
verdict check_one(store& st, const fleet_keyset& keys, const check_options& o, const std::string& challenge_id,
                  const f1_answer_fields& answer)
{
    const check_outcome c = st.check(keys, challenge_id, answer, clock_ms(), o.max_failures, operator_name());
    print_check_outcome(std::cout, c, o.json);
    std::cout.flush();
    return c.result;
}

int run_check(const check_options& o)
{
    // The two sides are equal when --stdin comes with a word, or when neither is given. One word
    // alone passes here and is left to check_words, where an empty id fails the 16-byte test.
    if (o.batch == (!o.challenge_id.empty() || !o.answer.empty())) {
        input_error("check takes CHALLENGE_ID and ANSWER, or --stdin");
    }
    std::optional<f1_answer_fields> answer;
    if (!o.batch) {
        answer = check_words(o.challenge_id, o.answer);
    }
    // One fleet is opened for each --fleet-key, and the keyset built from them is bound to the
    // store before any answer is checked.
    std::vector<fleet> fleets;
    for (const std::string& k : o.fleet_keys) {
        fleets.push_back(fleet_source(k).open());
    }
    const fleet_keyset keys(fleets);
    const auto st = store::open(o.store_url, false, store_settings());
    st->bind_fleets(keys);
    if (answer) {
        const verdict v = check_one(*st, keys, o, o.challenge_id, *answer);
        // An unknown id is reported as bad input, apart from the other verdicts that are not
        // valid, which return ADMIN_CHECK_FAILED.
        if (v == verdict::challenge_unknown) {
            std::cerr << "keyresp-admin: no challenge has the id " << o.challenge_id << "\n";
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
            // The test comes before the push, so 1023 bytes are taken and a 1024th that is not the
            // newline is refused. This bounds the memory a line without an end can use.
            if (line.size() == MAX_LINE) {
                input_error("a line of --stdin is longer than " + std::to_string(MAX_LINE) + " bytes");
            }
            line.push_back(static_cast<char>(c));
        }
        // A last line without a newline is still checked; the next round reads EOF with an empty
        // line and stops. An empty line inside the stream does not end it: it has no blank and is
        // refused below.
        if (c == EOF && line.empty()) {
            break;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            input_error("a line of --stdin is CHALLENGE_ID ANSWER");
        }
        const std::string id = line.substr(0, blank);
        // The verdict is printed but not kept, so a stream with wrong answers still ends in
        // ADMIN_OK and the caller must read the lines. A word that does not parse ends the run,
        // and the verdicts before it stand.
        check_one(*st, keys, o, id, check_words(id, line.substr(blank + 1)));
    }
    return ADMIN_OK;
}

}  // namespace

command_run declare_issue(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string unit;
        int64_t ttl_s = DEFAULT_CHALLENGE_TTL_S;
        bool json = false;
    };
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The returned command shares ownership, so the fields live until it has run.
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--unit", o->unit, "The unit's serial (identified flow)");
    c.add_option("--ttl", o->ttl_s, "Seconds the challenge may be answered in (default 60)")
        ->check(CLI::Range(int64_t{1}, int64_t{86400}));
    c.add_flag("--json", o->json, "Print the challenge as JSON");
    return [o] {
        // Without --unit the serial stays nullopt, which is how issue is told that no unit was
        // named.
        std::optional<std::string> serial;
        if (!o->unit.empty()) {
            check_serial(o->unit);
            serial = o->unit;
        }
        const auto st = store::open(o->store_url, false, store_settings());
        try {
            print_issued(std::cout, st->issue(serial, clock_ms(), o->ttl_s), o->json);
        } catch (const issue_refused& e) {
            std::cerr << "keyresp-admin: " << e.message << "\n";
            // A serial the store does not know is the caller's mistake; any other refusal gives
            // ADMIN_CHECK_FAILED.
            return e.reason == issue_refusal::unknown_unit ? ADMIN_INPUT_ERROR : ADMIN_CHECK_FAILED;
        }
        return ADMIN_OK;
    };
}

command_run declare_check(CLI::App& c)
{
    auto o = std::make_shared<check_options>();
    add_store(c, o->store_url);
    c.add_option("--fleet-key", o->fleet_keys,
                 "The fleet key file (made by fleet-key), or the pkcs11: URI of the token that holds its keys; "
                 "again for each generation still in use")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    c.add_option("CHALLENGE_ID", o->challenge_id, "The id that issue printed");
    c.add_option("ANSWER", o->answer, "The answer: its 32 base64 characters or the whole f1rsp: line");
    c.add_flag("--stdin", o->batch,
               "Check the lines \"CHALLENGE_ID ANSWER\" of standard input, one verdict a line, each printed once it "
               "is stored");
    c.add_option("--max-failures", o->max_failures, "Wrong answers in a row that lock the unit (default 5)")
        ->check(CLI::Range(1u, 1000u));
    c.add_flag("--json", o->json, "Print the verdict as JSON");
    return [o] { return run_check(*o); };
}
