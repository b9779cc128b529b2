// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Callers of two keyresp-verifier processes on one store, on both engines:
// one token can neither starve nor lock the units for another, a token
// kept to some serials is refused the others, and a request sent again
// with its Idempotency-Key (a response lost, a challenge answered 409
// while its first request ran) costs neither a verdict nor a record.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/raw_connection.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

struct reply {
    int status = 0;
    std::string body;
    json parsed() const { return json::parse(body, nullptr, false); }
};

class VerifierCallers : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::string url;
    one_unit_fleet fleet;
    std::string other;  // a second backend's token
    std::string ops;    // an admin's
    std::vector<std::unique_ptr<verifier_process>> verifiers;

    void SetUp() override
    {
        url = GetParam() == "sqlite" ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        fleet = provision_one_unit(url, dir);
        other = admin({"token", "--store", url, "--name", "other", "--role", "check"});
        ops = admin({"token", "--store", url, "--name", "ops", "--role", "admin"});
    }

    void start_two(const std::vector<std::string>& words = {})
    {
        for (const char* log : {"log-a", "log-b"}) {
            verifiers.push_back(std::make_unique<verifier_process>(url, fleet.key, dir.file(log), words));
        }
    }

    std::string admin(const std::vector<std::string>& words)
    {
        const program_result r = run_admin(words);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return without_line_end(r.out);
    }

    reply post(size_t verifier, const std::string& token, const std::string& path, const std::string& body,
               const std::string& key = "")
    {
        auto c = verifiers.at(verifier)->client();
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        if (!key.empty()) {
            headers.emplace("Idempotency-Key", key);
        }
        const auto r = c.Post(path.c_str(), headers, body, "application/json");
        return r ? reply{r->status, r->body} : reply{};
    }

    json challenge(size_t verifier, const std::string& token, const std::string& serial = "SN-1")
    {
        return post(verifier, token, "/v1/challenges", json{{"unit", serial}}.dump()).parsed();
    }

    // The unit's answer from record `index` (its own, or another's: a
    // wrong answer) to challenge `c`.
    std::string answer(const json& c, uint32_t index, const std::string& file = "") const
    {
        const std::string out =
            run_keyresp({"f1", file.empty() ? fleet.file : file, c["challenge"].get<std::string>(),
                         std::to_string(index)})
                .out;
        return without_line_end(out.substr(out.find("f1rsp:")));
    }

    static std::string check_body(const json& c, const std::string& word)
    {
        return json{{"challenge_id", c["challenge_id"]}, {"answer", word}}.dump();
    }

    json unit(const std::string& serial = "SN-1")
    {
        auto c = verifiers.at(0)->client();
        const auto r = c.Get(("/v1/units/" + serial).c_str(), httplib::Headers{{"Authorization", "Bearer " + ops}});
        return r ? json::parse(r->body, nullptr, false) : json();
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, VerifierCallers, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// A unit's six challenges a minute: one token takes its half, through
// either verifier, and the other token still finds the rest.
TEST_P(VerifierCallers, OneTokenCannotTakeAUnitsWholeAllowance)
{
    start_two();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(post(i % 2, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").status, 201) << i;
    }
    const reply refused = post(1, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("this token was issued 3 challenges for unit SN-1"), std::string::npos)
        << refused.body;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(post(i % 2, other, "/v1/challenges", R"({"unit": "SN-1"})").status, 201) << i;
    }
    EXPECT_EQ(post(0, other, "/v1/challenges", R"({"unit": "SN-1"})").status, 429) << "the unit's own six";
    EXPECT_EQ(unit()["records_left"], 1018);
}

// Wrong answers of one token lock a unit only within its allowance over
// all units (4 an hour here): past it, they neither lock that unit nor
// any other, while another token's wrong answer still counts, and the
// lock's audit line names that token.
TEST_P(VerifierCallers, OneTokenCannotLockTheFleet)
{
    ASSERT_EQ(run_admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", "SN-2", "--count", "1024",
                         dir.file("sn2.bin")})
                  .exit_code,
              0);
    start_two({"--unit-challenges-per-minute", "100", "--token-unit-challenges-per-minute", "100",
               "--token-wrong-answers-per-hour", "4"});
    const auto wrong = [&](size_t v, const std::string& token, const std::string& serial) {
        const json c = challenge(v, token, serial);
        const std::string file = serial == "SN-1" ? fleet.file : dir.file("sn2.bin");
        const reply r = post(v, token, "/v1/checks", check_body(c, answer(c, c["index"].get<uint32_t>() + 1, file)));
        EXPECT_EQ(r.parsed()["verdict"], "wrong_record") << r.body;
    };
    for (size_t i = 0; i < 4; i++) {
        wrong(i % 2, fleet.check_token, "SN-1");
    }
    EXPECT_EQ(unit()["failures"], 4);
    wrong(1, fleet.check_token, "SN-1");
    wrong(0, fleet.check_token, "SN-2");
    EXPECT_EQ(unit()["failures"], 4) << "a fifth wrong answer of the token counted";
    EXPECT_EQ(unit("SN-2")["failures"], 0) << "the token's wrong answers reached another unit";
    EXPECT_FALSE(unit()["locked"].get<bool>());
    wrong(1, other, "SN-1");
    EXPECT_TRUE(unit()["locked"].get<bool>());
    const std::string trail = admin({"audit", "--store", url});
    EXPECT_NE(trail.find(" other@127.0.0.1 lock SN-1"), std::string::npos) << trail;
    std::string log;
    for (const char* name : {"log-a", "log-b"}) {
        const bytes text = read_file(dir.file(name));
        log.append(text.begin(), text.end());
    }
    EXPECT_NE(log.find("not counted against the unit"), std::string::npos) << log;
}

// A token kept to some serials asks only for those.
TEST_P(VerifierCallers, ATokenKeptToSerialsIsRefusedTheOthers)
{
    const std::string kept = admin({"token", "--store", url, "--name", "lab", "--role", "check", "--serials", "SN-1*"});
    EXPECT_NE(run_admin({"token", "--store", url, "--name", "bad", "--role", "check", "--serials", "SN 1"}).exit_code, 0);
    start_two();
    EXPECT_EQ(post(0, kept, "/v1/challenges", R"({"unit": "SN-1"})").status, 201);
    const reply elsewhere = post(1, kept, "/v1/challenges", R"({"unit": "SN-2"})");
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(elsewhere.parsed()["error"], "out_of_scope");
    EXPECT_EQ(post(1, kept, "/v1/challenges", "{}").status, 403) << "an anonymous challenge may be any unit's";
    EXPECT_NE(admin({"token", "--store", url, "--list"}).find("lab "), std::string::npos);
}

// A check whose response was lost (the client closed before reading it):
// sent again with its key, through the other verifier, it gets the
// verdict the store committed, byte for byte; the same answer without the
// key is still a used challenge, another record's answer still wrong, and
// another token's key of the same text is no key of its.
TEST_P(VerifierCallers, ACheckRetriedWithItsKeyGetsTheVerdictItsFirstTryCommitted)
{
    start_two();
    const json c = challenge(0, fleet.check_token);
    const std::string body = check_body(c, answer(c, c["index"].get<uint32_t>()));
    const std::string key = "\"8e03978e-40d5-43e8-bc93-6894a57f9324\"";
    const int fd = connect_to(verifiers[0]->port());
    const std::string request = "POST /v1/checks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + fleet.check_token +
                                "\r\nIdempotency-Key: " + key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(fd);  // gone before the verdict
    // Whether the first is still being judged or done, the retry gets its verdict.
    const reply again = post(1, fleet.check_token, "/v1/checks", body, key);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.parsed()["verdict"], "valid") << again.body;
    const reply third = post(0, fleet.check_token, "/v1/checks", body, key);
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, again.body);
    EXPECT_EQ(post(0, fleet.check_token, "/v1/checks", body).parsed()["verdict"], "challenge_used");
    EXPECT_EQ(post(1, other, "/v1/checks", body, key).parsed()["verdict"], "challenge_used")
        << "another token's key was taken for this one's";
    const reply changed = post(1, fleet.check_token, "/v1/checks", check_body(c, answer(c, 9)), key);
    EXPECT_EQ(changed.status, 422);
    EXPECT_EQ(changed.parsed()["error"], "idempotency_key_reused");
    const json next = challenge(1, fleet.check_token);
    EXPECT_EQ(post(0, fleet.check_token, "/v1/checks", check_body(next, answer(next, 0)), "\"k-2\"").parsed()["verdict"],
              "wrong_record")
        << "a record spent is wrong for a challenge that handed out another";
    for (const char* bad : {"8e03978e", "\"\"", "\"a\";p=1", "\"\xc3\xa9\""}) {
        const reply refused = post(0, fleet.check_token, "/v1/checks", body, bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.parsed()["error"], "bad_idempotency_key") << bad;
    }
}

// A challenge asked for again with its key is the same challenge: one
// record handed out, counted once against the limits.
TEST_P(VerifierCallers, AChallengeRetriedWithItsKeySpendsOneRecord)
{
    start_two({"--unit-challenges-per-minute", "2", "--token-unit-challenges-per-minute", "2"});
    const reply first = post(0, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})", "\"c-1\"");
    EXPECT_EQ(first.status, 201);
    for (const size_t v : {size_t{1}, size_t{0}, size_t{1}}) {
        const reply again = post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})", "\"c-1\"");
        EXPECT_EQ(again.status, 201);
        EXPECT_EQ(again.body, first.body);
    }
    EXPECT_EQ(post(1, fleet.check_token, "/v1/challenges", R"({"unit":"SN-1"})", "\"c-1\"").status, 422)
        << "the same key with another body";
    EXPECT_EQ(unit()["records_left"], 1023);
    EXPECT_EQ(post(0, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").status, 201);
    EXPECT_EQ(post(1, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})").status, 429);
}

// Both verifiers sent one key at once, over and over: each pair makes one
// effect. A challenge asked for through both is one (the other answer the
// same, or 409 while the first runs on PostgreSQL); a check sent through
// both is judged once, and both get its verdict, never a used challenge.
TEST_P(VerifierCallers, TwoVerifiersRacingOneKeyMakeOneEffect)
{
    start_two({"--unit-challenges-per-minute", "1000", "--token-unit-challenges-per-minute", "1000"});
    int valid = 0;
    int in_use = 0;
    for (int round = 0; round < 20; round++) {
        const std::string key = "\"race-" + std::to_string(round) + "\"";
        reply got[2];
        std::thread racers[2];
        for (size_t v = 0; v < 2; v++) {
            racers[v] = std::thread(
                [&, v] { got[v] = post(v, fleet.check_token, "/v1/challenges", R"({"unit": "SN-1"})", key); });
        }
        for (auto& t : racers) {
            t.join();
        }
        reply settled = got[0].status == 201 ? got[0] : got[1];
        for (const reply& r : got) {
            in_use += r.status == 409 ? 1 : 0;
            EXPECT_TRUE(r.status == 201 || r.status == 409) << r.status << " " << r.body;
            if (r.status == 201) {
                EXPECT_EQ(r.body, settled.body);
            }
        }
        const json c = settled.parsed();
        ASSERT_TRUE(c.contains("challenge_id")) << settled.body;
        const std::string body = check_body(c, answer(c, c["index"].get<uint32_t>()));
        const std::string check_key = "\"check-" + std::to_string(round) + "\"";
        for (size_t v = 0; v < 2; v++) {
            racers[v] = std::thread([&, v] { got[v] = post(v, fleet.check_token, "/v1/checks", body, check_key); });
        }
        for (auto& t : racers) {
            t.join();
        }
        for (const reply& r : got) {
            EXPECT_EQ(r.status, 200) << r.body;  // a check that races waits for the other
            EXPECT_EQ(r.parsed()["verdict"], "valid") << r.body;
            valid += r.status == 200 ? 1 : 0;
        }
    }
    EXPECT_EQ(valid, 40);
    EXPECT_EQ(unit()["records_left"], 1024 - 20) << "a challenge raced through both verifiers was issued twice";
    std::cout << valid << " valid, " << in_use << " challenges 409 while the first ran\n";
}

// One challenge answered at once through both verifiers, with two keys
// and without one: one answer is valid, the others find the challenge
// used, and each key's retry is given what its first try was.
TEST_P(VerifierCallers, ChecksOfOneChallengeRacingWithAndWithoutKeysLetOneThrough)
{
    start_two({"--unit-challenges-per-minute", "1000", "--token-unit-challenges-per-minute", "1000"});
    for (int round = 0; round < 10; round++) {
        const json c = challenge(static_cast<size_t>(round % 2), fleet.check_token);
        ASSERT_TRUE(c.contains("challenge_id")) << c.dump();
        const std::string body = check_body(c, answer(c, c["index"].get<uint32_t>()));
        const std::string keys[3] = {"\"a-" + std::to_string(round) + "\"", "\"b-" + std::to_string(round) + "\"", ""};
        reply got[3];
        std::thread racers[3];
        for (size_t i = 0; i < 3; i++) {
            racers[i] = std::thread([&, i] { got[i] = post(i % 2, fleet.check_token, "/v1/checks", body, keys[i]); });
        }
        for (auto& t : racers) {
            t.join();
        }
        int valid = 0;
        for (const reply& r : got) {
            ASSERT_EQ(r.status, 200) << r.body;
            const std::string verdict = r.parsed()["verdict"];
            EXPECT_TRUE(verdict == "valid" || verdict == "challenge_used") << r.body;
            valid += verdict == "valid" ? 1 : 0;
        }
        EXPECT_EQ(valid, 1) << "round " << round;
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(post(1 - i, fleet.check_token, "/v1/checks", body, keys[i]).body, got[i].body);
        }
    }
    EXPECT_EQ(unit()["failures"], 0);
}

}  // namespace
