// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Two faults in a row on the cluster of the failover test, while two
// verifiers judge: the leader's machine hangs (SIGSTOP: a paused VM), a
// replica takes over, and the new leader's machine hangs too 1 or 3 s
// later; both wake once their locks have expired, the first leader 3 s
// before the second.
// Debian 12's Patroni lets a node still running as a primary take the
// free lock without comparing timelines, so the first leader may win: the
// later leader's commits are rewound away, and Patroni's record of the
// synchronous standby may keep naming the later leader for good. The
// verifiers, which reached the later timeline, refuse the older one; the
// docs' runbook then mends the record and fences the store from the
// verifiers' changes files. Whatever the rounds bring, no record and no
// challenge is valid twice and no clone is taken; answers called valid
// whose commits are gone are counted.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

#include "support/checking_clients.h"
#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

// How long the new leader leads before its machine hangs too: before it
// has named a synchronous standby, and after.
constexpr int SECOND_HANG_AFTER_S[] = {1, 3};
constexpr size_t VALID_BETWEEN = 100;
constexpr std::chrono::seconds BACK_WITHIN{120};
const char* const PAGE = "docs/operating.md";

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool file_holds(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
}

class drill {
public:
    drill() : url_(cluster_.url("fleet")), fleet_(provision_one_unit(url_, dir_, 419'430))
    {
        records_ = read_file(fleet_.file);
        std::ofstream{dir_.file("fleet.changes")};
        const std::string docs_store = cluster_.docs_store();
        if (!docs_store.empty()) {
            how_.hosts = cluster_.hosts_file();
            how_.env = {"PGPASSFILE=" + cluster_.store_passfile()};
        }
        store_ = docs_store.empty() ? url_ : docs_store;
    }

    // Two verifiers, each with a changes file of its own, judge for
    // clients until `during` returns; what the clients saw is kept.
    void serve(const std::function<void(checking_clients&, const std::string& log)>& during)
    {
        const auto words = [&](int v) {
            return std::vector<std::string>{"--store", store_, "--fleet-key", fleet_.key,
                                            "--unit-challenges-per-minute", "3000", "--store-timeout", "2000",
                                            "--changes", dir_.file("verifier" + std::to_string(v) + ".changes")};
        };
        verifier_process one(words(1), dir_.file("log-1"), how_);
        verifier_process two(words(2), dir_.file("log-2"), how_);
        checking_clients clients({&one, &two}, 3, fleet_.check_token, records_);
        EXPECT_TRUE(clients.wait_for_valid(VALID_BETWEEN, BACK_WITHIN)) << "no verdicts";
        during(clients, dir_.file("log-1"));
        const std::vector<seen_check> seen = clients.stop();
        seen_.insert(seen_.end(), seen.begin(), seen.end());
        EXPECT_EQ(one.stop(), 0);
        EXPECT_EQ(two.stop(), 0);
    }

    // The runbook's fence line, as the restore gives it, with the test's
    // store, changes files and time.
    void fence(const std::string& since)
    {
        std::string line;
        for (const std::string& l : split_lines(doc_block(PAGE, "cluster-restore"))) {
            line = l.rfind("keyresp-admin fence", 0) == 0 ? l : line;
        }
        const program_result r = run_admin(docs_fence_words(line, url_, dir_.path(), since), 300);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::cerr << "fence: " << r.out;
    }

    patroni_cluster& cluster() { return cluster_; }
    ledger_tally tally() const { return tally_ledger(url_, fleet_.key, records_, seen_); }
    size_t checks() const { return seen_.size(); }

private:
    patroni_cluster cluster_;
    temp_dir dir_;
    std::string url_;
    one_unit_fleet fleet_;
    bytes records_;
    process_options how_;
    std::string store_;
    std::vector<seen_check> seen_;
};

TEST(PatroniDoubleFault, TwoHangsInARowNeverTakeARecordTwice)
{
    drill d;
    patroni_cluster& cluster = d.cluster();
    const std::string mend = doc_block(PAGE, "cluster-sync-record");
    int first_won = 0, refused = 0;
    for (size_t round = 0; round < std::size(SECOND_HANG_AFTER_S); round++) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const std::string since = utc_now();  // before anything the fence may need
        int first = -1, second = -1, winner = -1;
        bool went_back = false;
        d.serve([&](checking_clients& clients, const std::string& log) {
            first = cluster.leader();
            ASSERT_GE(first, 0);
            cluster.hang(first, true, true);
            ASSERT_TRUE(patroni_cluster::wait_for(
                [&] { return cluster.leader() >= 0 && cluster.leader() != first; }, std::chrono::seconds(60)));
            second = cluster.leader();
            std::this_thread::sleep_for(std::chrono::seconds(SECOND_HANG_AFTER_S[round]));
            cluster.hang(second, true, true);
            std::this_thread::sleep_for(std::chrono::seconds(15));  // past the ttl: both locks expire
            // The first leader wakes first, the worse order: a loop of its
            // Patroni later, it has taken the free lock back.
            cluster.resume(first);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            cluster.resume(second);
            ASSERT_TRUE(patroni_cluster::wait_for([&] { return cluster.leader() >= 0; }, BACK_WITHIN));
            winner = cluster.leader();
            // Verdicts again, or a refusal of the older timeline, which
            // lasts until the runbook is done.
            const bool again = clients.wait_for_valid(clients.valid() + VALID_BETWEEN, std::chrono::seconds(60));
            went_back = file_holds(log, "went back from timeline");
            EXPECT_TRUE(again || went_back) << "no verdicts again, and no refusal";
        });
        first_won += winner == first ? 1 : 0;
        // Patroni's record: mended within a loop or two, or by the runbook.
        std::string problem;
        const bool mended_itself = patroni_cluster::wait_for(
            [&] { return (problem = cluster.sync_record_problem()).empty(); }, std::chrono::seconds(20));
        if (!mended_itself) {
            std::cerr << "round " << round + 1 << ": " << problem << "; removed as the runbook says\n";
            const process_result r = cluster.on_node(std::max(cluster.leader(), 0), mend.substr(0, mend.find('\n')), 30);
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return (problem = cluster.sync_record_problem()).empty(); },
                                              std::chrono::seconds(30)))
            << problem;
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return cluster.whole(); }, BACK_WITHIN)) << cluster.describe();
        if (went_back) {
            refused++;
            d.fence(since);
        }
        std::cerr << "round " << round + 1 << ": db" << first + 1 << " hung, then db" << second + 1 << " after "
                  << SECOND_HANG_AFTER_S[round] << " s; db" << winner + 1 << " leads after both woke"
                  << (winner == first ? " (the first leader again)" : "")
                  << (mended_itself ? "" : ", Patroni's record mended by the runbook")
                  << (went_back ? ", the verifiers refused an older timeline; fenced" : "") << "\n";
    }
    // Verdicts again on the cluster as it is now, with fresh verifiers.
    d.serve([](checking_clients&, const std::string&) {});
    const ledger_tally t = d.tally();
    std::cerr << d.checks() << " checks, " << t.valid << " valid; " << first_won << " of "
              << std::size(SECOND_HANG_AFTER_S) << " rounds led by the first leader again, " << refused
              << " refused and fenced; answers called valid whose commit is gone " << t.lost << "\n";
    EXPECT_EQ(t.valid_twice, 0u) << "records valid twice";
    EXPECT_EQ(t.open_again, 0u) << "records a clone of which the store takes now";
    EXPECT_EQ(t.clones_taken, 0u) << "clones taken";
    if (first_won == 0) {
        EXPECT_EQ(t.lost, 0u) << "lost with the later leader leading throughout";
    }
}

}  // namespace
