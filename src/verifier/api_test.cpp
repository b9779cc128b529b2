// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The API in this process, on a SQLite store in a temporary folder: the
// route table's answers, who may call what, and what a refused request
// leaves behind. Over HTTP and on PostgreSQL: tests/e2e.
#include "verifier/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "access/token.h"
#include "fleet/keys.h"
#include "store/sqlite_engine.h"
#include "support/fixtures.h"

namespace {

using json = nlohmann::json;

class Api : public ::testing::Test {
protected:
    // The order of these members matters: url is initialized from dir, so dir comes first. Members
    // are destroyed in reverse, so the service is gone before dir is.
    temp_dir dir;
    std::string url = "sqlite:" + dir.file("fleet.db");
    byte_string key = random_bytes(FLEET_KEY_SIZE);
    std::string check;  // Authorization values of each role
    std::string admin;
    std::unique_ptr<api> service;

    void SetUp() override
    {
        auto st = store::open(url, true);
        st->bind_fleet(fleet(key), true);
        st->register_unit("SN-1", st->reserve_unit_number("SN-1", false), 1024, false);
        for (const char* role : {"check", "admin"}) {
            const byte_string id = random_bytes(8);
            const byte_string secret = random_bytes(32);
            st->add_token({to_hex(id), role, role, secret_hash(to_hex(secret)), std::nullopt, 0}, clock_ms());
            (std::string(role) == "check" ? check : admin) = "Bearer " + make_token(id, secret);
        }
        api_settings settings;
        settings.prune_after_s = 0;
        settings.unit_challenges_per_minute = 3;
        settings.token_unit_challenges_per_minute = 3;  // the unit's whole allowance, for one token
        settings.anonymous_challenges_per_minute = 2;
        service = std::make_unique<api>(url, fleet_source(key), settings);
    }

    api_response call(const std::string& method, const std::string& path, const std::string& auth,
                      const std::string& body = "")
    {
        return service->handle({method, path, auth, body, "192.0.2.1"});
    }

    // A header that is not there reads as "", so the tables below can write "" for "must not be
    // sent". The name is compared with its case.
    static std::string header(const api_response& r, const std::string& name)
    {
        for (const auto& [n, v] : r.headers) {
            if (n == name) {
                return v;
            }
        }
        return "";
    }
};

TEST_F(Api, TheRouteTable)
{
    const struct {
        const char* method;
        std::string path;
        bool admin_token;
        int status;
        const char* error;  // "" for a success
        const char* allow;  // the Allow header of a 405
    } cases[] = {
        {"GET", "/healthz", false, 200, "", ""},
        {"GET", "/readyz", false, 200, "", ""},
        {"GET", "/metrics", false, 200, "", ""},
        {"POST", "/healthz", false, 405, "method_not_allowed", "GET"},
        {"GET", "/v1/units/SN-1", true, 200, "", ""},
        {"POST", "/v1/units/SN-1", true, 405, "method_not_allowed", "GET"},
        {"GET", "/v1/units/SN-1/unlock", true, 405, "method_not_allowed", "POST"},
        {"DELETE", "/v1/checks", false, 405, "method_not_allowed", "POST"},
        {"GET", "/v1/units/SN-1/", true, 404, "not_found", ""},
        {"GET", "/v1/units/", true, 404, "not_found", ""},
        {"GET", "/v1/units/a%20b", true, 404, "not_found", ""},
        {"GET", "/v1/units/" + std::string(65, 'x'), true, 404, "not_found", ""},
        {"GET", "/v1/units/SN-1/unlock/more", true, 404, "not_found", ""},
        {"GET", "/v1/units/SN-9", true, 404, "unknown_unit", ""},
        {"POST", "/v1/units/SN-9/unlock", true, 404, "unknown_unit", ""},
        {"GET", "/healthz/", false, 404, "not_found", ""},
        {"GET", "//healthz", false, 404, "not_found", ""},
        {"GET", "", false, 404, "not_found", ""},
        {"GET", "/v1", false, 404, "not_found", ""},
    };
    for (const auto& c : cases) {
        const api_response r = call(c.method, c.path, c.admin_token ? admin : "");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        const json body = json::parse(r.body, nullptr, false);
        if (*c.error != '\0') {
            EXPECT_EQ(body["error"], c.error) << c.method << " " << c.path;
        }
        EXPECT_EQ(header(r, "Allow"), c.allow) << c.method << " " << c.path;
    }
    // What needs no store is answered at once; the rest is left to a worker.
    EXPECT_EQ(service->answer_at_once({"GET", "/healthz", "", "", ""})->status, 200);
    EXPECT_EQ(service->answer_at_once({"POST", "/healthz", "", "", ""})->status, 405);
    EXPECT_EQ(service->answer_at_once({"GET", "/nothing", "", "", ""})->status, 404);
    // Readiness from a probe younger than a second (the one at start).
    EXPECT_EQ(service->answer_at_once({"GET", "/readyz", "", "", ""})->status, 200);
    EXPECT_FALSE(service->answer_at_once({"POST", "/v1/checks", check, "{}", ""}));
    EXPECT_EQ(header(call("GET", "/metrics", ""), "Content-Type"), "text/plain; version=0.0.4");
}

// Without --token-unit-challenges-per-minute a token may take half a
// unit's challenges, rounded up: of 5, three at once; of 1, the one.
TEST_F(Api, ATokensDefaultShareIsHalfTheUnitsRoundedUp)
{
    for (const auto& [unit_limit, issued] : {std::pair{5u, 3}, std::pair{1u, 1}, std::pair{4u, 2}}) {
        api_settings settings;
        settings.prune_after_s = 0;
        settings.census_units_per_second = 0;
        settings.unit_challenges_per_minute = unit_limit;
        const std::string serial = "SHARE-" + std::to_string(unit_limit);
        {
            auto st = store::open(url, false);
            st->bind_fleet(fleet(key), false);
            st->register_unit(serial, st->reserve_unit_number(serial, false), 1024, false);
        }
        api shared(url, fleet_source(key), settings);
        std::vector<int> got;
        for (int i = 0; i <= issued; i++) {
            got.push_back(shared.handle({"POST", "/v1/challenges", check, "{\"unit\": \"" + serial + "\"}", "192.0.2.1"})
                              .status);
        }
        std::vector<int> want(static_cast<size_t>(issued), 201);
        want.push_back(429);
        EXPECT_EQ(got, want) << "a unit limit of " << unit_limit;
    }
}

// A 429's Retry-After: the minute's share of one challenge, rounded up
// to the second, so that the caller never comes back too soon; 1 s for
// limits above 60 a minute, never none.
TEST_F(Api, RetryAfterIsAMinutesShareOfOneRoundedUp)
{
    const struct {
        unsigned per_minute;
        bool anonymous;
        const char* retry_after;
    } rows[] = {{7, false, "9"}, {1, false, "60"}, {3, false, "20"}, {120, true, "1"}, {61, true, "1"}};
    for (const auto& r : rows) {
        api_settings settings;
        settings.prune_after_s = 0;
        settings.census_units_per_second = 0;
        settings.unit_challenges_per_minute = r.per_minute;
        settings.token_unit_challenges_per_minute = r.per_minute;
        settings.anonymous_challenges_per_minute = r.per_minute;
        const std::string serial = "RETRY-" + std::to_string(r.per_minute);
        if (!r.anonymous) {
            auto st = store::open(url, false);
            st->bind_fleet(fleet(key), false);
            st->register_unit(serial, st->reserve_unit_number(serial, false), 1024, false);
        }
        api limited(url, fleet_source(key), settings);
        const std::string body = r.anonymous ? "{}" : "{\"unit\": \"" + serial + "\"}";
        api_response last;
        for (unsigned i = 0; i <= r.per_minute && last.status != 429; i++) {
            last = limited.handle({"POST", "/v1/challenges", check, body, "192.0.2.1"});
        }
        ASSERT_EQ(last.status, 429) << r.per_minute;
        EXPECT_EQ(header(last, "Retry-After"), r.retry_after) << r.per_minute << " a minute";
    }
}

// A token's allowance of challenges for units counts those alone:
// anonymous challenges have their own, and never use it up.
TEST_F(Api, AnonymousChallengesLeaveATokensUnitAllowance)
{
    api_settings settings;
    settings.prune_after_s = 0;
    settings.census_units_per_second = 0;
    settings.token_challenges_per_minute = 2;
    settings.anonymous_challenges_per_minute = 100;
    api shared(url, fleet_source(key), settings);
    std::vector<int> got;
    for (const char* body : {"{}", "{}", "{}", "{\"unit\": \"SN-1\"}", "{\"unit\": \"SN-1\"}", "{\"unit\": \"SN-1\"}"}) {
        got.push_back(shared.handle({"POST", "/v1/challenges", check, body, "192.0.2.1"}).status);
    }
    EXPECT_EQ(got, (std::vector<int>{201, 201, 201, 201, 201, 429}));
}

// A token kept to some units answers only their challenges: another
// unit's (asked by another token), an anonymous one, one never issued are
// 403 out_of_scope and write nothing, so that it can neither spend
// another unit's records nor lock it.
TEST_F(Api, AScopedTokenAnswersOnlyChallengesOfItsUnits)
{
    {
        auto st = store::open(url, false);
        st->bind_fleet(fleet(key), false);
        st->register_unit("SN-2", st->reserve_unit_number("SN-2", false), 1024, false);
        st->add_token({to_hex(byte_string(8, 7)), "kept", "check", secret_hash(to_hex(byte_string(32, 8))),
                       std::nullopt, 0, "SN-1"},
                      clock_ms());
    }
    const std::string kept = "Bearer " + make_token(byte_string(8, 7), byte_string(32, 8));
    const auto issued = [&](const std::string& body) {
        return json::parse(call("POST", "/v1/challenges", check, body).body)["challenge_id"].get<std::string>();
    };
    const std::string answer = "f1rsp:3ZXo9auPKaoNcUqQ/a9BkeQsJYZMbw==";  // wrong for any of them
    const auto checked = [&](const std::string& auth, const std::string& id) {
        return call("POST", "/v1/checks", auth, json{{"challenge_id", id}, {"answer", answer}}.dump());
    };
    const std::string other_unit = issued(R"({"unit": "SN-2"})");
    const std::string anonymous = issued("{}");
    for (const std::string& id : {other_unit, anonymous, std::string(32, 'a')}) {
        const api_response r = checked(kept, id);
        EXPECT_EQ(r.status, 403) << id;
        EXPECT_EQ(json::parse(r.body)["error"], "out_of_scope") << id;
    }
    EXPECT_EQ(store::open(url, false)->unit("SN-2")->failures, 0u) << "nothing written";
    EXPECT_NE(json::parse(checked(check, other_unit).body)["verdict"], "challenge_used")
        << "the challenge left for the token that asked it";
    const api_response own = checked(kept, issued(R"({"unit": "SN-1"})"));
    EXPECT_EQ(own.status, 200) << "a challenge of its own unit, asked by another token, is judged";
    EXPECT_NE(json::parse(own.body)["verdict"], "challenge_unknown");
}

TEST_F(Api, WhoMayCallWhat)
{
    std::string wrong_secret = check;
    // The new last character must differ from the old one: the secret is random, so always writing
    // '0' would sometimes leave the token valid.
    wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
    // 401 means the token was not accepted, 403 that it was but has the wrong role. The roles do
    // not include each other: admin may not ask for challenges. substr(7) cuts off "Bearer ",
    // which leaves a good token under the wrong scheme.
    const struct {
        const char* method;
        const char* path;
        std::string auth;
        int status;
    } cases[] = {
        {"POST", "/v1/challenges", "", 401},
        {"POST", "/v1/challenges", "Basic " + check.substr(7), 401},
        {"POST", "/v1/challenges", wrong_secret, 401},
        {"POST", "/v1/challenges", admin, 403},
        {"POST", "/v1/checks", admin, 403},
        {"GET", "/v1/units/SN-1", check, 403},
        {"POST", "/v1/units/SN-1/unlock", check, 403},
        {"POST", "/v1/challenges", check, 201},
        {"GET", "/v1/units/SN-1", admin, 200},
    };
    for (const auto& c : cases) {
        // "{}" asks for an anonymous challenge, but is no valid check. That the admin's check
        // still gets 403 and not 400 shows that the role is judged before the body.
        const api_response r = call(c.method, c.path, c.auth, "{}");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.auth.substr(0, 10);
        EXPECT_EQ(header(r, "WWW-Authenticate"), c.status == 401 ? "Bearer" : "") << c.path;
    }
}

// A token past its end is refused with when it ended; one whose end is to
// come is taken.
TEST_F(Api, AnExpiredTokenIsRefusedWithItsEnd)
{
    auto st = store::open(url, false);
    // The id and secret are fixed bytes, repeated in the rows below: token and row must agree on
    // both, and the two ids must differ.
    const std::string ended = "Bearer " + make_token(byte_string(8, 1), byte_string(32, 2));
    const std::string ending = "Bearer " + make_token(byte_string(8, 3), byte_string(32, 4));
    // The end is in milliseconds and already past by one, so the test need not wait. The other
    // token ends an hour from now.
    st->add_token({to_hex(byte_string(8, 1)), "ended", "check", secret_hash(to_hex(byte_string(32, 2))),
                   clock_ms() - 1, 0},
                  clock_ms());
    st->add_token({to_hex(byte_string(8, 3)), "ending", "check", secret_hash(to_hex(byte_string(32, 4))),
                   clock_ms() + 3'600'000, 0},
                  clock_ms());
    const api_response refused = call("POST", "/v1/challenges", ended, "{}");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(header(refused, "WWW-Authenticate"), "Bearer");
    EXPECT_NE(json::parse(refused.body)["detail"].get<std::string>().find("the token expired at 20"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(call("POST", "/v1/challenges", ending, "{}").status, 201);
}

// One unlock and one look at a unit: one audit line each, none for a
// unit that is not there.
TEST_F(Api, EachAdminActionLeavesOneAuditLine)
{
    ASSERT_EQ(call("POST", "/v1/units/SN-1/unlock", admin).status, 200);
    ASSERT_EQ(call("GET", "/v1/units/SN-1", admin).status, 200);
    ASSERT_EQ(call("POST", "/v1/units/SN-9/unlock", admin).status, 404);
    ASSERT_EQ(call("GET", "/v1/units/SN-9", admin).status, 404);
    const auto trail = store::open(url, false)->audit_trail({.who = "admin"});
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0].action, "unlock");
    EXPECT_EQ(trail[0].who, "admin@192.0.2.1") << "the token, and the address it called from";
    EXPECT_EQ(trail[0].subject, "SN-1");
    EXPECT_EQ(trail[1].action, "show");
}

// Limits per unit and per token: a unit that does not exist costs none of
// them, an anonymous challenge is not a unit's.
TEST_F(Api, LimitsCountOnlyWhatWasIssued)
{
    // Ten refusals are more than either limit, 3 or 2, so had they been counted against the token,
    // the anonymous challenges that follow would get 429.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(call("POST", "/v1/challenges", check, R"({"unit": "SN-9"})").status, 404);
    }
    EXPECT_EQ(call("POST", "/v1/challenges", check, "{}").status, 201);
    EXPECT_EQ(call("POST", "/v1/challenges", check, "{}").status, 201);
    const api_response anonymous = call("POST", "/v1/challenges", check, "{}");
    EXPECT_EQ(anonymous.status, 429);
    EXPECT_NE(json::parse(anonymous.body)["detail"].get<std::string>().find("anonymous"), std::string::npos);
    // The token has just used up its anonymous allowance, yet the unit's three are still issued:
    // the two limits are counted apart.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(call("POST", "/v1/challenges", check, R"({"unit": "SN-1"})").status, 201) << i;
    }
    const api_response unit = call("POST", "/v1/challenges", check, R"({"unit": "SN-1"})");
    EXPECT_EQ(unit.status, 429);
    EXPECT_NE(json::parse(unit.body)["detail"].get<std::string>().find("unit SN-1"), std::string::npos);
    // 1024 records less the three issued for SN-1. The anonymous challenges and the refused fourth
    // spent none.
    EXPECT_EQ(store::open(url, false)->unit("SN-1")->records_left, 1021u);
}

// A check's fields: the id is 32 hexadecimal digits exactly, the answer an
// f1 answer; each refusal writes nothing.
TEST_F(Api, ACheckNeedsBothFieldsInTheirForms)
{
    // An answer of valid form, so that in the rows about the id nothing else is wrong.
    const std::string answer = "f1rsp:3ZXo9auPKaoNcUqQ/a9BkeQsJYZMbw==";
    // The lengths 30 and 34 lie on either side of 32, and capital A shows that only lowercase
    // digits are taken. The last row has both fields right and is refused for the extra one alone.
    const struct {
        json body;
        const char* error;
    } cases[] = {
        {{{"challenge_id", std::string(32, 'a')}}, "missing_field"},
        {{{"answer", answer}}, "missing_field"},
        {{{"challenge_id", std::string(34, 'a')}, {"answer", answer}}, "bad_challenge_id"},
        {{{"challenge_id", std::string(30, 'a')}, {"answer", answer}}, "bad_challenge_id"},
        {{{"challenge_id", std::string(32, 'A')}, {"answer", answer}}, "bad_challenge_id"},
        {{{"challenge_id", std::string(32, 'a')}, {"answer", "f1rsp:faild"}}, "bad_answer"},
        {{{"challenge_id", std::string(32, 'a')}, {"answer", answer}, {"more", "x"}}, "unknown_field"},
    };
    for (const auto& c : cases) {
        const api_response r = call("POST", "/v1/checks", check, c.body.dump());
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body;
    }
    // A well-formed check of a challenge that was never issued is no request error: it answers
    // 200, and the verdict tells the outcome.
    const api_response unknown =
        call("POST", "/v1/checks", check, json{{"challenge_id", std::string(32, 'a')}, {"answer", answer}}.dump());
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body)["verdict"], "challenge_unknown");
}

}  // namespace

namespace {

// Readiness writes to the store at most once a second, whoever asks: with
// another process holding the store's write lock, the one request that
// probes waits for it, and every other is answered at once from the last
// probe, with its age.
TEST_F(Api, ReadinessIsProbedOnceASecondAndNeverQueuesCallers)
{
    std::this_thread::sleep_for(READY_PROBE_EVERY + std::chrono::milliseconds(50));
    const auto holder = open_sqlite(dir.file("fleet.db"), false);
    holder->exec("BEGIN IMMEDIATE");
    std::atomic<bool> probed{false};
    std::thread prober([&] {
        EXPECT_EQ(call("GET", "/readyz", "").status, 200);
        probed = true;
    });
    // The prober holds the probe until the lock goes: everyone else is
    // answered without the store, in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 20; i++) {
        const auto started = std::chrono::steady_clock::now();
        const auto answered = service->answer_at_once({"GET", "/readyz", "", "", ""});
        ASSERT_TRUE(answered) << i << ": left to a worker while a probe runs";
        EXPECT_EQ(answered->status, 200);
        EXPECT_GE(json::parse(answered->body)["probed_ms_ago"].get<int64_t>(), 1000) << "the probe at start";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(probed) << "the probe waited for the lock";
    holder->exec("COMMIT");
    prober.join();
    // Just probed: from that, at once.
    const auto fresh = service->answer_at_once({"GET", "/readyz", "", "", ""});
    ASSERT_TRUE(fresh);
    EXPECT_LT(json::parse(fresh->body)["probed_ms_ago"].get<int64_t>(), 1000);
}

}  // namespace
