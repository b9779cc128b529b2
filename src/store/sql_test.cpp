// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The transaction every store operation runs in, on a real SQLite file:
// what it commits, what a failure undoes, when it tries again.
#include "store/sql.h"

#include <gtest/gtest.h>

#include "store/sqlite_engine.h"
#include "support/fixtures.h"

namespace {

[[noreturn]] void fail_with(store_fault fault)
{
    store_failure(fault, "as the test says");
}

int64_t count(sql_connection& db)
{
    return as_int(db.exec("SELECT COUNT(*) FROM t").rows.at(0).at(0));
}

TEST(Sql, ATransactionIsWholeOrUndoneAndOnlyALostRaceIsTriedAgain)
{
    temp_dir dir;
    auto db = open_sqlite(dir.file("t.db"), true);
    db->exec("CREATE TABLE t (n INTEGER)");

    EXPECT_EQ(in_transaction(*db, [&] { return db->exec("INSERT INTO t VALUES (1)").affected; }), 1);
    EXPECT_EQ(count(*db), 1);

    // A race lost twice, then won: the writes of the lost attempts are gone.
    int attempts = 0;
    in_transaction(*db, [&] {
        db->exec("INSERT INTO t VALUES (2)");
        if (++attempts < 3) {
            fail_with(store_fault::busy);
        }
        return 0;
    });
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(count(*db), 2);

    const struct {
        store_fault fault;
        int attempts;
    } failures[] = {
        {store_fault::busy, TRANSACTION_ATTEMPTS},  // lost every time: given up
        {store_fault::unavailable, 1},
        {store_fault::constraint, 1},
        {store_fault::failed, 1},
    };
    for (const auto& f : failures) {
        attempts = 0;
        try {
            in_transaction(*db, [&]() -> int {
                attempts++;
                db->exec("INSERT INTO t VALUES (3)");
                fail_with(f.fault);
            });
            ADD_FAILURE() << "no failure came through";
        } catch (const store_error& e) {
            EXPECT_EQ(e.fault, f.fault);
        }
        EXPECT_EQ(attempts, f.attempts) << static_cast<int>(f.fault);
        EXPECT_EQ(count(*db), 2) << "a failed transaction left a row";
    }

    // Whatever else is thrown rolls back too, and is not tried again.
    attempts = 0;
    EXPECT_THROW(in_transaction(*db, [&]() -> int {
                     attempts++;
                     db->exec("INSERT INTO t VALUES (4)");
                     input_error("refused");
                 }),
                 admin_error);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(count(*db), 2);
}

TEST(Sql, NumbersAreWholeOrRefused)
{
    EXPECT_EQ(as_int(std::string("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(as_int(std::string("42")), 42);
    for (const sql_value& v : {sql_value{}, sql_value{""}, sql_value{"12x"}, sql_value{"1.5"},
                              sql_value{"9223372036854775808"}}) {
        EXPECT_THROW(as_int(v), store_error) << v.value_or("NULL");
    }
}

}  // namespace
