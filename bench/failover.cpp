// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// How long callers go without a verdict when the store's leader machine is
// lost (Patroni and PostgreSQL killed together) or hangs (its PostgreSQL,
// or its Patroni and PostgreSQL, stopped until another node leads), for
// Patroni settings from its defaults down: from the fault to the first
// verdict on the new leader, several times each, on a cluster of the
// tests' own configured as docs/operating.md says, with two verifiers and
// three clients each checking throughout.
//
//   keyresp_failover_bench [RUNS [SETTINGS]]   SETTINGS: a regex of the settings' names
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "support/checking_clients.h"
#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/verifier_process.h"

namespace {

int runs = 3;
std::string chosen_settings = ".";

struct setting {
    const char* name;
    patroni_settings patroni;
};

const setting SETTINGS[] = {
    {"Patroni's defaults", {30, 10, 10}},
    {"ttl 10, loop_wait 2, retry_timeout 4", {10, 2, 4}},
    {"ttl 6, loop_wait 1, retry_timeout 2", {6, 1, 2}},
};

struct leader_fault {
    const char* name;
    bool kill;  // else stopped (SIGSTOP) until another node leads, then woken
    bool postgres;
    bool patroni;
};

const leader_fault FAULTS[] = {
    {"machine lost", true, true, true},
    {"machine hung", false, true, true},
    {"PostgreSQL hung", false, true, false},
};

TEST(FailoverBench, SecondsWithoutVerdictsWhenTheLeaderMachineIsLost)
{
    std::printf("| settings | the leader's | runs | p50 s | max s | each run s |\n|---|---|---:|---:|---:|---|\n");
    for (const setting& s : SETTINGS) {
        if (!std::regex_search(s.name, std::regex(chosen_settings))) {
            continue;
        }
        patroni_cluster cluster(s.patroni);
        temp_dir dir;
        const std::string url = cluster.new_database();
        const one_unit_fleet fleet = provision_one_unit(url, dir, 419'430);
        const bytes records = read_file(fleet.file);
        const std::vector<std::string> words{"--unit-challenges-per-minute", "100000", "--store-timeout", "2000"};
        verifier_process one(url, fleet.key, dir.file("log-1"), words);
        verifier_process two(url, fleet.key, dir.file("log-2"), words);
        checking_clients clients({&one, &two}, 3, fleet.check_token, records);
        for (const leader_fault& fault : FAULTS) {
            std::vector<double> gaps;
            for (int r = 0; r < runs; r++) {
                ASSERT_TRUE(clients.wait_for_valid(clients.valid() + 50, std::chrono::seconds(120)));
                const int leader = cluster.leader();
                ASSERT_GE(leader, 0);
                const auto killed = std::chrono::steady_clock::now();
                if (fault.kill) {
                    cluster.kill_member(leader);
                } else {
                    cluster.hang(leader, fault.postgres, fault.patroni);
                }
                // Not back before another node leads: a machine that came back
                // at once would find its own lock and lead on.
                ASSERT_TRUE(patroni_cluster::wait_for([&] { return cluster.leader() >= 0 && cluster.leader() != leader; },
                                                      std::chrono::seconds(300)));
                ASSERT_TRUE(clients.wait_for_valid(clients.valid() + 20, std::chrono::seconds(300)));
                // Checks in flight at the kill may still end with a verdict of
                // the old leader: the outage ends with the first verdict after
                // the longest silence that follows the kill.
                std::vector<std::chrono::steady_clock::time_point> at;
                for (const seen_check& c : clients.so_far()) {
                    if (c.at > killed) {
                        at.push_back(c.at);
                    }
                }
                std::sort(at.begin(), at.end());
                auto back = at.front();
                std::chrono::duration<double> longest{at.front() - killed};
                for (size_t i = 1; i < at.size(); i++) {
                    if (at[i] - at[i - 1] > longest) {
                        longest = at[i] - at[i - 1];
                        back = at[i];
                    }
                }
                gaps.push_back(std::chrono::duration<double>(back - killed).count());
                if (fault.kill) {
                    cluster.start_member(leader);
                } else {
                    cluster.resume(leader);
                }
                ASSERT_TRUE(patroni_cluster::wait_for(
                    [&] { return cluster.running(leader) && cluster.role(leader) == "replica" && cluster.sync_standby() >= 0; },
                    std::chrono::seconds(180)));
            }
            std::vector<double> sorted = gaps;
            std::sort(sorted.begin(), sorted.end());
            std::printf("| %s | %s | %zu | %.1f | %.1f |", s.name, fault.name, gaps.size(), sorted[sorted.size() / 2],
                        sorted.back());
            for (const double g : gaps) {
                std::printf(" %.1f", g);
            }
            std::printf(" |\n");
            std::fflush(stdout);
        }
        const std::vector<seen_check> seen = clients.stop();
        EXPECT_EQ(one.stop(), 0);
        EXPECT_EQ(two.stop(), 0);
        expect_each_record_taken_once(url, fleet.key, records, seen);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        runs = std::max(1, std::atoi(argv[1]));
    }
    if (argc > 2) {
        chosen_settings = argv[2];
    }
    return RUN_ALL_TESTS();
}
