// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The verifier's PostgreSQL primary dies under load: a synchronous
// streaming standby on this machine is promoted, and the verifier, given
// both by a multi-host URL, carries on against it by itself. No answer the
// verifier called valid is lost, and none is taken twice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "codec/formats.h"
#include "store/postgres_engine.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

constexpr size_t CLIENTS = 4;
constexpr size_t VALID_BEFORE = 300;  // verdicts before the primary is killed
constexpr size_t VALID_AFTER = 300;   // and after the standby took over

struct outcome {
    std::string challenge_id;
    uint32_t index = 0;
    std::string answer;
    std::string verdict;  // the last the verifier gave
    int tries = 0;
};

std::string sql_text(sql_connection& db, const std::string& sql)
{
    const sql_result r = db.exec(sql);
    return r.rows.empty() || !r.rows[0].at(0) ? "" : *r.rows[0].at(0);
}

TEST(Failover, APromotedStandbyKeepsEveryAcceptedAnswerAndTakesNoneTwice)
{
    temp_dir dir;
    postgres_server primary({.tcp = true, .standby_of = 0, .settings = {}});
    const std::string database = "fleet";
    const std::string local_url = primary.new_database(database);
    const auto [key, file, token] = provision_one_unit(local_url, dir, 4096);
    const bytes records = read_file(file);

    postgres_server standby({.tcp = true, .standby_of = primary.port(), .settings = {}});
    {
        // Commits wait for the standby from here on (set only now: with no
        // standby yet, they would wait for ever).
        const auto db = open_postgres(local_url);
        db->exec("ALTER SYSTEM SET synchronous_standby_names = '*'");
        db->exec("SELECT pg_reload_conf()");
        for (int i = 0; i < 600 && sql_text(*db, "SELECT sync_state FROM pg_stat_replication") != "sync"; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(sql_text(*db, "SELECT sync_state FROM pg_stat_replication"), "sync");
    }

    const std::string both = "postgresql://postgres@127.0.0.1:" + std::to_string(primary.port()) + ",127.0.0.1:" +
                             std::to_string(standby.port()) + "/" + database +
                             "?target_session_attrs=read-write&connect_timeout=2";
    verifier_process service(both, key, dir.file("log"), {"--unit-challenges-per-minute", "100000"});
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};

    std::mutex mutex;
    std::vector<outcome> outcomes;
    std::atomic<size_t> valid{0};
    std::atomic<size_t> unavailable{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (size_t c = 0; c < CLIENTS; c++) {
        clients.emplace_back([&] {
            auto client = service.client();
            client.set_read_timeout(10, 0);
            while (!done) {
                const auto issued = client.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
                if (!issued || issued->status != 201) {
                    unavailable++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                const json ch = json::parse(issued->body);
                outcome o;
                o.challenge_id = ch["challenge_id"];
                o.index = ch["index"];
                const bytes nonce(NONCE_SIZE, static_cast<uint8_t>(o.index));
                o.answer = model_base64_encode(
                    model_f1_answer(record_at(records, o.index), nonce, *model_base64_decode(ch["challenge"])));
                const std::string body = json{{"challenge_id", o.challenge_id}, {"answer", o.answer}}.dump();
                // A check that got no verdict is sent again, as a caller
                // would: the store may or may not have kept it.
                for (;;) {
                    o.tries++;
                    const auto r = client.Post("/v1/checks", auth, body, "application/json");
                    if (r && r->status == 200) {
                        o.verdict = json::parse(r->body)["verdict"];
                        break;
                    }
                    unavailable++;
                    if (r && r->status != 503) {
                        o.verdict = std::to_string(r->status);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                valid += o.verdict == "valid";
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes.push_back(o);
            }
        });
    }
    const auto wait_for = [&](size_t count) {
        for (int i = 0; i < 3000 && valid < count; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return valid >= count;
    };
    const bool before = wait_for(VALID_BEFORE);
    primary.kill_now();
    standby.promote();
    const bool after = wait_for(valid + VALID_AFTER);
    done = true;
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(service.stop(), 0);
    ASSERT_TRUE(before) << "the verifier gave too few verdicts before the kill";
    ASSERT_TRUE(after) << "the verifier did not come back on the promoted standby";
    EXPECT_GT(unavailable.load(), 0u) << "no request met the failover";

    // On the promoted standby: every valid answer's challenge is used and
    // its record spent; no record was valid twice; every answer that
    // needed a second try got one verdict only, valid or challenge_used.
    const auto st = store::open(standby.database_url(database), false);
    const fleet f(read_file(key));
    std::set<uint32_t> accepted;
    size_t retried = 0;
    for (const outcome& o : outcomes) {
        if (o.tries > 1) {
            retried++;
            EXPECT_TRUE(o.verdict == "valid" || o.verdict == "challenge_used") << o.verdict;
        } else {
            EXPECT_EQ(o.verdict, "valid");
        }
        if (o.verdict != "valid") {
            continue;
        }
        EXPECT_TRUE(accepted.insert(o.index).second) << "record " << o.index << " was valid twice";
        EXPECT_EQ(verdict_name(st->check(f, o.challenge_id, *parse_f1_answer(o.answer), clock_ms(), 1000).result),
                  std::string("challenge_used"))
            << "a valid answer to challenge " << o.challenge_id << " was lost";
        const issued_challenge fresh = st->issue(std::nullopt, clock_ms(), 60);
        const bytes nonce(NONCE_SIZE, 0x5a);
        const std::string clone =
            model_base64_encode(model_f1_answer(record_at(records, o.index), nonce, *model_base64_decode(fresh.challenge)));
        EXPECT_EQ(verdict_name(st->check(f, fresh.id, *parse_f1_answer(clone), clock_ms(), 1000).result),
                  std::string("record_spent"));
    }
    EXPECT_GE(accepted.size(), VALID_BEFORE + VALID_AFTER);
    std::cerr << outcomes.size() << " checks, " << accepted.size() << " valid, " << retried
              << " sent again across the failover, " << unavailable << " requests without a verdict\n";
}

}  // namespace
