// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The Patroni cluster of the failover test brought back from pgBackRest's
// repository as docs/operating.md says, its lines run one at a time on the
// test's own nodes: first to the end of the repository, after two verifiers
// gave verdicts through a switchover and a lost leader, then to a time
// between the two. Each restore is fenced from the verifiers' changes
// files. Restored to the end, every answer called valid is still spent;
// restored to the earlier time, every answer called valid before it is;
// and either way the unit's next record lies past every record it gave out,
// so that nothing given out before the restore is given out again.
// Afterwards the cluster is whole again (a leader, a synchronous standby,
// both replicas streaming) and no node keeps the restore's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>

#include "store/store.h"
#include "support/checking_clients.h"
#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t CLIENTS_PER_VERIFIER = 2;
constexpr size_t VALID_BETWEEN = 100;  // verdicts before and after each fault
constexpr std::chrono::seconds BACK_WITHIN{120};
// A verdict this close to the chosen time may have committed on either
// side of it.
constexpr std::chrono::seconds AROUND_THE_TIME{2};
const char* const PAGE = "docs/operating.md";
const char* const UNIT = "SN-1";

// A time as PostgreSQL and pgBackRest read one: UTC, to the microsecond.
std::string postgres_time(std::chrono::system_clock::time_point at)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const std::time_t s = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1'000'000));
    return text;
}

bool starts(const std::string& line, const std::string& prefix)
{
    return line.rfind(prefix, 0) == 0;
}

class restore_drill {
public:
    restore_drill() : url_(cluster_.new_database()), fleet_(provision_one_unit(url_, dir_, 419'430))
    {
        records_ = read_file(fleet_.file);
        // The station's own changes file: it provisioned the unit before
        // the first base backup, and changes nothing after.
        std::ofstream{dir_.file("fleet.changes")};
    }

    // Two verifiers judge for clients until `during` returns; what the
    // clients saw. Each verifier writes a changes file of its own.
    std::vector<seen_check> serve(const std::function<void(checking_clients&)>& during)
    {
        std::vector<std::string> words{"--unit-challenges-per-minute", "3000", "--store-timeout", "2000"};
        std::vector<std::string> one = words;
        std::vector<std::string> two = words;
        one.insert(one.end(), {"--changes", changes_file(1)});
        two.insert(two.end(), {"--changes", changes_file(2)});
        verifier_process v1(url_, fleet_.key, dir_.file("log-1"), one);
        verifier_process v2(url_, fleet_.key, dir_.file("log-2"), two);
        checking_clients clients({&v1, &v2}, CLIENTS_PER_VERIFIER, fleet_.check_token, records_);
        EXPECT_TRUE(clients.wait_for_valid(VALID_BETWEEN, BACK_WITHIN)) << "no verdicts";
        during(clients);
        std::vector<seen_check> seen = clients.stop();
        EXPECT_EQ(v1.stop(), 0);
        EXPECT_EQ(v2.stop(), 0);
        return seen;
    }

    // The docs' restore run a line at a time, `restore` in place of its
    // plain restore line; since() is then the time the fence was given.
    void restore(const std::string& restore_line)
    {
        since_.clear();
        std::vector<int> on;  // the machines the lines below a heading are for
        bool admin = false;
        std::string since;
        for (const std::string& line : split_lines(doc_block(PAGE, "cluster-restore"))) {
            SCOPED_TRACE(line);
            if (line.empty()) {
                continue;
            }
            if (starts(line, "#")) {
                // "# On db2 and db3, once db1 leads:": the machines are
                // named before any "once".
                const std::string where = line.substr(0, line.find(" once "));
                on.clear();
                for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
                    if (where.find("db" + std::to_string(m + 1)) != std::string::npos) {
                        on.push_back(m);
                    }
                }
                admin = where.find("keyresp-admin station") != std::string::npos;
                continue;
            }
            if (starts(line, "systemctl") && line.find("keyresp-verifier") != std::string::npos) {
                continue;  // serve() starts and stops them
            }
            if (line == "systemctl stop patroni") {
                for (const int m : on) {
                    cluster_.stop_member(m);
                }
            } else if (line == "systemctl start patroni") {
                for (const int m : on) {
                    cluster_.start_member(m);
                }
                if (on == std::vector<int>{0}) {
                    ASSERT_TRUE(patroni_cluster::wait_for([&] { return cluster_.leader() == 0; }, BACK_WITHIN))
                        << "the restored node does not lead:\n"
                        << cluster_.describe();
                }
            } else if (admin) {
                ASSERT_TRUE(patroni_cluster::wait_for([&] { return cluster_.whole(); }, BACK_WITHIN))
                    << "no synchronous standby for the fence:\n"
                    << cluster_.describe();
                ASSERT_FALSE(since.empty()) << "no time printed before the fence";
                since_ = since;
                fence(line, since);
            } else {
                const bool restoring = starts(line, "runuser -u postgres -- pgbackrest") && line.find(" restore") != std::string::npos;
                for (const int m : on) {
                    const process_result r = cluster_.on_node(m, restoring ? restore_line : line, 3600);
                    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
                    if (starts(line, "date ")) {
                        since = r.out.substr(0, r.out.find('\n'));
                    }
                }
            }
        }
        EXPECT_FALSE(since_.empty()) << "the docs' restore has no fence";
        EXPECT_EQ(cluster_.leader(), 0) << "the restored node does not lead";
        for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
            const process_result r = cluster_.on_node(m, "runuser -u postgres -- psql -Atc 'SHOW restore_command'");
            EXPECT_EQ(r.out, "\n") << "db" << m + 1 << " keeps the restore's restore_command";
        }
    }

    const std::string& since() const { return since_; }

    // The unit's next record, as a verifier would hand it out now.
    uint32_t next_record() const
    {
        const auto st = store::open(url_, false);
        const issued_challenge c = st->issue(UNIT, clock_ms(), 60);
        return c.index.value_or(0);
    }

    patroni_cluster& cluster() { return cluster_; }
    const std::string& url() const { return url_; }
    const one_unit_fleet& fleet() const { return fleet_; }
    const bytes& records() const { return records_; }

private:
    patroni_cluster cluster_;
    temp_dir dir_;
    std::string url_;
    one_unit_fleet fleet_;
    bytes records_;
    std::string since_;

    std::string changes_file(int verifier) const { return dir_.file("verifier" + std::to_string(verifier) + ".changes"); }

    // The docs' fence line with the test's store, changes files and time.
    void fence(const std::string& line, const std::string& since)
    {
        const program_result r = run_admin(docs_fence_words(line, url_, dir_.path(), since), 300);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::cerr << "fence: " << r.out;
    }
};

// The highest record any check called valid.
uint32_t highest_valid(const std::vector<seen_check>& seen)
{
    uint32_t highest = 0;
    for (const seen_check& o : seen) {
        if (o.verdict == "valid" && !o.clone) {
            highest = std::max(highest, o.index);
        }
    }
    return highest;
}

TEST(PatroniRestore, TheRepositoryRestoredToItsEndOrAnEarlierTimeAndFencedReopensNothing)
{
    restore_drill drill;
    patroni_cluster& cluster = drill.cluster();
    std::chrono::system_clock::time_point chosen;
    clock_type::time_point chosen_here;
    std::vector<seen_check> before = drill.serve([&](checking_clients& clients) {
        ASSERT_TRUE(cluster.switchover(cluster.sync_standby()));
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, BACK_WITHIN));
        ASSERT_TRUE(patroni_cluster::wait_for([&] { return cluster.whole(); }, BACK_WITHIN)) << cluster.describe();
        chosen = std::chrono::system_clock::now();
        chosen_here = clock_type::now();
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, BACK_WITHIN));
        const int leader = cluster.leader();
        ASSERT_GE(leader, 0);
        cluster.kill_member(leader);
        EXPECT_TRUE(patroni_cluster::wait_for(
            [&] { return cluster.leader() >= 0 && cluster.leader() != leader; }, std::chrono::seconds(60)));
        cluster.start_member(leader);
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, BACK_WITHIN));
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return cluster.whole(); }, BACK_WITHIN)) << cluster.describe();
    });
    // Every verdict given is in the repository once the segment it is in
    // is: check switches to a new segment and waits for the last.
    const int leader = cluster.leader();
    ASSERT_GE(leader, 0);
    const process_result check = cluster.pgbackrest(leader, {"check"});
    ASSERT_EQ(check.exit_code, 0) << check.out << check.err;

    const std::vector<std::string> plain = split_lines(doc_block(PAGE, "cluster-restore"));
    const auto restore_line = std::find_if(plain.begin(), plain.end(), [](const std::string& l) {
        return starts(l, "runuser -u postgres -- pgbackrest") && l.find(" restore") != std::string::npos;
    });
    ASSERT_NE(restore_line, plain.end());
    {
        SCOPED_TRACE("restored to the end of the repository");
        drill.restore(*restore_line);
        ASSERT_FALSE(drill.since().empty());
        std::cerr << "restored to the end, fenced since " << drill.since() << "\n";
        const size_t accepted = expect_each_record_taken_once(drill.url(), drill.fleet().key, drill.records(), before);
        EXPECT_GE(accepted, 4 * VALID_BETWEEN);
        EXPECT_GT(drill.next_record(), highest_valid(before)) << "a record given out before the restore is given out again";
    }
    // The restored cluster serves.
    const std::vector<seen_check> after =
        drill.serve([&](checking_clients& clients) { EXPECT_TRUE(clients.wait_for_valid(VALID_BETWEEN, BACK_WITHIN)); });
    {
        SCOPED_TRACE("restored to a time between the failovers");
        std::string to_time = doc_block(PAGE, "cluster-restore-to-time");
        to_time = replaced(to_time.substr(0, to_time.find('\n')), "2027-01-03 12:00:00+00", postgres_time(chosen));
        drill.restore(to_time);
        ASSERT_FALSE(drill.since().empty());
        std::cerr << "restored to " << postgres_time(chosen) << ", fenced since " << drill.since() << "\n";
        std::vector<seen_check> kept;
        for (const seen_check& o : before) {
            if (o.at < chosen_here - AROUND_THE_TIME) {
                kept.push_back(o);
            }
        }
        ASSERT_GE(kept.size(), VALID_BETWEEN);
        expect_each_record_taken_once(drill.url(), drill.fleet().key, drill.records(), kept);
        EXPECT_GT(drill.next_record(), std::max(highest_valid(before), highest_valid(after)))
            << "a record given out after the time restored to is given out again";
    }
}

}  // namespace
