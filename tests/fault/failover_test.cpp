// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The verifier's PostgreSQL primary dies under load: a synchronous
// streaming standby on this machine is promoted, and the verifier, given
// both by a multi-host URL, carries on against it by itself. No answer the
// verifier called valid is lost, and none is taken twice.
#include <gtest/gtest.h>

#include <thread>

#include "store/postgres_engine.h"
#include "store/store.h"
#include "support/checking_clients.h"
#include "support/fixtures.h"
#include "codec/formats.h"
#include "support/model.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

constexpr size_t CLIENTS = 4;
constexpr size_t VALID_BEFORE = 300;  // verdicts before the primary is killed
constexpr size_t VALID_AFTER = 300;   // and after the standby took over

std::string sql_text(sql_connection& db, const std::string& sql)
{
    const sql_result r = db.exec(sql);
    return r.rows.empty() || !r.rows[0].at(0) ? "" : *r.rows[0].at(0);
}

TEST(Failover, APromotedStandbyKeepsEveryAcceptedAnswerAndTakesNoneTwice)
{
    temp_dir dir;
    postgres_server primary({.tcp = true, .standby_of = 0, .settings = {}, .base_backup = {}, .restore_command = {}});
    const std::string database = "fleet";
    const std::string local_url = primary.new_database(database);
    const auto [key, file, token] = provision_one_unit(local_url, dir, 4096);
    const bytes records = read_file(file);

    postgres_server standby(
        {.tcp = true, .standby_of = primary.port(), .settings = {}, .base_backup = {}, .restore_command = {}});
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
    checking_clients clients({&service}, CLIENTS, token, records);
    const bool before = clients.wait_for_valid(VALID_BEFORE, std::chrono::seconds(60));
    primary.kill_now();
    standby.promote();
    const bool after = clients.wait_for_valid(clients.valid() + VALID_AFTER, std::chrono::seconds(60));
    const std::vector<seen_check> seen = clients.stop();
    EXPECT_EQ(service.stop(), 0);
    ASSERT_TRUE(before) << "the verifier gave too few verdicts before the kill";
    ASSERT_TRUE(after) << "the verifier did not come back on the promoted standby";
    EXPECT_GT(clients.unanswered(), 0u) << "no request met the failover";

    // On the promoted standby.
    const size_t accepted = expect_each_record_taken_once(standby.database_url(database), key, records, seen);
    EXPECT_GE(accepted, VALID_BEFORE + VALID_AFTER);
    std::cerr << seen.size() << " checks, " << accepted << " valid, " << clients.unanswered()
              << " requests without a verdict\n";
}

// A commit that no synchronous standby confirms is no verdict: the client
// gives up when its own bound passes, with the outcome unknown, and answers
// nothing. Such a leader may be one whose standby was promoted while it
// hung; what it alone holds is lost when it rejoins. Whatever ends the
// wait on the server's side (a cancel) would keep the commit on this node
// and report success with a mere warning, so nothing may: not even the
// server's statement_timeout, here the URL's and shorter than the client's
// bound, which PostgreSQL ends before a commit begins to wait.
TEST(Failover, ACommitNoStandbyConfirmedGivesNoVerdict)
{
    temp_dir dir;
    postgres_server primary({.tcp = true, .standby_of = 0, .settings = {}, .base_backup = {}, .restore_command = {}});
    const std::string url = primary.new_database("lonely");
    const auto [key, file, token] = provision_one_unit(url, dir, 1024);
    const bytes records = read_file(file);
    const auto st = store::open(url + "&options=-c%20statement_timeout%3D300", false,
                                {.timeout = std::chrono::milliseconds(2000), .changes = {}});
    const fleet f(read_file(key));
    const issued_challenge c = st->issue(std::string("SN-1"), clock_ms(), 60);
    {
        const auto db = open_postgres(url);
        db->exec("ALTER SYSTEM SET synchronous_standby_names = 'keyresp_absent'");
        db->exec("SELECT pg_reload_conf()");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bytes nonce(NONCE_SIZE, 1);
    const std::string answer = model_base64_encode(
        model_f1_answer(record_at(records, *c.index), nonce, *model_base64_decode(c.challenge)));
    const auto started = std::chrono::steady_clock::now();
    try {
        const check_outcome out = st->check(f, c.id, *parse_f1_answer(answer), clock_ms(), 5);
        ADD_FAILURE() << "a verdict with no standby's word: " << verdict_name(out.result);
    } catch (const store_error& e) {
        EXPECT_EQ(e.fault, store_fault::unavailable) << e.message;
    }
    // The client's bound, not the server's, ended the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    // Undone, the server answers again; the wait left behind ends with it.
    const auto db = open_postgres(url);
    db->exec("ALTER SYSTEM RESET synchronous_standby_names");
    db->exec("SELECT pg_reload_conf()");
}

}  // namespace
