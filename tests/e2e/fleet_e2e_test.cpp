// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin's fleet subcommands with the real keyresp, on both
// engines, the fleet's keys from its key file or in a SoftHSM2 token
// (after the key ceremony, fleet-key --pkcs11): units provisioned from a fleet key answer f1 once per record,
// and what an eavesdropper makes of an answer it saw is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/model.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/softhsm_token.h"
#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"
#include "store/types.h"
#include "support/store_contents.h"

namespace {

struct challenge_words {
    std::string id;
    std::string challenge;
    std::string index;  // empty in the anonymous flow
};

// The 22 bytes of an answer, and one made from them by someone who knows
// the record's crc_seed: its record_id, a CRC over a nonce of its own and
// the challenge.
bytes answer_bytes(const std::string& line)
{
    return *model_base64_decode(line.substr(line.find("f1rsp:") + 6));
}

std::string forged(const bytes& record_id, uint16_t seed, const std::string& challenge)
{
    bytes record = record_id;
    record.push_back(static_cast<uint8_t>(seed >> 8));
    record.push_back(static_cast<uint8_t>(seed));
    const bytes nonce{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
    return model_base64_encode(model_f1_answer(record, nonce, *model_base64_decode(challenge)));
}

// What an eavesdropper does with one challenge and its answer: tries every
// crc_seed; exactly one fits.
uint16_t recover_seed(const std::string& challenge, const std::string& line)
{
    const bytes a = answer_bytes(line);
    const bytes nonce(a.begin() + 10, a.end());
    bytes crc_in = nonce;
    const bytes c = *model_base64_decode(challenge);
    crc_in.insert(crc_in.end(), c.begin(), c.end());
    const uint16_t crc = static_cast<uint16_t>(a[8] << 8 | a[9]);
    std::vector<uint16_t> fits;
    for (uint32_t seed = 0; seed < 65536; seed++) {
        if (model_crc16(crc_in, static_cast<uint16_t>(seed)) == crc) {
            fits.push_back(static_cast<uint16_t>(seed));
        }
    }
    EXPECT_EQ(fits.size(), 1u);
    return fits.empty() ? 0 : fits[0];
}

// ENGINE_KEYS: sqlite or postgresql, file or token.
class FleetE2e : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::string url;
    std::string key_file;
    std::unique_ptr<softhsm_token> hsm;
    std::string key;  // what --fleet-key names: the file, or the token

    void SetUp() override
    {
        url = GetParam().rfind("sqlite", 0) == 0 ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        key_file = dir.file("fleet.key");
        key = key_file;
        if (GetParam().ends_with("_token")) {
            hsm = std::make_unique<softhsm_token>();
            key = hsm->uri();
            const program_result r = run_admin({"fleet-key", "--pkcs11", key, key_file});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.out.find("made and put in token keyresp"), std::string::npos) << r.out;
        } else {
            ASSERT_EQ(run_admin({"fleet-key", key_file}).exit_code, 0);
        }
    }

    std::string provision(const std::string& serial, const std::string& count = "1024")
    {
        const std::string file = dir.file(serial + ".bin");
        const program_result r =
            run_admin({"provision", "--store", url, "--fleet-key", key, "--serial", serial, "--count", count, file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return file;
    }

    challenge_words issue(const std::string& serial = "", const std::string& ttl = "60")
    {
        std::vector<std::string> args{"issue", "--store", url, "--ttl", ttl};
        if (!serial.empty()) {
            args.insert(args.end(), {"--unit", serial});
        }
        const program_result r = run_admin(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        challenge_words w;
        std::istringstream in(r.out);
        in >> w.id >> w.challenge >> w.index;
        return w;
    }

    // The unit answers: keyresp f1 KEYFILE CHALLENGE [INDEX].
    static std::string respond(const std::string& file, const challenge_words& c)
    {
        std::vector<std::string> words{"f1", file, c.challenge};
        if (!c.index.empty()) {
            words.push_back(c.index);
        }
        const program_result r = run_keyresp(words);
        const size_t at = r.out.find("\nf1rsp:");
        EXPECT_NE(at, std::string::npos) << r.out;
        return at == std::string::npos ? "" : without_line_end(r.out.substr(at + 1));
    }

    nlohmann::json check(const challenge_words& c, const std::string& answer, int expected_exit)
    {
        const program_result r = run_admin({"check", "--json", "--store", url, "--fleet-key", key, c.id, answer});
        EXPECT_EQ(r.exit_code, expected_exit) << r.out << r.err;
        return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
    }

    std::string contents() const { return store_contents(url); }
};

INSTANTIATE_TEST_SUITE_P(Engines, FleetE2e,
                         ::testing::Values("sqlite_file", "postgresql_file", "sqlite_token", "postgresql_token"),
                         [](const auto& p) { return p.param; });

// One observed answer fixes the record's crc_seed; with the store, the
// record does not answer again, in either flow.
TEST_P(FleetE2e, ACloneMadeFromAnObservedAnswerIsRefused)
{
    const std::string file = provision("SN-1");

    // Anonymous: the unit draws its record.
    const challenge_words seen = issue();
    const std::string line = respond(file, seen);
    const nlohmann::json ok = check(seen, line, 0);
    EXPECT_EQ(ok["verdict"], "valid");
    EXPECT_EQ(ok["unit"], "SN-1");
    const bytes a = answer_bytes(line);
    const bytes record_id(a.begin(), a.begin() + 8);
    const uint16_t seed = recover_seed(seen.challenge, line);
    EXPECT_EQ(seed, static_cast<uint16_t>(record_at(read_file(file), ok["index"].get<uint32_t>())[8] << 8 |
                                          record_at(read_file(file), ok["index"].get<uint32_t>())[9]));
    const challenge_words fresh = issue();
    const nlohmann::json clone = check(fresh, forged(record_id, seed, fresh.challenge), 1);
    EXPECT_EQ(clone["verdict"], "record_spent");
    EXPECT_EQ(clone["unit"], "SN-1");
    // The file-based check, which remembers nothing, takes the same forgery.
    EXPECT_EQ(run_admin({"check-f1", file, fresh.challenge, forged(record_id, seed, fresh.challenge)}).exit_code, 0);

    // Identified: the store names the record; the unit answers from it.
    // The counter starts at 0 and skips the record the unit drew above
    // (1 in 1,024 runs, record 0 itself).
    const auto after = [drawn = ok["index"].get<uint32_t>()](uint32_t i) { return i + 1 == drawn ? i + 2 : i + 1; };
    const uint32_t first = ok["index"].get<uint32_t>() == 0 ? 1 : 0;
    const challenge_words named = issue("SN-1");
    EXPECT_EQ(named.index, std::to_string(first));
    const std::string named_line = respond(file, named);
    EXPECT_EQ(check(named, named_line, 0)["verdict"], "valid");
    const bytes b = answer_bytes(named_line);
    const bytes named_id(b.begin(), b.begin() + 8);
    const uint16_t named_seed = recover_seed(named.challenge, named_line);
    const challenge_words next = issue("SN-1");
    EXPECT_EQ(next.index, std::to_string(after(first)));
    const nlohmann::json wrong = check(next, forged(named_id, named_seed, next.challenge), 1);
    EXPECT_EQ(wrong["verdict"], "wrong_record");
    EXPECT_EQ(wrong["index"], after(first));
    // ... nor does the anonymous flow take that record.
    const challenge_words other = issue();
    EXPECT_EQ(check(other, forged(named_id, named_seed, other.challenge), 1)["verdict"], "record_spent");
}

// Guessing a crc_seed online: a record takes one guess (the answer spends
// it), and K wrong answers in a row lock the unit, which then takes no
// answer, right or wrong, until an operator unlocks it.
TEST_P(FleetE2e, OnlineGuessingLocksTheUnit)
{
    const std::string file = provision("SN-1");
    const bytes records = read_file(file);
    const auto guess = [&](uint32_t index, bool right) {  // never valid here
        // record_ids that the guesser somehow knows, crc_seeds it does not
        const bytes r = record_at(records, index);
        const uint16_t seed = static_cast<uint16_t>((r[8] << 8 | r[9]) ^ (right ? 0 : 0x5a5a));
        const challenge_words c = issue();
        return check(c, forged(bytes(r.begin(), r.begin() + 8), seed, c.challenge), 1)["verdict"];
    };
    EXPECT_EQ(guess(9, false), "wrong_crc");
    EXPECT_EQ(guess(9, true), "record_spent");  // no second guess on a record
    for (uint32_t index = 10; index < 14; index++) {
        EXPECT_EQ(guess(index, false), "wrong_crc");
    }
    const challenge_words c = issue();
    const bytes r = record_at(records, 14);
    EXPECT_EQ(check(c, forged(bytes(r.begin(), r.begin() + 8), static_cast<uint16_t>(r[8] << 8 | r[9]), c.challenge),
                    1)["verdict"],
              "unit_locked");
    const program_result refused = run_admin({"issue", "--store", url, "--unit", "SN-1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("locked"), std::string::npos) << refused.err;
    const nlohmann::json locked =
        nlohmann::json::parse(run_admin({"unit", "--json", "--store", url, "SN-1"}).out);
    EXPECT_EQ(locked["locked"], true);
    EXPECT_EQ(locked["failures"], 5);

    EXPECT_EQ(run_admin({"unlock", "--store", url, "SN-1"}).exit_code, 0);
    const challenge_words again = issue("SN-1");
    EXPECT_EQ(check(again, respond(file, again), 0)["verdict"], "valid");
    const nlohmann::json after = nlohmann::json::parse(run_admin({"unit", "--json", "--store", url, "SN-1"}).out);
    EXPECT_EQ(after, (nlohmann::json{{"unit", "SN-1"},
                                     {"records", 1024},
                                     {"records_left", 1024 - 1 - 6},  // record 0, and 9 to 14
                                     {"failures", 0},
                                     {"locked", false},
                                     {"imported", false},
                                     {"retired", nullptr},
                                     {"renewal", nullptr},
                                     {"generation", 1}}));
}

// A unit retired by an operator: its open challenge and any answer of its
// records are refused, no challenge is issued for it, the audit trail
// names who did it and why; brought back, it answers again.
TEST_P(FleetE2e, ARetiredUnitIsRefusedUntilBroughtBack)
{
    const std::string file = provision("SN-1");
    const challenge_words before = issue("SN-1");
    const program_result retired =
        run_admin({"retire", "--store", url, "--serial", "SN-1", "--reason", "stolen from van 7"});
    ASSERT_EQ(retired.exit_code, 0) << retired.err;
    EXPECT_EQ(retired.out, "unit SN-1 retired\n");
    EXPECT_EQ(check(before, respond(file, before), 1)["verdict"], "unit_retired");
    const challenge_words anonymous = issue();
    EXPECT_EQ(check(anonymous, respond(file, anonymous), 1)["verdict"], "unit_retired");
    const program_result refused = run_admin({"issue", "--store", url, "--unit", "SN-1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("retired"), std::string::npos) << refused.err;
    const nlohmann::json shown = nlohmann::json::parse(run_admin({"unit", "--json", "--store", url, "SN-1"}).out);
    EXPECT_EQ(shown["retired"]["reason"], "stolen from van 7");
    const std::string trail = run_admin({"audit", "--store", url}).out;
    EXPECT_NE(trail.find("retire SN-1: stolen from van 7"), std::string::npos) << trail;
    EXPECT_EQ(run_admin({"retire", "--store", url, "--serial", "SN-1", "--reason", "again"}).out,
              "unit SN-1 was retired already\n");

    const std::string before_bad = contents();
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"retire", "--store", url, "--serial", "SN-1"},
             {"retire", "--store", url, "--serial", "SN-1", "--reason", "two\nlines"},
             {"retire", "--store", url, "--serial", "SN-1", "--reason", std::string(201, 'x')},
             {"retire", "--store", url, "--serial", "SN-9", "--reason", "gone"},
             {"retire", "--store", url, "--serial", "SN-1", "--undo", "--reason", "back"},
             {"retire", "--store", url, "--reason", "no serial"}}) {
        EXPECT_EQ(run_admin(bad).exit_code, 2) << bad.back();
    }
    EXPECT_EQ(contents(), before_bad);

    EXPECT_EQ(run_admin({"retire", "--store", url, "--serial", "SN-1", "--undo"}).out, "unit SN-1 back in service\n");
    const program_result mistyped =
        run_admin({"retire", "--store", url, "--serial", "SN-1", "--serial", "SN-9", "--reason", "batch 12"});
    EXPECT_EQ(mistyped.exit_code, 2);
    EXPECT_NE(mistyped.err.find("no unit was changed"), std::string::npos) << mistyped.err;
    const challenge_words again = issue("SN-1");
    EXPECT_EQ(check(again, respond(file, again), 0)["verdict"], "valid");
    EXPECT_NE(run_admin({"audit", "--store", url}).out.find("return SN-1"), std::string::npos);
}

// The renewal as an operator runs it, with the device's own reading of
// the new file: until the new file answers, the unit answers from either;
// after, from the new one alone, in both flows. A renewal cancelled leaves
// its file unheard.
TEST_P(FleetE2e, ARenewedUnitAnswersFromTheNewFileOnceItHasAndNeverFromTheOld)
{
    const std::string old_file = provision("SN-1");
    provision("SN-2");
    const challenge_words first = issue("SN-1");
    EXPECT_EQ(check(first, respond(old_file, first), 0)["verdict"], "valid");
    const std::string new_file = dir.file("SN-1.renewed.bin");
    const program_result renewed =
        run_admin({"renew", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count", "1024", new_file});
    ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
    EXPECT_EQ(renewed.out, "unit SN-1: 1024 records written to " + new_file + ", pending until they answer\n");
    const nlohmann::json pending = nlohmann::json::parse(run_admin({"unit", "--json", "--store", url, "SN-1"}).out);
    EXPECT_EQ(pending["renewal"]["records_left"], 1024) << pending;

    const challenge_words c1 = issue("SN-1");
    const challenge_words c2 = issue("SN-1");
    const challenge_words c3 = issue("SN-1");
    EXPECT_EQ(check(c1, respond(old_file, c1), 0)["verdict"], "valid");
    const nlohmann::json from_new = check(c2, respond(new_file, c2), 0);
    EXPECT_EQ(from_new["verdict"], "valid");
    EXPECT_EQ(from_new["index"], std::stoi(c2.index));
    EXPECT_EQ(nlohmann::json::parse(run_admin({"unit", "--json", "--store", url, "SN-1"}).out)["renewal"], nullptr);
    EXPECT_EQ(check(c3, respond(old_file, c3), 1)["verdict"], "wrong_record");
    const challenge_words anonymous = issue();
    EXPECT_EQ(check(anonymous, respond(old_file, anonymous), 1)["verdict"], "unknown_record");
    for (int i = 0; i < 3; i++) {
        challenge_words c = issue(i == 1 ? "" : "SN-1");
        if (i == 1) {
            c.index = "700";  // anonymous: a record the counter has not handed out, where a random one might be
        }
        EXPECT_EQ(check(c, respond(new_file, c), 0)["verdict"], "valid") << i;
    }
    const std::string trail = run_admin({"audit", "--store", url}).out;
    EXPECT_NE(trail.find("renew SN-1"), std::string::npos) << trail;
    EXPECT_NE(trail.find("renewed SN-1"), std::string::npos) << trail;

    const std::string next_file = dir.file("SN-1.next.bin");
    ASSERT_EQ(run_admin({"renew", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count", "2048", next_file})
                  .exit_code,
              0);
    const std::string before_bad = contents();
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"renew", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count", "1024", dir.file("x.bin")},
             {"renew", "--store", url, "--fleet-key", key, "--serial", "SN-9", "--count", "1024", dir.file("x.bin")},
             {"renew", "--store", url, "--fleet-key", key, "--serial", "SN-2", "--count", "1023", dir.file("x.bin")},
             {"renew", "--store", url, "--serial", "SN-2", "--count", "1024", dir.file("x.bin")},
             {"renew", "--store", url, "--fleet-key", key, "--serial", "SN-2", "--count", "1024", old_file},
             {"renew", "--store", url, "--cancel", "--serial", "SN-1", "--count", "1024"}}) {
        EXPECT_EQ(run_admin(bad).exit_code, 2) << bad[5] << " " << bad.back();
    }
    EXPECT_EQ(contents(), before_bad);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.bin")));
    EXPECT_EQ(run_admin({"renew", "--store", url, "--cancel", "--serial", "SN-1"}).out, "unit SN-1: renewal cancelled\n");
    const challenge_words after_cancel = issue("SN-1");
    EXPECT_EQ(check(after_cancel, respond(next_file, after_cancel), 1)["verdict"], "wrong_record");
    const challenge_words still = issue("SN-1");
    EXPECT_EQ(check(still, respond(new_file, still), 0)["verdict"], "valid");
}

// A routine rotation, as docs/operating.md runs it: a new key becomes the
// current generation, new units and renewals take it, and every unit
// answers under its own generation's key for whoever holds both (the new
// key in a file beside the first in a file or a token).
TEST_P(FleetE2e, ARotatedFleetKeyServesNewUnitsAndRenewalsWhileTheOldUnitsAnswer)
{
    const std::string old_file = provision("SN-1");
    const std::string next_file = dir.file("fleet-2.key");
    std::vector<std::string> rotate{"fleet-key", "--store", url, "--rotate", next_file};
    std::string next = next_file;  // what --fleet-key names for generation 2
    if (hsm) {
        // The key ceremony for the new generation, into a token of its own.
        const program_result made = run_program("/usr/bin/softhsm2-util",
                                                {"softhsm2-util", "--init-token", "--free", "--label", "keyresp-2",
                                                 "--pin", SOFTHSM_PIN, "--so-pin", SOFTHSM_SO_PIN});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        next = hsm->uri();
        next.replace(next.find("token=keyresp;"), 14, "token=keyresp-2;");
        rotate.insert(rotate.end(), {"--pkcs11", next});
    }
    const program_result rotated = run_admin(rotate);
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
    EXPECT_NE(rotated.out.find("fleet key " + next_file +
                               " is generation 2, the current one: provisioning, renewal and import use it from now on\n"),
              std::string::npos)
        << rotated.out;
    const std::string listed = run_admin({"fleet-key", "--store", url, "--list"}).out;
    EXPECT_NE(listed.find("generation 2: key id "), std::string::npos) << listed;
    EXPECT_NE(listed.find(", current\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("current"), listed.rfind("current")) << listed;

    const program_result refused = run_admin({"provision", "--store", url, "--fleet-key", key, "--serial", "SN-2",
                                              "--count", "1024", dir.file("SN-2.bin")});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("generation 2 is current"), std::string::npos) << refused.err;
    const std::string new_unit = dir.file("SN-2.bin");
    ASSERT_EQ(run_admin({"provision", "--store", url, "--fleet-key", next, "--serial", "SN-2", "--count", "1024",
                         new_unit})
                  .exit_code,
              0);
    const auto check_with = [&](const std::vector<std::string>& keys, const challenge_words& c,
                                const std::string& answer) {
        std::vector<std::string> words{"check", "--json", "--store", url};
        for (const std::string& k : keys) {
            words.insert(words.end(), {"--fleet-key", k});
        }
        words.insert(words.end(), {c.id, answer});
        const program_result r = run_admin(words);
        return r.out.empty() ? r.err : nlohmann::json::parse(r.out)["verdict"].get<std::string>();
    };
    const challenge_words c1 = issue("SN-1");
    EXPECT_EQ(check_with({key, next}, c1, respond(old_file, c1)), "valid");
    const challenge_words c2 = issue("SN-2");
    EXPECT_EQ(check_with({next, key}, c2, respond(new_unit, c2)), "valid");
    const challenge_words c3 = issue("SN-2");
    EXPECT_EQ(check_with({key}, c3, respond(new_unit, c3)), "wrong_record") << "without generation 2's key";
    const challenge_words anonymous = issue();
    challenge_words drawn = anonymous;
    drawn.index = "700";
    EXPECT_EQ(check_with({key, next}, anonymous, respond(new_unit, drawn)), "valid");

    // Generation 1 feared compromised: SN-1's old file is refused from now
    // on, whoever has its key.
    const program_result marked = run_admin({"fleet-key", "--store", url, "--compromised", "1"});
    ASSERT_EQ(marked.exit_code, 0) << marked.err;
    EXPECT_NE(marked.out.find("; 1 units in service are of it"), std::string::npos) << marked.out;
    const challenge_words stolen = issue("SN-1");
    EXPECT_EQ(check_with({key, next}, stolen, respond(old_file, stolen)), "generation_compromised");

    // SN-1 renewed under generation 2: once its new file has answered, the
    // key of generation 1 is needed for it no more.
    const std::string renewed = dir.file("SN-1.g2.bin");
    ASSERT_EQ(run_admin({"renew", "--store", url, "--fleet-key", next, "--serial", "SN-1", "--count", "1024", renewed})
                  .exit_code,
              0);
    const challenge_words c4 = issue("SN-1");
    EXPECT_EQ(check_with({key, next}, c4, respond(renewed, c4)), "valid");
    const challenge_words c5 = issue("SN-1");
    EXPECT_EQ(check_with({next}, c5, respond(renewed, c5)), "valid");
    EXPECT_NE(run_admin({"audit", "--store", url}).out.find("fleet-key-rotate key "), std::string::npos);
    EXPECT_EQ(run_admin({"units", "--store", url, "--generation", "1"}).out, "") << "no unit needs generation 1";
    EXPECT_EQ(run_admin({"units", "--store", url, "--generation", "2"}).out, "SN-1\nSN-2\n");
    const program_result retired = run_admin({"fleet-key", "--store", url, "--retire", "1"});
    ASSERT_EQ(retired.exit_code, 0) << retired.err;
    const std::string listed_after = run_admin({"fleet-key", "--store", url, "--list"}).out;
    EXPECT_NE(listed_after.find(", retired "), std::string::npos) << listed_after;
    EXPECT_NE(listed_after.find(", COMPROMISED from "), std::string::npos) << listed_after;
    const challenge_words c7 = issue("SN-1");
    EXPECT_NE(check_with({key, next}, c7, respond(renewed, c7)).find("retired"), std::string::npos)
        << "a retired generation's key";
    EXPECT_EQ(check_with({next}, c7, respond(renewed, c7)), "valid");

    const challenge_words c6 = issue("SN-1");
    const std::string line = respond(renewed, c6);
    const std::string before_bad = contents();
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"fleet-key", "--store", url, "--rotate", next_file},
             {"fleet-key", "--rotate", dir.file("fleet-3.key")},
             {"fleet-key", "--store", url, "--list", next_file},
             {"fleet-key", "--store", url, "--rotate", "--force", dir.file("fleet-3.key")},
             {"check", "--store", url, "--fleet-key", next, "--fleet-key", next, c6.id, line},
             {"fleet-key", "--store", url, "--compromised", "2"},
             {"fleet-key", "--store", url, "--compromised", "1", "--from", "tomorrow"},
             {"fleet-key", "--store", url, "--retire", "1"},
             {"fleet-key", "--store", url, "--retire", "9"},
             {"fleet-key", "--store", url, "--retire", "1", "--compromised", "1"}}) {
        EXPECT_EQ(run_admin(bad).exit_code, 2) << bad[1] << " " << bad.back();
    }
    EXPECT_EQ(contents(), before_bad);
    EXPECT_FALSE(std::filesystem::exists(dir.file("fleet-3.key")));
}

// The units an operator renews next, and those to chase: each filter, and
// filters together.
TEST_P(FleetE2e, UnitsAreListedByState)
{
    for (const char* serial : {"SN-1", "SN-2", "SN-3", "SN-4"}) {
        provision(serial);
    }
    const challenge_words used = issue("SN-1");
    ASSERT_EQ(run_admin({"renew", "--store", url, "--fleet-key", key, "--serial", "SN-2", "--count", "1024",
                         dir.file("SN-2.new")})
                  .exit_code,
              0);
    ASSERT_EQ(run_admin({"retire", "--store", url, "--serial", "SN-3", "--reason", "scrapped"}).exit_code, 0);
    const challenge_words retired_used = issue("SN-4");
    ASSERT_EQ(run_admin({"retire", "--store", url, "--serial", "SN-4", "--reason", "stolen"}).exit_code, 0);
    const struct {
        std::vector<std::string> filters;
        std::string listed;
    } cases[] = {
        {{}, "SN-1\nSN-2\nSN-3\nSN-4\n"},
        {{"--records-left-below", "1024"}, "SN-1\nSN-4\n"},
        {{"--records-left-below", "1023"}, ""},
        {{"--renewal", "yes"}, "SN-2\n"},
        {{"--retired", "yes"}, "SN-3\nSN-4\n"},
        {{"--records-left-below", "1024", "--retired", "no", "--renewal", "no"}, "SN-1\n"},
        {{"--locked", "yes"}, ""},
        {{"--generation", "1"}, "SN-1\nSN-2\nSN-3\nSN-4\n"},
        {{"--generation", "2"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"units", "--store", url};
        words.insert(words.end(), c.filters.begin(), c.filters.end());
        const program_result r = run_admin(words);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.listed) << words.back();
    }
    const program_result json = run_admin({"units", "--store", url, "--renewal", "yes", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out)["renewal"]["records"], 1024) << json.out;
    EXPECT_EQ(run_admin({"units", "--store", url, "--locked", "maybe"}).exit_code, 2);
    (void)used;
    (void)retired_used;
}

TEST_P(FleetE2e, AChallengeAnswersOnceAndExpires)
{
    const std::string file = provision("SN-1");
    const challenge_words c = issue("SN-1");
    const std::string line = respond(file, c);
    EXPECT_EQ(check(c, line, 0)["verdict"], "valid");
    EXPECT_EQ(check(c, line, 1)["verdict"], "challenge_used");

    const challenge_words late = issue("", "1");
    const std::string late_line = respond(file, late);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(check(late, late_line, 1)["verdict"], "challenge_expired");

    const program_result unknown =
        run_admin({"check", "--store", url, "--fleet-key", key, std::string(32, 'a'), line});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("no challenge"), std::string::npos) << unknown.err;
}

// Records of a file made elsewhere answer through the store too; the same
// file imported twice is refused, naming the record.
TEST_P(FleetE2e, ImportedFilesAnswerOnceAndOnlyOnce)
{
    const std::string old = dir.file("old.bin");
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", old}).exit_code, 0);
    const program_result imported = run_admin({"import", "--store", url, "--fleet-key", key, "--serial", "OLD-1", old});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    const challenge_words c = issue();
    const std::string line = respond(old, c);
    EXPECT_EQ(check(c, line, 0)["unit"], "OLD-1");
    const challenge_words d = issue();
    const bytes a = answer_bytes(line);
    EXPECT_EQ(check(d, forged(bytes(a.begin(), a.begin() + 8), recover_seed(c.challenge, line), d.challenge), 1)
                  ["verdict"],
              "record_spent");

    const std::string before = contents();
    const program_result twice = run_admin({"import", "--store", url, "--fleet-key", key, "--serial", "OLD-2", old});
    EXPECT_EQ(twice.exit_code, 2);
    EXPECT_NE(twice.err.find("of unit OLD-1"), std::string::npos) << twice.err;
    EXPECT_EQ(contents(), before);
}

TEST_P(FleetE2e, ProvisionWritesTheFileAsGenRecordsDoes)
{
    const std::string file = provision("SN-1", "2048");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A SQLite store is made its owner's alone too, whatever the umask.
    if (url.rfind("sqlite:", 0) == 0) {
        struct stat store_st {};
        ASSERT_EQ(stat(url.substr(7).c_str(), &store_st), 0);
        EXPECT_EQ(store_st.st_mode & 0777, 0600u) << url;
    }
    EXPECT_EQ(st.st_size, 20480);
    const bytes content = read_file(file);
    // An existing serial or file is refused without --force, and nothing
    // changes.
    const std::string before = contents();
    for (const auto& [serial, out] : {std::pair{"SN-1", dir.file("new.bin")}, std::pair{"SN-2", file}}) {
        const program_result r = run_admin(
            {"provision", "--store", url, "--fleet-key", key, "--serial", serial, "--count", "1024", out});
        EXPECT_EQ(r.exit_code, 2) << serial;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    }
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.bin")));
    // With --force the serial gets new records: the old file fails.
    const program_result again =
        run_admin({"provision", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count", "1024", "--force", file});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(read_file(file), content);
    write_file(dir.file("old.bin"), content);
    const challenge_words c = issue();
    EXPECT_EQ(check(c, respond(dir.file("old.bin"), c), 1)["verdict"], "unknown_record");
}

// Stations that provision folders of units at once, each in one call:
// every unit gets a number of its own and its file answers for it; a call
// with an existing serial provisions none of its units and leaves no file.
TEST_P(FleetE2e, StationsProvisionFoldersOfUnitsAtOnce)
{
    if (GetParam().ends_with("_token")) {
        GTEST_SKIP() << "the keys are not what races";
    }
    constexpr int STATIONS = 3;
    constexpr int UNITS = 40;
    const auto provision_folder = [&](const std::string& name, const std::string& serials) {
        write_file(dir.file(name + ".serials"), bytes(serials.begin(), serials.end()));
        std::filesystem::create_directory(dir.file(name));
        return run_admin({"provision", "--store", url, "--fleet-key", key, "--serials", dir.file(name + ".serials"),
                          "--count", "1024", "--folder", dir.file(name)});
    };
    program_result results[STATIONS];
    std::vector<std::thread> stations;
    for (int s = 0; s < STATIONS; s++) {
        stations.emplace_back([&, s] {
            std::string serials;
            for (int i = 0; i < UNITS; i++) {
                serials += "ST" + std::to_string(s) + "-" + std::to_string(i) + "\n";
            }
            results[s] = provision_folder("station" + std::to_string(s), serials);
        });
    }
    for (std::thread& t : stations) {
        t.join();
    }
    for (const program_result& r : results) {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), UNITS) << r.out;
    }
    const auto db = url.rfind("sqlite:", 0) == 0 ? open_sqlite(url.substr(7), false) : open_postgres(url);
    const sql_result units = db->exec("SELECT DISTINCT unit_number FROM units");
    EXPECT_EQ(units.rows.size(), static_cast<size_t>(STATIONS * UNITS));
    for (int s = 0; s < STATIONS; s++) {
        for (const int i : {0, UNITS - 1}) {
            const std::string serial = "ST" + std::to_string(s) + "-" + std::to_string(i);
            const challenge_words c = issue(serial);
            EXPECT_EQ(check(c, respond(dir.file("station" + std::to_string(s)) + "/" + serial + ".bin", c), 0)["verdict"],
                      "valid")
                << serial;
        }
    }

    const std::string before = contents();
    const program_result refused = provision_folder("again", "NEW-1\nST0-5\nNEW-2\n");
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("ST0-5 exists"), std::string::npos) << refused.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("again")));
    EXPECT_EQ(contents(), before);
    // One file for several units, or a file and a folder, is refused.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--serial", "A", "--serial", "B", "out.bin"},
                                                  std::vector<std::string>{"--serial", "A", "--folder", ".", "out.bin"}}) {
        std::vector<std::string> args{"provision", "--store", url, "--fleet-key", key, "--count", "1024"};
        args.insert(args.end(), extra.begin(), extra.end());
        const program_result r = run_admin(args);
        EXPECT_EQ(r.exit_code, 2) << r.out;
        EXPECT_NE(r.err.find("OUTPUT for one unit"), std::string::npos) << r.err;
    }
    EXPECT_EQ(contents(), before);
    // --serial takes one word: the file after it is the output, wherever
    // the options stand.
    const program_result one = run_admin({"provision", "--store", url, "--fleet-key", key, "--count", "1024",
                                          "--serial", "LONE-1", dir.file("lone.bin")});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("lone.bin")));
}

// One checking process, answers on its standard input: a verdict a line,
// the last line with or without its line end; a line that is no answer or
// longer than any answer ends it with exit status 2, after the lines
// before it were judged.
TEST_P(FleetE2e, CheckTakesAnswersOnStandardInput)
{
    const std::string file = provision("SN-1");
    std::vector<challenge_words> c;
    std::string lines;
    for (int i = 0; i < 3; i++) {
        c.push_back(issue("SN-1"));
        lines += c.back().id + " " + respond(file, c.back()) + (i < 2 ? "\n" : "");
    }
    const auto run = [&](const std::string& input) {
        write_file(dir.file("in"), bytes(input.begin(), input.end()));
        return run_program("sh", {"sh", "-c", "exec \"$0\" check --stdin --store \"$1\" --fleet-key \"$2\" < \"$3\"",
                                  KEYRESP_ADMIN_BIN, url, key, dir.file("in")});
    };
    const program_result ok = run(lines);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "valid: unit SN-1, record 0\nvalid: unit SN-1, record 1\nvalid: unit SN-1, record 2\n");

    const challenge_words d = issue("SN-1");
    const std::string answer = respond(file, d);
    for (const std::string& bad : {d.id + answer, d.id + " " + answer + std::string(1000, ' ')}) {
        const program_result r = run(c[0].id + " " + answer + "\n" + bad + "\n" + d.id + " " + answer + "\n");
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_EQ(r.out, "challenge_used: unit SN-1, record 0\n");
    }
    EXPECT_EQ(check(d, answer, 0)["verdict"], "valid");
}

// A token is printed once; the store keeps its id and the SHA-256 of its
// secret, never the secret.
TEST_P(FleetE2e, ATokenIsShownOnceAndStoredAsAHash)
{
    provision("SN-1");
    const program_result made = run_admin({"token", "--store", url, "--name", "backend", "--role", "check"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string token = without_line_end(made.out);
    ASSERT_EQ(token.size(), 16u + 1 + 64);
    const std::string id = token.substr(0, 16);
    const std::string secret = token.substr(17);
    write_file(dir.file("secret"), bytes(secret.begin(), secret.end()));
    const program_result digest = run_program("openssl", {"openssl", "dgst", "-sha256", "-r", dir.file("secret")});
    const std::string stored = contents();
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_NE(stored.find(id + "|backend|check|" + digest.out.substr(0, 64) + "|"), std::string::npos) << stored;

    const std::string before = contents();
    const std::vector<std::vector<std::string>> refused{
        {"--name", "backend", "--role", "admin"},  // the name is taken
        {"--name", "ops", "--role", "root"},
        {"--name", "ops", "--role", "check", "--expires", "tomorrow"},
        {"--name", "ops", "--role", "check", "--expires", "2027-02-30T00:00:00Z"},
        {"--name", "ops", "--role", "check", "--expires", "12w"},
        {"--name", "backend"},  // neither a role nor an expiry
        {"--name", "nobody", "--expires", "1d"},
        {"--revoke", "nobody"},
        {"--revoke", "backend", "--list"},
        {},
    };
    for (const auto& words : refused) {
        std::vector<std::string> args{"token", "--store", url};
        args.insert(args.end(), words.begin(), words.end());
        const program_result r = run_admin(args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_NE(r.err, "") << args.back();
    }
    EXPECT_EQ(contents(), before);
}

// An expiry from now in days, hours or minutes ends that long after the
// command, as --list shows it (JSON, UTC).
TEST_P(FleetE2e, ATokensExpiryFromNowIsThatLong)
{
    const struct {
        const char* given;
        int64_t ms;
    } spans[] = {{"30m", 30 * 60'000}, {"12h", 12 * 3'600'000}, {"90d", 90LL * 86'400'000}, {"1d", 86'400'000}};
    provision("SN-1");
    for (const auto& span : spans) {
        const std::string name = std::string("t") + span.given;
        const int64_t before = clock_ms();
        ASSERT_EQ(run_admin({"token", "--store", url, "--name", name, "--role", "check", "--expires", span.given})
                      .exit_code,
                  0);
        const int64_t after = clock_ms();
        std::istringstream lines(run_admin({"token", "--store", url, "--list", "--json"}).out);
        std::optional<int64_t> expires;
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json t = nlohmann::json::parse(line);
            if (t["name"] == name) {
                expires = parse_utc_time(t["expires_at"].get<std::string>());
            }
        }
        ASSERT_TRUE(expires) << span.given;
        EXPECT_GE(*expires, before + span.ms - 1000) << span.given;
        EXPECT_LE(*expires, after + span.ms + 1000) << span.given;
    }
}

// Words that are no answer, no challenge id, no store, no fleet key: exit
// status 2, a message that says which, and the store as it was.
TEST_P(FleetE2e, BadInputIsRefusedAndNothingIsWritten)
{
    const std::string file = provision("SN-1");
    const challenge_words c = issue("SN-1");
    const std::string line = respond(file, c);
    write_file(dir.file("short.key"), bytes(31, 1));
    chmod(dir.file("short.key").c_str(), 0600);
    write_file(dir.file("open.key"), read_file(key_file));
    chmod(dir.file("open.key").c_str(), 0644);
    const std::string other_key = dir.file("other.key");
    ASSERT_EQ(run_admin({"fleet-key", other_key}).exit_code, 0);
    const std::string before = contents();
    struct bad_words {
        std::vector<std::string> args;
        std::string says;
    };
    std::vector<bad_words> cases = {
        {{"check", "--store", url, "--fleet-key", key, c.id, line.substr(0, 20)}, "22-byte"},
        {{"check", "--store", url, "--fleet-key", key, c.id, line + "A"}, "22-byte"},
        {{"check", "--store", url, "--fleet-key", key, "not-an-id", line}, "challenge id"},
        {{"check", "--store", url, "--fleet-key", key, std::string(32, 'b'), line}, "no challenge"},
        {{"check", "--store", url, "--fleet-key", dir.file("short.key"), c.id, line}, "not a fleet key"},
        {{"check", "--store", url, "--fleet-key", dir.file("missing.key"), c.id, line}, "missing.key"},
        {{"check", "--store", url, "--fleet-key", dir.file("open.key"), c.id, line}, "others may read"},
        {{"check", "--store", url, "--fleet-key", other_key, c.id, line}, "not this store's"},
        {{"check", "--store", "mysql://db/fleet", "--fleet-key", key, c.id, line}, "store URL"},
        {{"check", "--store", "sqlite:" + dir.file("none.db"), "--fleet-key", key, c.id, line}, "none.db"},
        {{"check", "--store", shared_postgres().dead_url(), "--fleet-key", key, c.id, line}, "does not answer"},
        {{"issue", "--store", url, "--unit", "SN-9"}, "not in the store"},
        {{"issue", "--store", url, "--unit", "bad serial"}, "serial"},
        {{"unlock", "--store", url, "SN-9"}, "not in the store"},
        {{"provision", "--store", url, "--fleet-key", key, "--serial", "SN-3", "--count", "1023", dir.file("x.bin")},
         "1,024"},
        {{"check", "--store", url, "--fleet-key", key}, "CHALLENGE_ID"},
    };
    if (hsm) {
        // A token that will not serve: a wrong PIN, no fleet under the
        // label, a module that is not there.
        write_file(dir.file("wrong.pin"), {'1', '2', '3', '\n'});
        chmod(dir.file("wrong.pin").c_str(), 0600);
        std::string wrong_pin = key;
        wrong_pin.replace(wrong_pin.find(hsm->pin_file()), hsm->pin_file().size(), dir.file("wrong.pin"));
        std::string no_fleet = key;
        no_fleet.replace(no_fleet.find("object=fleet"), 12, "object=other");
        std::string no_module = key;
        no_module.replace(no_module.find(SOFTHSM_MODULE), std::string(SOFTHSM_MODULE).size(), "/nonexistent.so");
        cases.push_back({{"check", "--store", url, "--fleet-key", wrong_pin, c.id, line}, "refused the PIN"});
        cases.push_back({{"check", "--store", url, "--fleet-key", no_fleet, c.id, line}, "no record_id key"});
        cases.push_back({{"check", "--store", url, "--fleet-key", no_module, c.id, line}, "cannot be loaded"});
        cases.push_back({{"fleet-key", "--pkcs11", key, key_file}, "holds a fleet under this label already"});
        // A key file made for a token that then takes nothing is gone.
        cases.push_back({{"fleet-key", "--pkcs11", key, dir.file("new.key")}, "holds a fleet under this label already"});
    }
    for (const auto& bad : cases) {
        const program_result r = run_admin(bad.args);
        EXPECT_EQ(r.exit_code, 2) << bad.says << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(bad.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.key")));
    // The answer still checks: no refusal used its challenge up.
    EXPECT_EQ(check(c, line, 0)["verdict"], "valid");
}

}  // namespace
