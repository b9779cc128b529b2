// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Answers judged together: the same verdicts and the same store as the
// answers one at a time on another store (the oracle), two round trips
// and one commit for a wave on PostgreSQL, and racing connections that
// accept each record once.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "support/store_fixture.h"

namespace {

// What a check's outcome is, comparable across stores.
std::string outcome_text(const batch_outcome& o)
{
    if (std::holds_alternative<store_error>(o)) {
        return "cannot judge";
    }
    const check_outcome& c = std::get<check_outcome>(o);
    return std::string(verdict_name(c.result)) + " " + c.unit.value_or("-") + " " +
           (c.index ? std::to_string(*c.index) : "-");
}

// An answer described apart from any store: which challenge it answers
// (by its place in the list issued), from which record, with its CRC right
// or not.
struct planned_answer {
    int challenge = -1;  // -1: an id never issued
    int unit = 0;        // of the units provisioned; IMPORTED: the imported one
    uint32_t index = 0;
    bool right_crc = true;
};
constexpr int UNITS = 6;
constexpr int IMPORTED = UNITS;
constexpr uint32_t BROKEN_SEAL = 5;  // the imported record whose seal no longer opens

struct fleet_copy {
    store& st;
    std::vector<unit_status> units;
    std::vector<std::optional<issued_challenge>> challenges;
};

TEST_P(StoreTest, ABatchJudgesAsTheSameAnswersOneAtATime)
{
    const auto oracle = store::open("sqlite:" + dir.file("oracle.db"), true);
    oracle->bind_fleet(f, true);
    const byte_string file = make_records(1024, 3);
    fleet_copy both[2]{{*st, {}, {}}, {*oracle, {}, {}}};
    for (fleet_copy& c : both) {
        for (int u = 0; u < UNITS; u++) {
            const std::string serial = "SN-" + std::to_string(u);
            c.units.push_back(c.st.register_unit(serial, c.st.reserve_unit_number(serial, false), 1024, false));
        }
        c.units.push_back(c.st.import_unit(f, "OLD-1", file, false, "test"));
    }
    for (size_t u = 0; u <= UNITS; u++) {
        ASSERT_EQ(both[0].units[u].unit_number, both[1].units[u].unit_number);
    }
    // Record 5's seal replaced by record 6's, in both stores.
    for (const auto& db : {raw(), open_sqlite(dir.file("oracle.db"), false)}) {
        const sql_result seeds = db->exec("SELECT sealed_seed FROM imported_records ORDER BY record_index");
        db->exec("UPDATE imported_records SET sealed_seed = $1 WHERE record_index = $2",
                 {*seeds.rows.at(6).at(0), int64_t{BROKEN_SEAL}});
    }
    const auto record_of = [&](const fleet_copy& c, const planned_answer& p) {
        if (p.unit == IMPORTED) {
            return byte_string(file.begin() + p.index * 10, file.begin() + p.index * 10 + 10);
        }
        return record(c.units[static_cast<size_t>(p.unit)], p.index);
    };

    std::mt19937 random(20261218);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 6; round++) {
        // Challenges: identified for a unit, or anonymous.
        std::vector<int> plan_units;
        for (int k = 0; k < 24; k++) {
            plan_units.push_back(below(3) == 0 ? -1 : below(UNITS + 1));
        }
        for (fleet_copy& c : both) {
            c.challenges.clear();
            for (const int u : plan_units) {
                try {
                    c.challenges.push_back(
                        c.st.issue(u < 0 ? std::nullopt : std::optional(c.units[static_cast<size_t>(u)].serial), NOW, TTL));
                } catch (const issue_refused&) {
                    c.challenges.emplace_back();  // a locked unit
                }
            }
        }
        std::vector<planned_answer> plan;
        for (int k = 0; k < 24; k++) {
            if (!both[0].challenges[static_cast<size_t>(k)]) {
                ASSERT_FALSE(both[1].challenges[static_cast<size_t>(k)]);
                continue;
            }
            const issued_challenge& c = *both[0].challenges[static_cast<size_t>(k)];
            ASSERT_EQ(c.index, both[1].challenges[static_cast<size_t>(k)]->index);
            planned_answer p{k, below(UNITS + 1), static_cast<uint32_t>(below(40)), below(6) != 0};
            if (c.index && below(3) != 0) {
                p.unit = plan_units[static_cast<size_t>(k)];  // the record handed out, mostly
                p.index = *c.index;
            }
            if (below(12) == 0) {
                p.challenge = -1;
            }
            plan.push_back(p);
            if (below(6) == 0) {
                plan.push_back(plan[static_cast<size_t>(below(static_cast<int>(plan.size())))]);  // the same again
            }
            if (below(6) == 0) {
                // The same challenge answered again from another record,
                // in the batch or a later one: challenge_used.
                plan.push_back({p.challenge, below(UNITS + 1), static_cast<uint32_t>(40 + below(40)), true});
            }
        }
        ASSERT_FALSE(plan.empty());
        // An answer that cannot be judged (a seal that does not open), to a
        // challenge answered before, then that challenge answered again:
        // what could not be judged gives back no challenge it did not take.
        const int answered = plan.front().challenge < 0 ? plan.back().challenge : plan.front().challenge;
        plan.push_back({answered, IMPORTED, BROKEN_SEAL, true});
        plan.push_back({answered, plan.front().unit, 80 + static_cast<uint32_t>(round), true});

        std::vector<std::string> seen[2];
        for (int s = 0; s < 2; s++) {
            fleet_copy& c = both[s];
            std::vector<check_item> items;
            for (const planned_answer& p : plan) {
                // An id never issued is answered as if to the first challenge issued.
                const auto issued = std::find_if(c.challenges.begin(), c.challenges.end(),
                                                 [](const auto& ch) { return ch.has_value(); });
                const issued_challenge& ch = p.challenge < 0 ? **issued : *c.challenges[static_cast<size_t>(p.challenge)];
                items.push_back({p.challenge < 0 ? std::string(32, '0') : ch.id,
                                 answer(record_of(c, p), ch, p.right_crc)});
            }
            if (s == 1) {
                for (const check_item& item : items) {  // the oracle: one at a time
                    try {
                        seen[s].push_back(outcome_text(c.st.check(f, item.challenge_id, item.answer, NOW, 3)));
                    } catch (const store_error& e) {
                        seen[s].push_back(outcome_text(e));
                    }
                }
                continue;
            }
            for (size_t from = 0; from < items.size();) {
                const size_t n = std::min(items.size() - from, static_cast<size_t>(1 + below(16)));
                const std::vector<check_item> batch(items.begin() + static_cast<long>(from),
                                                    items.begin() + static_cast<long>(from + n));
                for (const batch_outcome& o : c.st.check_batch(f, batch, NOW, 3)) {
                    seen[s].push_back(outcome_text(o));
                }
                from += n;
            }
        }
        ASSERT_EQ(seen[0], seen[1]) << "round " << round;
        for (size_t u = 0; u <= UNITS; u++) {
            const unit_status a = *both[0].st.unit(both[0].units[u].serial);
            const unit_status b = *both[1].st.unit(both[1].units[u].serial);
            ASSERT_EQ(std::tie(a.failures, a.locked, a.records_left), std::tie(b.failures, b.locked, b.records_left))
                << a.serial << " round " << round << " " << ::testing::PrintToString(seen[0]);
        }
    }
    for (size_t u = 0; u <= UNITS; u++) {
        const unit_status a = *both[0].st.unit(both[0].units[u].serial);
        const unit_status b = *both[1].st.unit(both[1].units[u].serial);
        EXPECT_EQ(std::tie(a.failures, a.locked, a.records_left), std::tie(b.failures, b.locked, b.records_left))
            << a.serial;
    }
    const char* const count = "SELECT count(*) FROM spent_records";
    EXPECT_EQ(raw()->exec(count).rows, open_sqlite(dir.file("oracle.db"), false)->exec(count).rows);
}

// A real PostgreSQL connection, with the store's round trips counted: a
// statement, a group of statements sent together, and a commit (with
// the writes that go with it) are one each.
class counted_connection final : public sql_connection {
public:
    explicit counted_connection(std::unique_ptr<sql_connection> db) : db_(std::move(db)) {}
    sql_engine engine() const override { return db_->engine(); }
    void begin() override { db_->begin(); }
    void commit() override
    {
        round_trips++;
        db_->commit();
    }
    void rollback() noexcept override { db_->rollback(); }
    sql_result exec(const std::string& sql, const std::vector<sql_param>& params) override
    {
        round_trips++;
        return db_->exec(sql, params);
    }
    std::vector<sql_result> exec_all(const std::vector<sql_statement>& statements) override
    {
        round_trips++;
        return db_->exec_all(statements);
    }
    void exec_at_commit(const sql_statement& statement) override { db_->exec_at_commit(statement); }

    std::atomic<int> round_trips{0};

private:
    std::unique_ptr<sql_connection> db_;
};

TEST_P(StoreTest, OnPostgreSqlAWaveOfChecksIsTwoRoundTripsAndOneCommit)
{
    if (GetParam().engine != sql_engine::postgresql || GetParam().in_token) {
        GTEST_SKIP() << "the round trips of PostgreSQL";
    }
    std::vector<unit_status> units;
    for (int u = 0; u < 40; u++) {
        units.push_back(provision("SN-" + std::to_string(u)));
    }
    auto counted = std::make_unique<counted_connection>(open_postgres(url));
    counted_connection& db = *counted;
    store s(std::move(counted));
    std::vector<check_item> items;
    for (size_t u = 0; u < units.size(); u++) {
        const issued_challenge c = st->issue(u % 2 == 0 ? std::optional(units[u].serial) : std::nullopt, NOW, TTL);
        items.push_back({c.id, answer(record(units[u], c.index.value_or(7)), c, u % 4 != 1)});
    }
    // A clone of a record that answered before: refused from what the
    // reads found, not by the unique key failing the wave.
    const unit_status other = provision("SN-CLONED");  // a unit of its own: one wave
    const issued_challenge first = st->issue(std::nullopt, NOW, TTL);
    ASSERT_EQ(check(first, answer(record(other, 9), first)).result, verdict::valid);
    const issued_challenge clone = st->issue(std::nullopt, NOW, TTL);
    items.push_back({clone.id, answer(record(other, 9), clone)});
    s.bind_fleets(f);  // a connection learns its keys' generations once
    db.round_trips = 0;
    const std::vector<batch_outcome> out = s.check_batch(f, items, NOW, 5);
    EXPECT_EQ(db.round_trips, 2);
    for (size_t u = 0; u < units.size(); u++) {
        EXPECT_EQ(std::get<check_outcome>(out[u]).result, u % 4 == 1 ? verdict::wrong_crc : verdict::valid) << u;
    }
    EXPECT_EQ(std::get<check_outcome>(out.back()).result, verdict::record_spent);
    // One answer alone: two round trips where it took one a statement.
    const issued_challenge c = st->issue(units[0].serial, NOW, TTL);
    db.round_trips = 0;
    EXPECT_EQ(s.check(f, c.id, answer(record(units[0], *c.index), c), NOW, 5).result, verdict::valid);
    EXPECT_EQ(db.round_trips, 2);
}

// Connections racing batches of the same answers in different orders:
// each answer is judged by one of them (the others find its challenge
// used), each record is accepted once, and no batch fails on a lock.
TEST_P(StoreTest, RacingBatchesAcceptEachRecordOnce)
{
    if (GetParam().in_token) {
        GTEST_SKIP() << "the keys are not what races";
    }
    const unit_status u = provision("SN-1", 4096);
    std::vector<check_item> items;
    uint32_t anonymous = 0;
    for (uint32_t i = 0; i < 300; i++) {
        const issued_challenge c = st->issue(i % 3 == 0 ? std::optional<std::string>("SN-1") : std::nullopt, NOW, TTL);
        // 200 anonymous answers from 150 records: a quarter are clones.
        const uint32_t index = c.index ? *c.index : 1000 + anonymous++ % 150;
        items.push_back({c.id, answer(record(u, index), c)});
    }
    constexpr size_t RACERS = 4;
    std::vector<std::vector<std::string>> verdicts(RACERS, std::vector<std::string>(items.size()));
    std::vector<std::thread> racers;
    std::atomic<int> failures{0};
    for (size_t r = 0; r < RACERS; r++) {
        racers.emplace_back([&, r] {
            try {
                const auto mine = store::open(url, false);
                std::vector<size_t> order(items.size());
                for (size_t i = 0; i < order.size(); i++) {
                    order[i] = i;
                }
                std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(r)));
                for (size_t from = 0; from < order.size(); from += 25) {
                    std::vector<check_item> batch;
                    for (size_t i = from; i < from + 25; i++) {
                        batch.push_back(items[order[i]]);
                    }
                    const std::vector<batch_outcome> out = mine->check_batch(f, batch, NOW, 1000);
                    for (size_t i = 0; i < out.size(); i++) {
                        verdicts[r][order[from + i]] = outcome_text(out[i]);
                    }
                }
            } catch (const store_error&) {
                failures++;
            }
        });
    }
    for (std::thread& t : racers) {
        t.join();
    }
    ASSERT_EQ(failures, 0);
    std::map<std::string, int> valid;  // outcome text names the record: its unit and index
    for (size_t i = 0; i < items.size(); i++) {
        int judged = 0;
        for (size_t r = 0; r < RACERS; r++) {
            const std::string& v = verdicts[r][i];
            if (v.rfind("challenge_used", 0) == 0) {
                continue;
            }
            judged++;
            EXPECT_TRUE(v.rfind("valid", 0) == 0 || v.rfind("record_spent", 0) == 0) << v;
            if (v.rfind("valid", 0) == 0) {
                valid[v]++;
            }
        }
        EXPECT_EQ(judged, 1) << "answer " << i;
    }
    EXPECT_EQ(valid.size(), 100u + 150u);
    for (const auto& [v, times] : valid) {
        EXPECT_EQ(times, 1) << v;
    }
}

}  // namespace
