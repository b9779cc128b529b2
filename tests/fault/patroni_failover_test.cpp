// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on a Patroni cluster (three etcd members, three PostgreSQL
// nodes in synchronous mode) that loses its leader in every way the
// cluster is built to survive, one fault after another, while two
// verifiers judge for several clients each. The verifiers find the new
// leader by themselves; no record and no challenge is valid twice; every
// answer called valid is kept; the old leader comes back as a replica.
// Patroni runs with short timings here (ttl 10 s, loop_wait 2 s) so that
// the suite stays short; bench/ measures its defaults.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>

#include "support/checking_clients.h"
#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/verifier_process.h"

namespace {

constexpr size_t CLIENTS_PER_VERIFIER = 3;
constexpr size_t VALID_BETWEEN = 100;  // verdicts each fault waits for after it is healed
constexpr std::chrono::seconds BACK_WITHIN{120};

struct fault {
    const char* name;
    // Done to the cluster whose leader is `leader`.
    std::function<void(patroni_cluster&, int leader)> inject;
    // Undone once the cluster has done what it does about it.
    std::function<void(patroni_cluster&, int leader)> heal;
    bool leader_lost;  // the old leader must come back as a replica
};

const fault FAULTS[] = {
    {"switchover by patronictl",
     [](patroni_cluster& c, int) { EXPECT_TRUE(c.switchover(c.sync_standby())); },
     [](patroni_cluster&, int) {}, true},
    {"the leader's PostgreSQL killed", [](patroni_cluster& c, int leader) { c.kill_postgres(leader); },
     [](patroni_cluster&, int) {}, false},
    {"the leader's machine lost (Patroni and PostgreSQL killed)",
     [](patroni_cluster& c, int leader) { c.kill_member(leader); },
     [](patroni_cluster& c, int leader) {
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return c.leader() >= 0 && c.leader() != leader; },
                                               std::chrono::seconds(60)));
         c.start_member(leader);
     },
     true},
    {"one etcd member lost", [](patroni_cluster& c, int) { c.kill_etcd(2); },
     [](patroni_cluster& c, int) { c.start_etcd(2); }, false},
    {"etcd's quorum lost",
     [](patroni_cluster& c, int) {
         c.kill_etcd(0);
         c.kill_etcd(1);
         // The leader stops taking writes once it cannot renew its lock.
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return c.leader() < 0; }, std::chrono::seconds(60)));
     },
     [](patroni_cluster& c, int) {
         c.start_etcd(0);
         c.start_etcd(1);
     },
     false},
};

TEST(PatroniFailover, EveryFaultTheClusterSurvivesKeepsEachRecordOnce)
{
    patroni_cluster cluster({.ttl = 10, .loop_wait = 2, .retry_timeout = 4});
    temp_dir dir;
    const std::string url = cluster.new_database();
    const one_unit_fleet fleet = provision_one_unit(url, dir, 419'430);
    const bytes records = read_file(fleet.file);
    const std::vector<std::string> words{"--unit-challenges-per-minute", "100000", "--store-timeout", "2000"};
    verifier_process one(url, fleet.key, dir.file("log-1"), words);
    verifier_process two(url, fleet.key, dir.file("log-2"), words);
    checking_clients clients({&one, &two}, CLIENTS_PER_VERIFIER, fleet.check_token, records);
    ASSERT_TRUE(clients.wait_for_valid(VALID_BETWEEN, BACK_WITHIN)) << "no verdicts on the healthy cluster";

    for (const fault& f : FAULTS) {
        SCOPED_TRACE(f.name);
        const int leader = cluster.leader();
        ASSERT_GE(leader, 0);
        const size_t unanswered = clients.unanswered();
        const auto started = std::chrono::steady_clock::now();
        f.inject(cluster, leader);
        if (std::string(f.name) == "etcd's quorum lost") {
            // Without etcd no node may lead: checks get 503, never a verdict.
            const size_t valid = clients.valid();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_EQ(clients.valid(), valid) << "a verdict without a leader";
            EXPECT_GT(clients.unanswered(), unanswered);
        }
        f.heal(cluster, leader);
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, BACK_WITHIN)) << "no verdicts again";
        std::cerr << f.name << ": verdicts again after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
        if (f.leader_lost) {
            EXPECT_TRUE(patroni_cluster::wait_for(
                [&] { return cluster.leader() != leader && cluster.running(leader) && cluster.role(leader) == "replica"; },
                BACK_WITHIN))
                << "the old leader did not come back as a replica";
        }
        // All three nodes stream again before the next fault.
        EXPECT_TRUE(patroni_cluster::wait_for(
            [&] {
                int replicas = 0;
                for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
                    replicas += cluster.running(m) && cluster.role(m) == "replica" ? 1 : 0;
                }
                return replicas == patroni_cluster::MEMBERS - 1 && cluster.sync_standby() >= 0;
            },
            BACK_WITHIN));
    }
    const std::vector<seen_check> seen = clients.stop();
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    const size_t accepted = expect_each_record_taken_once(url, fleet.key, records, seen);
    std::cerr << seen.size() << " checks, " << accepted << " valid, " << clients.unanswered()
              << " requests without a verdict, longest without a verdict " << longest_gap_s(seen) << " s\n";
}

}  // namespace
