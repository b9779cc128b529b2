// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier as its callers meet it: a process on loopback, HTTP
// requests with bearer tokens, the real keyresp answering challenges, on
// both engines. A refused request writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/softhsm_token.h"
#include "support/store_contents.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

struct reply {
    int status = 0;
    json body;
};

// ENGINE_KEYS: sqlite or postgresql, the fleet's keys from its file or in
// a SoftHSM2 token.
class VerifierE2e : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::unique_ptr<softhsm_token> hsm = GetParam().ends_with("_token") ? std::make_unique<softhsm_token>() : nullptr;
    std::string url;
    std::string key;
    std::string file;
    std::string check_token;
    std::string admin_token;
    std::unique_ptr<verifier_process> service;

    void SetUp() override
    {
        url = GetParam().rfind("sqlite", 0) == 0 ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        const one_unit_fleet fleet = provision_one_unit(url, dir, 1024, hsm ? hsm->uri() : "");
        key = fleet.key;
        file = fleet.file;
        check_token = fleet.check_token;
        admin_token = without_line_end(run_admin({"token", "--store", url, "--name", "ops", "--role", "admin"}).out);
        service = std::make_unique<verifier_process>(url, key, dir.file("log"));
    }

    reply request(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "")
    {
        auto c = service->client();
        httplib::Headers headers;
        if (!token.empty()) {
            headers.emplace("Authorization", "Bearer " + token);
        }
        const auto r = method == "GET" ? c.Get(path.c_str(), headers)
                                       : c.Post(path.c_str(), headers, body, "application/json");
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return {};
        }
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    std::string respond(const json& challenge) const
    {
        std::vector<std::string> words{"f1", file, challenge["challenge"]};
        if (challenge.contains("index")) {
            words.push_back(std::to_string(challenge["index"].get<int>()));
        }
        const std::string out = run_keyresp(words).out;
        return without_line_end(out.substr(out.find("f1rsp:")));
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, VerifierE2e,
                         ::testing::Values("sqlite_file", "postgresql_file", "sqlite_token", "postgresql_token"),
                         [](const auto& p) { return p.param; });

TEST_P(VerifierE2e, ChallengesAndChecksOverHttp)
{
    const reply c = request("POST", "/v1/challenges", check_token, R"({"unit": "SN-1"})");
    ASSERT_EQ(c.status, 201) << c.body;
    EXPECT_EQ(c.body["index"], 0);
    EXPECT_EQ(c.body["challenge_id"].get<std::string>().size(), 32u);
    const std::string answer = respond(c.body);
    const json check{{"challenge_id", c.body["challenge_id"]}, {"answer", answer}};
    const reply v = request("POST", "/v1/checks", check_token, check.dump());
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, (json{{"verdict", "valid"}, {"unit", "SN-1"}, {"index", 0}}));
    EXPECT_EQ(request("POST", "/v1/checks", check_token, check.dump()).body["verdict"], "challenge_used");

    const reply a = request("POST", "/v1/challenges", check_token, "{}");
    ASSERT_EQ(a.status, 201);
    EXPECT_FALSE(a.body.contains("index"));
    // The answer word alone, without its line.
    const json anonymous{{"challenge_id", a.body["challenge_id"]}, {"answer", respond(a.body).substr(6)}};
    EXPECT_EQ(request("POST", "/v1/checks", check_token, anonymous.dump()).body["verdict"], "valid");

    EXPECT_EQ(request("POST", "/v1/challenges", check_token, R"({"unit": "SN-9"})").status, 404);
    const reply unit = request("GET", "/v1/units/SN-1", admin_token);
    EXPECT_EQ(unit.status, 200);
    EXPECT_EQ(unit.body["records_left"], 1022);  // record 0 handed out, and the anonymous one
    EXPECT_EQ(request("POST", "/v1/units/SN-1/unlock", admin_token).status, 200);
    const std::string audited = store_contents(url);
    EXPECT_EQ(request("GET", "/v1/units/SN-9", admin_token).status, 404);
    EXPECT_EQ(request("POST", "/v1/units/SN-9/unlock", admin_token).status, 404);
    EXPECT_EQ(store_contents(url), audited);  // refused: no audit line
    // Each admin action left a line: who (the token, from where), what, which unit.
    const std::string stored = store_contents(url);
    EXPECT_NE(stored.find("|ops@127.0.0.1|show|SN-1|"), std::string::npos) << stored;
    EXPECT_NE(stored.find("|ops@127.0.0.1|unlock|SN-1|"), std::string::npos) << stored;

    const reply health = request("GET", "/healthz", "");
    EXPECT_EQ(health.status, 200);
    auto c2 = service->client();
    const auto m = c2.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_NE(m->body.find("keyresp_checks_total{verdict=\"valid\"} 2\n"), std::string::npos) << m->body;
    EXPECT_NE(m->body.find("keyresp_checks_total{verdict=\"challenge_used\"} 1\n"), std::string::npos);
    // The fleet's gauges come from a walk of the store in the background,
    // a page a second: this fleet's one unit is counted within that.
    std::string fleet;
    for (int i = 0; i < 30 && fleet.find("keyresp_fleet_units 1\n") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fleet = c2.Get("/metrics")->body;
    }
    EXPECT_NE(fleet.find("keyresp_fleet_units_records_left{band=\"1000-9999\"} 1\n"), std::string::npos) << fleet;
    EXPECT_EQ(service->stop(), 0);
}

// Without a valid token, or with the wrong role, nothing is done and
// nothing is written.
TEST_P(VerifierE2e, OnlyItsOwnCallersGetIn)
{
    const reply c = request("POST", "/v1/challenges", check_token, R"({"unit": "SN-1"})");
    ASSERT_EQ(c.status, 201);
    const json check{{"challenge_id", c.body["challenge_id"]}, {"answer", respond(c.body)}};
    const std::string before = store_contents(url);
    std::string forged = check_token;
    forged.back() = forged.back() == '0' ? '1' : '0';  // the right id, another secret
    const struct {
        std::string method;
        std::string path;
        std::string token;
        std::string body;
        int status;
    } cases[] = {
        {"POST", "/v1/checks", "", check.dump(), 401},
        {"POST", "/v1/checks", forged, check.dump(), 401},
        {"POST", "/v1/checks", "0123456789abcdef." + std::string(64, '0'), check.dump(), 401},
        {"POST", "/v1/checks", admin_token, check.dump(), 403},
        {"POST", "/v1/challenges", admin_token, "{}", 403},
        {"GET", "/v1/units/SN-1", check_token, "", 403},
        {"POST", "/v1/units/SN-1/unlock", check_token, "", 403},
        {"POST", "/v1/units/SN-1/unlock", "", "", 401},
    };
    for (const auto& k : cases) {
        const reply r = request(k.method, k.path, k.token, k.body);
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
        EXPECT_TRUE(r.body.contains("error") && r.body.contains("detail")) << r.body;
    }
    EXPECT_EQ(store_contents(url), before);
    // The answer still checks: no refused request used its challenge.
    EXPECT_EQ(request("POST", "/v1/checks", check_token, check.dump()).body["verdict"], "valid");
    // The log names requests and verdicts with the record_id, never a token
    // or an answer.
    service->stop();
    const bytes log = read_file(dir.file("log"));
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("POST /v1/checks 200 valid record_id "), std::string::npos) << text;
    EXPECT_EQ(text.find(check_token.substr(17)), std::string::npos);
    EXPECT_EQ(text.find(check["answer"].get<std::string>().substr(6)), std::string::npos);
}

// Bodies that are too large, not JSON, or not the object asked for: a 4xx
// with its reason, nothing written, and the service goes on.
TEST_P(VerifierE2e, BadRequestsGetAClearRefusal)
{
    const reply c = request("POST", "/v1/challenges", check_token, R"({"unit": "SN-1"})");
    ASSERT_EQ(c.status, 201);
    const std::string id = c.body["challenge_id"];
    const std::string answer = respond(c.body);
    const std::string before = store_contents(url);
    const struct {
        std::string path;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"/v1/checks", std::string(5000, ' '), 413, "body_too_large"},
        {"/v1/checks", "{\"challenge_id\": ", 400, "malformed_json"},
        {"/v1/checks", "[]", 400, "malformed_json"},
        {"/v1/checks", json{{"challenge_id", id}, {"answer", answer}, {"extra", "x"}}.dump(), 400, "unknown_field"},
        {"/v1/checks", json{{"challenge_id", 7}, {"answer", answer}}.dump(), 400, "wrong_type"},
        {"/v1/checks", json{{"challenge_id", id}}.dump(), 400, "missing_field"},
        {"/v1/checks", json{{"challenge_id", "xyz"}, {"answer", answer}}.dump(), 400, "bad_challenge_id"},
        {"/v1/checks", json{{"challenge_id", id}, {"answer", "f1rsp:faild"}}.dump(), 400, "bad_answer"},
        {"/v1/challenges", json{{"unit", json::array()}}.dump(), 400, "wrong_type"},
        {"/v1/challenges", json{{"unit", "a b"}}.dump(), 400, "bad_unit"},
        {"/v1/nothing", "{}", 404, "not_found"},
    };
    for (const auto& k : cases) {
        const reply r = request("POST", k.path, check_token, k.body);
        EXPECT_EQ(r.status, k.status) << k.body.substr(0, 80);
        if (!k.error.empty()) {
            EXPECT_EQ(r.body["error"], k.error) << k.body.substr(0, 80);
        }
    }
    EXPECT_EQ(request("GET", "/v1/checks", check_token).status, 405);
    EXPECT_EQ(store_contents(url), before);
    EXPECT_EQ(request("POST", "/v1/checks", check_token, json{{"challenge_id", id}, {"answer", answer}}.dump())
                  .body["verdict"],
              "valid");
}

// Each challenge for a unit spends one of its records: a caller may not
// drain a unit by asking, other units and the anonymous flow go on.
TEST_P(VerifierE2e, ChallengesForAUnitAreRateLimited)
{
    ASSERT_EQ(run_admin({"provision", "--store", url, "--fleet-key", key, "--serial", "SN-2", "--count", "1024",
                         dir.file("sn2.bin")})
                  .exit_code,
              0);
    service = std::make_unique<verifier_process>(url, key, dir.file("log2"),
                                                 std::vector<std::string>{"--unit-challenges-per-minute", "3",
                                                                          "--token-unit-challenges-per-minute", "3"});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(request("POST", "/v1/challenges", check_token, R"({"unit": "SN-1"})").status, 201) << i;
    }
    const std::string before = store_contents(url);
    const auto limited = service->client().Post("/v1/challenges", {{"Authorization", "Bearer " + check_token}},
                                                 R"({"unit": "SN-1"})", "application/json");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(json::parse(limited->body)["error"], "rate_limited");
    EXPECT_EQ(limited->get_header_value("Retry-After"), "20") << "one of 3 a minute comes back within 20 s";
    EXPECT_EQ(store_contents(url), before);
    EXPECT_EQ(request("POST", "/v1/challenges", check_token, R"({"unit": "SN-2"})").status, 201);
    EXPECT_EQ(request("POST", "/v1/challenges", check_token, "{}").status, 201);
    EXPECT_EQ(request("GET", "/v1/units/SN-1", admin_token).body["records_left"], 1021);
}

// PostgreSQL stopped under the service: 503 with the reason, never a
// verdict; started again, the service answers again by itself, from the
// first request on: the connections it had pooled to the server that went
// are all dropped with the first that failed, not found one by one by
// callers who would each get a 503.
TEST(VerifierFaults, AStoppedDatabaseIsA503AndServiceComesBack)
{
    temp_dir dir;
    postgres_server pg;
    const std::string url = pg.new_database();
    const auto [key, file, token] = provision_one_unit(url, dir);
    verifier_process service(url, key, dir.file("log"), {"--unit-challenges-per-minute", "100000"});
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    const auto challenge = [&] {
        auto c = service.client();
        const auto r = c.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
        return r ? std::pair{r->status, json::parse(r->body, nullptr, false)} : std::pair{0, json()};
    };
    const auto [issued, body] = challenge();
    ASSERT_EQ(issued, 201);
    const std::string out = run_keyresp({"f1", file, body["challenge"], std::to_string(body["index"].get<int>())}).out;
    const json check{{"challenge_id", body["challenge_id"]}, {"answer", without_line_end(out.substr(out.find("f1rsp:")))}};

    // Requests held together by a frozen server each open a connection of
    // their own, and leave it in the pool.
    pg.freeze(true);
    std::vector<std::thread> held;
    for (int i = 0; i < 6; i++) {
        held.emplace_back([&] { EXPECT_EQ(challenge().first, 201); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pg.freeze(false);
    for (auto& t : held) {
        t.join();
    }

    pg.stop();
    auto c = service.client();
    // The first probe after the stop already knows (readiness is probed
    // at most once a second): pooled connections are not taken for a
    // store that answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(c.Get("/readyz")->status, 503);
    const auto down = c.Post("/v1/checks", auth, check.dump(), "application/json");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(json::parse(down->body)["error"], "store_unavailable");
    EXPECT_EQ(c.Get("/healthz")->status, 200) << "the process is alive";
    EXPECT_EQ(challenge().first, 503);
    // The log says why, readable: the driver's words, spaces kept.
    const bytes logged = read_file(dir.file("log"));
    const std::string log(logged.begin(), logged.end());
    const size_t line = log.find(" GET /readyz 503 store_unavailable: ");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string why = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(why.find("PostgreSQL: "), std::string::npos) << why;
    EXPECT_EQ(why.find('?'), std::string::npos) << why;

    pg.start();
    const auto up = c.Post("/v1/checks", auth, check.dump(), "application/json");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(json::parse(up->body)["verdict"], "valid");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the failed probe
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(c.Get("/readyz")->status, 200) << i;
    }
}

// Each program says what it is: --version before any other option is
// looked at (exit 0), and the verifier's first log line the same.
TEST(VerifierVersion, EachProgramSaysItsVersionCommitAndLibraries)
{
    for (const std::string& program : {verifier_path(), std::string(KEYRESP_DEFAULT_ADMIN_PATH)}) {
        const program_result r = run_program(program, {program, "--version"});
        EXPECT_EQ(r.exit_code, 0) << program << r.err;
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(r.out.rfind(name + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" (commit "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nbuilt with openssl "), std::string::npos) << r.out;
    }
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const auto [key, file, token] = provision_one_unit(url, dir);
    {
        verifier_process service(url, key, dir.file("log"));
    }
    const bytes log = read_file(dir.file("log"));
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.rfind("keyresp-verifier: starting keyresp-verifier ", 0), 0u) << text;
    EXPECT_NE(text.substr(0, text.find('\n')).find(" commit "), std::string::npos) << text;
    EXPECT_NE(text.substr(0, text.find('\n')).find("built with openssl "), std::string::npos) << text;
}

// As a service manager starts it: every setting from a file, the command
// line's words over the file's; a file it cannot use stops it before it
// listens, with the reason.
TEST(VerifierConfig, SettingsComeFromAFile)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const auto [key, file, token] = provision_one_unit(url, dir);
    const auto config = [&](const std::string& name, const std::string& text) {
        write_file(dir.file(name), bytes(text.begin(), text.end()));
        return dir.file(name);
    };
    // The file names another port: the one the process
    // gets on its command line must win.
    const std::string good = config("verifier.conf", "# the fleet's store\nstore = \"" + url +
                                                         "\"\nfleet-key = \"" + key +
                                                         "\"\nlisten = \"127.0.0.1:1\"\nunit-challenges-per-minute = 1\n");
    {
        verifier_process service({"--config", good}, dir.file("log"));
        auto c = service.client();
        const auto challenge = [&] {
            const auto r = c.Post("/v1/challenges", {{"Authorization", "Bearer " + token}}, R"({"unit": "SN-1"})",
                                  "application/json");
            return r ? r->status : 0;
        };
        EXPECT_EQ(challenge(), 201);
        EXPECT_EQ(challenge(), 429) << "the file's rate";
    }

    const struct {
        const char* what;
        std::string file;
        const char* reason;
    } refused[] = {
        {"a name that is no option", config("a.conf", "store = \"" + url + "\"\nfleet-key = \"" + key +
                                                          "\"\ntoken = \"x\"\n"),
         "token"},
        {"a line without a value", config("b.conf", "store " + url + "\n"), "store"},
        {"a value out of range", config("c.conf", "store = \"" + url + "\"\nfleet-key = \"" + key +
                                                     "\"\nthreads = 0\n"),
         "threads"},
        {"no fleet key", config("d.conf", "store = \"" + url + "\"\n"), "fleet-key"},
        {"no such file", dir.file("missing.conf"), "missing.conf"},
    };
    for (const auto& r : refused) {
        const program_result out = run_program(verifier_path(), {verifier_path(), "--config", r.file}, 10);
        EXPECT_EQ(out.exit_code, 2) << r.what;
        EXPECT_NE(out.err.find(r.reason), std::string::npos) << r.what << ": " << out.err;
    }
}

// After a rotation, as docs/operating.md configures it: a verifier given
// the key of each generation in use, a fleet-key line each, judges a unit
// of either under its own.
TEST(VerifierConfig, AVerifierWithTheKeysOfTwoGenerationsJudgesEachUnitUnderItsOwn)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const auto [key, file, token] = provision_one_unit(url, dir);
    const std::string next = dir.file("fleet-2.key");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"fleet-key", "--store", url, "--rotate", next},
          std::vector<std::string>{"provision", "--store", url, "--fleet-key", next, "--serial", "SN-2", "--count",
                                   "1024", dir.file("sn2.bin")}}) {
        const program_result r = run_admin(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // The shipped file's two lines, the store and the first key; the new
    // key in a drop-in, as the docs lay it.
    const std::string conf = dir.file("verifier.conf");
    const std::string text = "store = \"" + url + "\"\nfleet-key = \"" + key + "\"\n";
    write_file(conf, bytes(text.begin(), text.end()));
    std::filesystem::create_directory(conf + ".d");
    const std::string lines = replaced(doc_block("docs/operating.md", "two-generations"), "/etc/keyresp/fleet-2.key", next);
    write_file(conf + ".d/20-keys.conf", bytes(lines.begin(), lines.end()));
    verifier_process service({"--config", conf}, dir.file("log"));
    auto c = service.client();
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    for (const auto& [serial, unit_file] : {std::pair<std::string, std::string>{"SN-1", file}, {"SN-2", dir.file("sn2.bin")}}) {
        const auto issued = c.Post("/v1/challenges", auth, json{{"unit", serial}}.dump(), "application/json");
        ASSERT_TRUE(issued && issued->status == 201) << serial;
        const json ch = json::parse(issued->body);
        const program_result r = run_keyresp({"f1", unit_file, ch["challenge"].get<std::string>(),
                                              std::to_string(ch["index"].get<int>())});
        const std::string answer = without_line_end(r.out.substr(r.out.find("f1rsp:")));
        const auto checked = c.Post("/v1/checks", auth, json{{"challenge_id", ch["challenge_id"]}, {"answer", answer}}.dump(),
                                    "application/json");
        ASSERT_TRUE(checked) << serial;
        EXPECT_EQ(json::parse(checked->body)["verdict"], "valid") << serial;
    }
}

}  // namespace
