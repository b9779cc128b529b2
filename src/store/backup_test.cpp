// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Copies of a store and the fence after restoring one.
#include "support/store_fixture.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

namespace {

const audit_entry FENCE{NOW, "ops", "fence", "all units"};

// Each unit moves on by what the limit allows from the copy's time to now
// (a minute's burst, then a minute's worth for each minute begun), at
// most to its end; every open challenge closes; the copy's time is used
// once.
TEST_P(StoreTest, TheFenceMovesEachUnitPastWhatCouldHaveBeenHandedOut)
{
    provision("SN-1", 1024);
    provision("SN-2", 1024);
    const issued_challenge open = st->issue("SN-1", NOW, TTL);
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    EXPECT_THROW(st->fence(std::nullopt, NOW, 6, FENCE), admin_error) << "no copy's time, no --since";
    EXPECT_THROW(st->fence(NOW + 1, NOW, 6, FENCE), admin_error) << "a copy from the future";

    const struct {
        int64_t since;
        unsigned per_minute;
        uint32_t moved;
    } cases[] = {
        {NOW, 6, 6},                  // no time at all: the burst
        {NOW - 1, 6, 12},             // a minute begun
        {NOW - 60'000, 6, 12},        // a whole one
        {NOW - 60'001, 6, 18},
        {NOW - 3'600'000, 100, 1024}, // more than the unit has: its end
    };
    uint32_t at = 1;  // SN-1 handed out record 0
    for (const auto& c : cases) {
        const fence_outcome out = st->fence(c.since, NOW, c.per_minute, FENCE);
        const uint32_t expected = std::min<uint32_t>(at + c.moved, 1024);
        EXPECT_EQ(out.records, c.moved == 1024 ? 6'100 : c.moved) << c.since;
        EXPECT_EQ(st->unit("SN-1")->next_index, expected) << c.since;
        at = expected;
    }
    EXPECT_EQ(st->unit("SN-2")->next_index, 1024u);
    EXPECT_EQ(check(open, answer(record(*st->unit("SN-1"), 0), open)).result, verdict::challenge_used);
    EXPECT_EQ(check(anonymous, answer(record(*st->unit("SN-2"), 5), anonymous)).result, verdict::challenge_used);
    EXPECT_EQ(st->audit_trail().size(), std::size(cases));
}

TEST(StoreBackup, ACopyTakenWhileAnotherProcessWritesIsWholeAndKnowsItsTime)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const fleet f(FLEET_KEY);
    {
        auto st = store::open(url, true);
        st->bind_fleet(f, true);
        st->register_unit("SN-1", st->reserve_unit_number("SN-1", false), 419'430, false);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::thread writer([&] {
        auto st = store::open(url, false);
        while (!stop) {
            st->issue(issued % 2 == 0 ? std::optional<std::string>("SN-1") : std::nullopt, clock_ms(), TTL);
            issued++;
        }
    });
    while (issued < 50) {
        std::this_thread::yield();
    }
    const int64_t before = clock_ms();
    store::backup(url, dir.file("copy.db"));
    const int64_t after = clock_ms();
    stop = true;
    writer.join();

    auto copy = open_sqlite(dir.file("copy.db"), false);
    EXPECT_EQ(copy->exec("PRAGMA integrity_check").rows.at(0).at(0), "ok");
    // One moment's state: the counter and the identified challenges agree.
    const int64_t handed_out = as_int(copy->exec("SELECT next_index FROM units").rows.at(0).at(0));
    EXPECT_EQ(as_int(copy->exec("SELECT COUNT(*) FROM challenges WHERE unit_number IS NOT NULL").rows.at(0).at(0)),
              handed_out);
    EXPECT_GT(handed_out, 0);
    const int64_t taken = as_int(copy->exec("SELECT taken_at FROM restore_point").rows.at(0).at(0));
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, after);
    EXPECT_EQ(std::filesystem::status(dir.file("copy.db")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_THROW(store::backup(url, dir.file("copy.db")), admin_error) << "over an existing file";
    EXPECT_THROW(store::backup(shared_postgres().new_database(), dir.file("pg.db")), admin_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pg.db")));
}

}  // namespace
