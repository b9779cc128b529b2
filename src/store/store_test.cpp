// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store as a whole: opening what is ours and refusing what is not,
// readiness.
#include "support/store_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace {

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest,
                         ::testing::Values(store_case{sql_engine::sqlite, false}, store_case{sql_engine::postgresql, false},
                                           store_case{sql_engine::sqlite, true}, store_case{sql_engine::postgresql, true}),
                         [](const auto& p) { return ::testing::PrintToString(p.param); });

// The largest unit derives and answers to its last record and no further;
// unit numbers stop exactly at 2^45.
// A readiness probe writes, and leaves the fleet as it found it: the
// next unit gets the next number.
TEST_P(StoreTest, AReadinessProbeUsesUpNothing)
{
    const uint64_t first = provision("SN-1").unit_number;
    st->ready();
    st->ready();
    EXPECT_EQ(provision("SN-2").unit_number, first + 1);
}

// A file that is not a store of ours is left as it was: nothing is
// written before the schema is found. A store made here is its owner's
// alone, its journal files too.
TEST(Store, LeavesAForeignFileUntouchedAndMakesItsOwnPrivate)
{
    temp_dir dir;
    write_file(dir.file("empty.db"), {});
    {
        auto other = open_sqlite(dir.file("other.db"), true);
        other->exec("CREATE TABLE notes (text TEXT)");
        other->exec("INSERT INTO notes VALUES ('mine')");
    }
    const bytes other_before = read_file(dir.file("other.db"));
    for (const char* name : {"empty.db", "other.db"}) {
        const bytes before = read_file(dir.file(name));
        for (const bool create : {false, true}) {
            try {
                store::open("sqlite:" + dir.file(name), create);
                ADD_FAILURE() << name << " was taken";
            } catch (const admin_error& e) {
                EXPECT_NE(e.message.find("holds no keyresp store"), std::string::npos) << e.message;
            }
            EXPECT_EQ(read_file(dir.file(name)), before) << name;
            EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(name) + "-wal"))) << name;
        }
    }
    EXPECT_EQ(read_file(dir.file("other.db")), other_before);

    const mode_t umask_was = umask(0);
    auto made = store::open("sqlite:" + dir.file("fleet.db"), true);
    made->bind_fleet(fleet(FLEET_KEY), true);
    umask(umask_was);
    for (const char* name : {"fleet.db", "fleet.db-wal", "fleet.db-shm"}) {
        EXPECT_EQ(std::filesystem::status(dir.file(name)).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    }
}

// A store that answers but takes no writes is not ready.
TEST(Store, ReadyOnlyWhenItTakesWrites)
{
    const std::string url = shared_postgres().new_database();
    {
        auto st = store::open(url, true);
        st->bind_fleet(fleet(FLEET_KEY), true);
        EXPECT_NO_THROW(st->ready());
    }
    const size_t from = url.find("@/") + 2;
    const std::string name = url.substr(from, url.find('?') - from);
    open_postgres(url)->exec("ALTER DATABASE " + name + " SET default_transaction_read_only = on");
    auto st = store::open(url, false);
    EXPECT_TRUE(st->unit("SN-1") == std::nullopt) << "it answers";
    EXPECT_THROW(st->ready(), store_error);
}

// A disk that takes no more writes (here: no file may grow, which root
// cannot override as it can a file's mode): the store still answers
// reads, and is not ready.
TEST(Store, NotReadyWhenTheDiskTakesNoMoreWrites)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    {
        auto st = store::open(url, true);
        st->bind_fleet(fleet(FLEET_KEY), true);
    }
    auto st = store::open(url, false);
    EXPECT_NO_THROW(st->ready());
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        if (st->unit("SN-1") != std::nullopt) {
            _exit(3);
        }
        try {
            st->ready();
            _exit(1);
        } catch (const store_error&) {
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: ready with a full disk; 2: not a store_error; 3: reads failed";
}

TEST(Store, ExpiriesAsUtcText)
{
    EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_time(1'800'000'000'123), "2027-01-15T08:00:00.123Z");
    EXPECT_EQ(utc_time(951'782'400'007), "2000-02-29T00:00:00.007Z");
    // Read back, with or without the milliseconds.
    EXPECT_EQ(parse_utc_time("2027-01-15T08:00:00.123Z"), 1'800'000'000'123);
    EXPECT_EQ(parse_utc_time("2000-02-29T00:00:00Z"), 951'782'400'000);
    for (const char* text : {"", "2027-01-15", "2027-01-15T08:00:00", "2027-01-15T08:00:00+01:00",
                             "2027-01-15T08:00:00.12Z", "2027-02-29T00:00:00Z", "2027-01-15T08:00:00Z ",
                             "2027-13-01T00:00:00Z"}) {
        EXPECT_EQ(parse_utc_time(text), std::nullopt) << text;
    }
}

TEST(Store, RefusesWhatDoesNotAnswer)
{
    temp_dir dir;
    const auto fault_of = [](const std::string& url, bool create) {
        try {
            store::open(url, create);
        } catch (const store_error& e) {
            return static_cast<int>(e.fault);
        } catch (const admin_error&) {
            return -1;
        }
        return -2;
    };
    EXPECT_EQ(fault_of("sqlite:" + dir.file("missing.db"), false), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(fault_of("sqlite:" + dir.file("no/such/dir.db"), true), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(fault_of(shared_postgres().dead_url(), false), static_cast<int>(store_fault::unavailable));
    for (const char* url : {"", "sqlite:", "mysql://x", "postgresq://u:secret@h/db", "/tmp/fleet.db"}) {
        EXPECT_EQ(fault_of(url, true), -1) << url;
    }
    // A file that is no SQLite database; a database without a fleet.
    write_file(dir.file("text.db"), bytes(4096, 'x'));
    EXPECT_EQ(fault_of("sqlite:" + dir.file("text.db"), true), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(read_file(dir.file("text.db")), bytes(4096, 'x'));
    EXPECT_EQ(fault_of(shared_postgres().new_database(), false), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

}  // namespace
