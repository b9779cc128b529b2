// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's gauges: each unit counted in its band and its states, and a
// walk of a real store, a page at a time, that ends with every unit
// counted once.
#include "verifier/census.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <thread>

#include "support/fixtures.h"

namespace {

// Checks the tally, its text and the walking thread. The first test gives fleet_tally::add one
// hand-made unit at a time and compares what census_text writes before and after a first walk. The
// other two run a census over a SQLite store in a temp_dir and poll text() until the awaited gauge
// shows, since the walk goes on in its own thread at a page a second. The last also sends stderr
// to a file, to count the log's lines.
TEST(Census, EachUnitCountsInItsBandAndItsStates)
{
    struct row {
        uint32_t left;
        bool locked, retired, pending;
        size_t band;  // nothing in a band when retired
    };
    // Both sides of each floor are here: 0 and 1, 99 and 100, 999 and 1000, 9999 and 10000. The
    // retired row's 99 is no index of by_records_left, so the loop below expects 0 in each band.
    const row cases[] = {
        {0, false, false, false, 0},    {1, false, false, false, 1},   {99, true, false, false, 1},
        {100, false, false, true, 2},   {999, false, false, false, 2}, {1000, false, false, false, 3},
        {9999, false, false, false, 3}, {10000, false, false, false, 4}, {419430, false, false, false, 4},
        {5, false, true, true, 99},
    };
    for (const row& c : cases) {
        unit_status u;
        u.records_left = c.left;
        u.locked = c.locked;
        if (c.retired) {
            u.retired_at_ms = 1;
        }
        if (c.pending) {
            u.pending = pending_file{};
        }
        fleet_tally t;
        t.add(u);
        EXPECT_EQ(t.units, 1u);
        EXPECT_EQ(t.locked, c.locked ? 1u : 0u);
        EXPECT_EQ(t.retired, c.retired ? 1u : 0u);
        EXPECT_EQ(t.renewal_pending, c.pending ? 1u : 0u);
        for (size_t b = 0; b < BAND_FLOORS.size(); b++) {
            EXPECT_EQ(t.by_records_left[b], b == c.band ? 1u : 0u) << c.left << " in band " << b;
        }
    }
    EXPECT_EQ(census_text(std::nullopt, 0, 250),
              "# HELP keyresp_fleet_census_units_per_second Units the census walk counts a second.\n"
              "# TYPE keyresp_fleet_census_units_per_second gauge\nkeyresp_fleet_census_units_per_second 250\n")
        << "no fleet gauges before a first walk, only its rate";
    fleet_tally t;
    // Five different counts, so that a band written under another's label would show.
    t.by_records_left = {1, 2, 3, 4, 5};
    const std::string text = census_text(t, 1'800'000'000'500, 250);
    for (const char* line : {"keyresp_fleet_units_records_left{band=\"0\"} 1\n",
                             "keyresp_fleet_units_records_left{band=\"1-99\"} 2\n",
                             "keyresp_fleet_units_records_left{band=\"10000+\"} 5\n",
                             "keyresp_fleet_census_timestamp_seconds 1800000000.500\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// 25 units walked 10 a page: three pages, a second apart, then the gauges.
TEST(Census, AWalkOfTheStoreCountsEveryUnitOnce)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    {
        const fleet f(byte_string(FLEET_KEY_SIZE, 0x11));
        auto st = store::open(url, true);
        st->bind_fleet(f, true);
        for (int i = 0; i < 25; i++) {
            const std::string serial = "SN-" + std::to_string(i);
            st->register_unit(serial, st->reserve_unit_number(serial, false), 1024, false);
        }
        // SN-3 stays in the store: it counts in units, which makes 25, but in no band, which
        // leaves 24.
        st->retire("SN-3", std::string("scrapped"));
    }
    const census c(url, {}, 10);
    std::string text;
    // Waits up to ten seconds for a walk that needs about two. The space after the name keeps
    // keyresp_fleet_units_records_left from matching.
    for (int i = 0; i < 100 && text.find("keyresp_fleet_units ") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        text = c.text();
    }
    EXPECT_NE(text.find("keyresp_fleet_units 25\n"), std::string::npos) << text;
    EXPECT_NE(text.find("keyresp_fleet_units_records_left{band=\"1000-9999\"} 24\n"), std::string::npos) << text;
    EXPECT_NE(text.find("keyresp_fleet_units_retired 1\n"), std::string::npos) << text;
}

// A walk that cannot read the store says so once, at warning, and once
// more when the store answers again: a store that stays down does not
// fill the log a line a second.
TEST(Census, AFailingWalkIsToldOnceAndItsEndOnce)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const std::string log = dir.file("log");
    // A second descriptor for the real stderr, which the dup2 below would otherwise lose.
    const int kept = dup(STDERR_FILENO);
    const int to = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(to, 0);
    dup2(to, STDERR_FILENO);
    {
        const census c(url, {}, 10);  // no store there yet
        // Long enough for about three tries at a store that is not there, of which the log may
        // tell only the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto st = store::open(url, true);
        st->bind_fleet(fleet(byte_string(FLEET_KEY_SIZE, 0x11)), true);
        st->register_unit("SN-1", st->reserve_unit_number("SN-1", false), 1024, false);
        std::string text;
        // Looks for the count 1, not just for the gauge: a walk that falls between the store's
        // opening and the unit's registering could end with 0 units.
        for (int i = 0; i < 50 && text.find("keyresp_fleet_units 1\n") == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            text = c.text();
        }
    }
    // By now the census is destroyed and its thread joined. The notice is logged after the gauges
    // are published, so text() can show the unit before that line is written; the join makes sure
    // it is in the file.
    dup2(kept, STDERR_FILENO);
    close(kept);
    close(to);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count("keyresp-verifier: census: a page of units could not be read"), 1u) << said;
    EXPECT_EQ(count("keyresp-verifier: census: the store answers again"), 1u) << said;
}

}  // namespace
