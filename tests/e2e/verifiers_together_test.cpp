// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Two keyresp-verifier processes on one store act as one: they share the
// challenge limits, both stop taking a token that keyresp-admin revoked
// or that expired, within the time they keep tokens, and first answers
// from a renewal's file racing through both make it current once. On
// both engines.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <iostream>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

class VerifiersTogether : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::string url;
    one_unit_fleet fleet;
    // Declared last, so destroyed first, while dir still holds their logs and the SQLite file.
    std::vector<std::unique_ptr<verifier_process>> verifiers;

    void SetUp() override
    {
        url = GetParam() == "sqlite" ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        fleet = provision_one_unit(url, dir);
    }

    void start_two(const std::vector<std::string>& words = {})
    {
        for (const char* log : {"log-a", "log-b"}) {
            // Both get the same words, so a limit in them is the same number at each verifier;
            // only the log file differs.
            verifiers.push_back(std::make_unique<verifier_process>(url, fleet.key, dir.file(log), words));
        }
    }

    int challenge(size_t verifier, const std::string& token, const std::string& body)
    {
        auto c = verifiers.at(verifier)->client();
        const auto r = c.Post("/v1/challenges", httplib::Headers{{"Authorization", "Bearer " + token}}, body,
                              "application/json");
        // 0 stands for no HTTP answer at all. It equals no status expected here, so a dead
        // verifier fails a check and never passes for a refusal.
        return r ? r->status : 0;
    }

    // A check through a verifier: the verdict, or "status N".
    std::string verdict(size_t verifier, const std::string& id, const std::string& answer)
    {
        auto c = verifiers.at(verifier)->client();
        const auto r = c.Post("/v1/checks", httplib::Headers{{"Authorization", "Bearer " + fleet.check_token}},
                              json{{"challenge_id", id}, {"answer", answer}}.dump(), "application/json");
        if (!r || r->status != 200) {
            return "status " + std::to_string(r ? r->status : 0);
        }
        return json::parse(r->body)["verdict"].get<std::string>();
    }

    std::string admin(const std::vector<std::string>& words)
    {
        const program_result r = run_admin(words);
        // EXPECT, since gtest's ASSERT cannot be used in a function that returns a value; after a
        // failure the test goes on with whatever was printed.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
};

// The engine name is both the parameter that SetUp compares and the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, VerifiersTogether, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// N verifiers allow what one allows: a unit's challenges and a token's
// anonymous ones are counted in the store.
TEST_P(VerifiersTogether, ShareTheChallengeLimits)
{
    start_two({"--unit-challenges-per-minute", "3", "--token-unit-challenges-per-minute", "3",
               "--anonymous-challenges-per-minute", "4"});
    const std::string unit = R"({"unit": "SN-1"})";
    EXPECT_EQ(challenge(0, fleet.check_token, unit), 201);
    EXPECT_EQ(challenge(1, fleet.check_token, unit), 201);
    EXPECT_EQ(challenge(0, fleet.check_token, unit), 201);
    EXPECT_EQ(challenge(1, fleet.check_token, unit), 429);
    EXPECT_EQ(challenge(0, fleet.check_token, unit), 429);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(challenge(0, fleet.check_token, "{}"), 201);
        EXPECT_EQ(challenge(1, fleet.check_token, "{}"), 201);
    }
    EXPECT_EQ(challenge(1, fleet.check_token, "{}"), 429);
    EXPECT_EQ(challenge(0, fleet.check_token, "{}"), 429);
    // Another token has an allowance of its own.
    const std::string other =
        without_line_end(admin({"token", "--store", url, "--name", "other", "--role", "check"}));
    EXPECT_EQ(challenge(1, other, "{}"), 201);
}

// A token revoked, or given an expiry that passes, is refused by every
// verifier within the 10 s they keep a token; the others go on.
TEST_P(VerifiersTogether, RefuseARevokedOrExpiredTokenWithinTheirCacheTime)
{
    start_two();
    const std::string leaving =
        without_line_end(admin({"token", "--store", url, "--name", "leaving", "--role", "check"}));
    const std::string lapsing =
        without_line_end(admin({"token", "--store", url, "--name", "lapsing", "--role", "check", "--expires", "90d"}));
    // Without this round a verifier would first meet the tokens after the change, and the test
    // would show nothing about kept ones.
    for (size_t v = 0; v < 2; v++) {
        for (const std::string& token : {leaving, lapsing}) {
            EXPECT_EQ(challenge(v, token, "{}"), 201);  // each verifier now keeps both tokens
        }
    }
    const std::string listed = admin({"token", "--store", url, "--list", "--json"});
    EXPECT_NE(listed.find(R"("name":"lapsing")"), std::string::npos) << listed;
    // Only the part after the first 17 characters is searched for.
    EXPECT_EQ(listed.find(leaving.substr(17)), std::string::npos) << "a secret was listed";

    admin({"token", "--store", url, "--revoke", "leaving"});
    const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
    const std::time_t at = std::chrono::system_clock::to_time_t(soon);
    char text[32];
    // The text has whole seconds in UTC, so the expiry falls up to a second earlier than `soon`.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    admin({"token", "--store", url, "--name", "lapsing", "--expires", text});

    const auto started = std::chrono::steady_clock::now();
    bool refused = false;
    // A round counts only if all four answers are 401. The deadline, twice the 10 s, is checked
    // between rounds.
    while (!refused && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
        refused = true;
        for (size_t v = 0; v < 2; v++) {
            for (const std::string& token : {leaving, lapsing}) {
                // The request stands left of &&, so it is sent even when an earlier one in the
                // round was still accepted.
                refused = challenge(v, token, "{}") == 401 && refused;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(refused) << "still taken after " << took << " s (verifiers keep a token 10 s)";
    // Rules out that the 401s came from verifiers refusing everybody.
    for (size_t v = 0; v < 2; v++) {
        EXPECT_EQ(challenge(v, fleet.check_token, "{}"), 201) << "the other tokens go on";
    }

    const std::string trail = admin({"audit", "--store", url});
    for (const char* line : {" token-add leaving", " token-add lapsing", " token-revoke leaving",
                             " token-expires lapsing"}) {
        EXPECT_NE(trail.find(line), std::string::npos) << line << " in\n" << trail;
    }
    EXPECT_NE(trail.find("keyresp-admin:"), std::string::npos) << trail;
}

// The first answers after a renewal, racing through both verifiers: two
// from the new file and one from the old, each to a challenge issued
// while the renewal was pending. Both answers from the new file are
// valid, one of them makes it current (once: one audit line), the old
// file's is valid only if it came first, and from then on the old file
// answers nothing.
TEST_P(VerifiersTogether, FirstAnswersFromARenewedFileRacingMakeItCurrentOnce)
{
    start_two();
    constexpr int UNITS = 12;
    std::vector<std::string> serials;
    for (int u = 0; u < UNITS; u++) {
        serials.push_back("SN-R" + std::to_string(u));
        admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", serials.back(), "--count", "1024",
               dir.file(serials.back() + ".old")});
        admin({"renew", "--store", url, "--fleet-key", fleet.key, "--serial", serials.back(), "--count", "1024",
               dir.file(serials.back() + ".new")});
    }
    const auto answer = [&](const std::string& serial, const char* file) {
        const std::string words = admin({"issue", "--store", url, "--unit", serial});
        std::istringstream in(words);
        std::string id, challenge, index;
        in >> id >> challenge >> index;
        const program_result r = run_keyresp({"f1", dir.file(serial + file), challenge, index});
        return std::pair(id, without_line_end(r.out.substr(r.out.find("f1rsp:"))));
    };
    int old_first = 0;
    for (const std::string& serial : serials) {
        const std::array answers{answer(serial, ".old"), answer(serial, ".new"), answer(serial, ".new")};
        std::array<std::string, 3> verdicts;
        std::vector<std::thread> racing;
        for (size_t i = 0; i < answers.size(); i++) {
            racing.emplace_back([&, i] { verdicts[i] = verdict(i % 2, answers[i].first, answers[i].second); });
        }
        for (std::thread& t : racing) {
            t.join();
        }
        EXPECT_EQ(verdicts[1], "valid") << serial;
        EXPECT_EQ(verdicts[2], "valid") << serial;
        EXPECT_TRUE(verdicts[0] == "valid" || verdicts[0] == "wrong_record") << serial << ": " << verdicts[0];
        old_first += verdicts[0] == "valid" ? 1 : 0;
        const auto [id, line] = answer(serial, ".old");
        EXPECT_EQ(verdict(0, id, line), "wrong_record") << serial << ": the old file after the new one";
        EXPECT_EQ(admin({"unit", "--store", url, serial}).find("renewal"), std::string::npos) << serial;
    }
    const std::string trail = admin({"audit", "--store", url});
    for (const std::string& serial : serials) {
        const std::string line = " renewed " + serial + "\n";
        const size_t first = trail.find(line);
        EXPECT_NE(first, std::string::npos) << serial;
        EXPECT_EQ(trail.find(line, first + 1), std::string::npos) << serial << " made current twice";
    }
    std::cout << old_first << " of " << UNITS << " old files answered before the new one\n";
}

// A rotation while the verifiers serve: checks of the old generation's
// units go on through both of them, none refused, while the new key is
// made current and a unit provisioned under it; a verifier started with
// both keys then judges either.
TEST_P(VerifiersTogether, ARotationUnderLoadLosesNoCheck)
{
    start_two({"--unit-challenges-per-minute", "100000", "--token-unit-challenges-per-minute", "100000"});
    const auto round = [&](size_t through, const std::string& serial, const std::string& file) {
        auto c = verifiers.at(through)->client();
        const httplib::Headers auth{{"Authorization", "Bearer " + fleet.check_token}};
        const auto issued = c.Post("/v1/challenges", auth, json{{"unit", serial}}.dump(), "application/json");
        if (!issued || issued->status != 201) {
            return "issue " + std::to_string(issued ? issued->status : 0);
        }
        const json ch = json::parse(issued->body);
        const program_result r =
            run_keyresp({"f1", file, ch["challenge"].get<std::string>(), std::to_string(ch["index"].get<int>())});
        return verdict(through, ch["challenge_id"].get<std::string>(), without_line_end(r.out.substr(r.out.find("f1rsp:"))));
    };
    std::atomic<bool> rotated{false};
    std::vector<std::string> verdicts;
    std::thread load([&] {
        for (int i = 0; i < 40 || !rotated; i++) {
            verdicts.push_back(round(static_cast<size_t>(i) % 2, "SN-1", fleet.file));
        }
    });
    const std::string next = dir.file("fleet-2.key");
    admin({"fleet-key", "--store", url, "--rotate", next});
    admin({"provision", "--store", url, "--fleet-key", next, "--serial", "SN-G2", "--count", "1024",
           dir.file("sn-g2.bin")});
    rotated = true;
    load.join();
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "valid"), static_cast<std::ptrdiff_t>(verdicts.size()))
        << "a check of generation 1 was refused during the rotation";
    verifiers.push_back(std::make_unique<verifier_process>(
        std::vector<std::string>{"--store", url, "--fleet-key", fleet.key, "--fleet-key", next,
                                 "--unit-challenges-per-minute", "100000", "--token-unit-challenges-per-minute",
                                 "100000"},
        dir.file("log-c")));
    EXPECT_EQ(round(2, "SN-1", fleet.file), "valid");
    EXPECT_EQ(round(2, "SN-G2", dir.file("sn-g2.bin")), "valid");
    EXPECT_EQ(round(0, "SN-G2", dir.file("sn-g2.bin")), "wrong_record") << "a verifier without generation 2's key";
}

}  // namespace
