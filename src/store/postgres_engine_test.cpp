// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The PostgreSQL engine against real servers: a primary, its standby
// promoted over it, and the former primary still taking writes, as when
// a leader that hung wakes and leads again over a later one.
#include "store/postgres_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/postgres_server.h"

namespace {

std::string url_of(int port)
{
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/fleet?connect_timeout=2";
}

// The store_error that opening `url` ends with, or none.
std::optional<store_error> refusal(const std::string& url)
{
    try {
        open_postgres(url, std::chrono::seconds(5));
    } catch (const store_error& e) {
        return e;
    }
    return std::nullopt;
}

// A password is refused wherever libpq would read it from the string;
// the refusal never repeats it.
TEST(PostgresEngine, AStoreUrlWithAPasswordIsRefusedBeforeConnecting)
{
    const struct {
        const char* url;
        bool password;
    } rows[] = {
        {"postgresql://keyresp:hunter2@db1/fleet", true},
        {"postgresql://keyresp@db1/fleet?password=hunter2", true},
        {"postgresql://keyresp@db1/fleet?sslmode=require&password=hunter2", true},
        {"host=db1 dbname=fleet password=hunter2", true},
        {"postgresql://keyresp@db1,db2,db3/fleet?target_session_attrs=read-write", false},
        {"postgresql://keyresp:@db1/fleet", false},  // an empty one is none
        {"host=db1 dbname=fleet", false},
        {"postgresql://[not a url", false},  // libpq's own error, when it connects
    };
    for (const auto& r : rows) {
        EXPECT_EQ(holds_password(r.url), r.password) << r.url;
        if (r.password) {
            try {
                open_postgres(r.url, std::chrono::milliseconds(1000));
                ADD_FAILURE() << r.url << " was taken";
            } catch (const admin_error& e) {
                EXPECT_NE(e.message.find("password file"), std::string::npos) << e.message;
                EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
            }
        }
    }
}

TEST(PostgresEngine, RefusesAServerWhoseTimelineWentBackAndNoOtherCluster)
{
    postgres_server primary({.tcp = true, .standby_of = 0, .settings = {}, .base_backup = {}, .restore_command = {}});
    primary.new_database("fleet");
    postgres_server standby(
        {.tcp = true, .standby_of = primary.port(), .settings = {}, .base_backup = {}, .restore_command = {}});
    EXPECT_FALSE(refusal(url_of(primary.port()))) << "timeline 1, the first reached";

    standby.promote();
    // Until the promotion ends, a connection reaches a standby.
    for (int i = 0; i < 200; i++) {
        try {
            const auto db = open_postgres(url_of(standby.port()), std::chrono::seconds(5));
            const sql_result r = db->exec("SELECT pg_is_in_recovery()::text");
            if (!r.rows.empty() && r.rows[0].at(0) == std::optional<std::string>("false")) {
                break;
            }
        } catch (const store_error&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(refusal(url_of(standby.port()))) << "timeline 2 follows timeline 1";

    // The former primary still takes writes, on timeline 1.
    const std::optional<store_error> refused = refusal(url_of(primary.port()));
    ASSERT_TRUE(refused) << "the former leader's timeline 1 was taken after timeline 2";
    EXPECT_EQ(refused->fault, store_fault::unavailable);
    EXPECT_NE(refused->message.find("went back from timeline 2 to 1"), std::string::npos) << refused->message;
    EXPECT_TRUE(refusal(url_of(primary.port()))) << "refused once, taken the next time";

    // Another cluster is on timeline 1 of its own.
    postgres_server other({.tcp = true, .standby_of = 0, .settings = {}, .base_backup = {}, .restore_command = {}});
    other.new_database("fleet");
    EXPECT_FALSE(refusal(url_of(other.port()))) << "a cluster of its own, refused for another's timeline";
}

}  // namespace
