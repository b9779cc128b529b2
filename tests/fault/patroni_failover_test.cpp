// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on a Patroni cluster (three etcd members, three PostgreSQL
// nodes, configured as docs/operating.md says) that loses its leader in
// every way the cluster is built to survive, one fault after another,
// while two verifiers judge for several clients each: nodes killed, nodes
// that stop without dying (SIGSTOP: a paused VM, a stuck disk) and wake
// later, the leader's machine cut off from the others (each node a
// network namespace of its own when the tests run as root), etcd members
// lost, two losses in a row, the leader cut off from etcd alone and from
// its replicas alone, a replica copied anew. (Two hangs in a row have a
// test of their own: Debian 12's Patroni can lose verdicts there.)
// The verifiers find the
// new leader by themselves; no record and no challenge is valid twice;
// every answer called valid is kept; the old leader comes back as a
// replica; and, sampled every second, no verdict comes while a node takes
// writes with no synchronous standby.
// The cluster is the docs' to the letter where each node is a machine of
// its own (as root): db2's and db3's files made from db1's as the docs
// edit them, each node behind the docs' firewall, the verifiers finding
// the nodes by the docs' hosts lines and logging in by the docs' password
// file; the docs' timers throughout. After each fault Patroni's record of
// the synchronous standby agrees with what the leader's PostgreSQL waits
// for.
// KEYRESP_PATRONI_FAULTS=REGEX runs only the faults whose name it finds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/checking_clients.h"
#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/verifier_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t CLIENTS_PER_VERIFIER = 3;
constexpr size_t VALID_BETWEEN = 100;  // verdicts each fault waits for after it is healed
constexpr size_t VALID_WHILE_HUNG = 50;  // verdicts from the new leader before the old one wakes
constexpr std::chrono::seconds BACK_WITHIN{120};

struct under_load {
    patroni_cluster& cluster;
    checking_clients& clients;
};

struct fault {
    const char* name;
    // Done to the cluster whose leader is `leader`.
    std::function<void(under_load&, int leader)> inject;
    // Undone once the cluster has done what it does about it.
    std::function<void(under_load&, int leader)> heal;
    bool leader_lost;  // the old leader must come back as a replica
};

bool another_leads(const patroni_cluster& c, int old)
{
    const int now = c.leader();
    return now >= 0 && now != old;
}

// The leader's PostgreSQL, Patroni or both stopped past the ttl, so that
// another node leads; woken once the new leader has given verdicts, which
// a leader that took its place back would lose. With its Patroni alone
// stopped, its PostgreSQL still takes connections as a primary whose
// commits wait for ever: the verifiers that reach it first give no
// verdict until it is woken, so it is woken a few seconds on.
fault hung_leader(const char* name, bool postgres, bool patroni)
{
    return {name,
            [=](under_load& l, int leader) {
                l.cluster.hang(leader, postgres, patroni);
                EXPECT_TRUE(patroni_cluster::wait_for([&] { return another_leads(l.cluster, leader); },
                                                      std::chrono::seconds(60)))
                    << "no other node took over";
                l.clients.wait_for_valid(l.clients.valid() + VALID_WHILE_HUNG,
                                         std::chrono::seconds(postgres ? 30 : 5));
            },
            [](under_load& l, int leader) { l.cluster.resume(leader); }, true};
}

// The runbook's line for a node that cannot rejoin, run on that node.
void reinit_as_the_runbook_says(const patroni_cluster& cluster, int member)
{
    const std::string block = doc_block("docs/operating.md", "cluster-reinit");
    const std::string line = replaced(block.substr(0, block.find('\n')), "db1", "db" + std::to_string(member + 1));
    const process_result r = cluster.on_node(member, line, 300);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Success"), std::string::npos) << r.out;
}

const fault FAULTS[] = {
    {"switchover by patronictl",
     [](under_load& l, int) { EXPECT_TRUE(l.cluster.switchover(l.cluster.sync_standby())); },
     [](under_load&, int) {}, true},
    {"the leader's PostgreSQL killed", [](under_load& l, int leader) { l.cluster.kill_postgres(leader); },
     [](under_load&, int) {}, false},
    {"the leader's machine lost (Patroni and PostgreSQL killed)",
     [](under_load& l, int leader) { l.cluster.kill_member(leader); },
     [](under_load& l, int leader) {
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return another_leads(l.cluster, leader); },
                                               std::chrono::seconds(60)));
         l.cluster.start_member(leader);
     },
     true},
    hung_leader("the leader's PostgreSQL hung past the ttl, then woken", true, false),
    hung_leader("the leader's Patroni hung past the ttl, then woken", false, true),
    hung_leader("the leader's machine hung past the ttl (Patroni and PostgreSQL), then woken", true, true),
    // Cut off for a minute, as long as a broken switch may take to be
    // replaced. A node that comes back past where the new leader's
    // timeline forked off, and is not rewound, can never follow it (its
    // log says the leader's "requested starting point" is not in its
    // history): the runbook copies it anew, and the test does what the
    // runbook says, saying so.
    {"the leader cut off from etcd and its replicas for 60 s (the verifiers still reach it), then joined again",
     [](under_load& l, int leader) {
         if (!l.cluster.cut(leader, true)) {
             std::cerr << "skipped: the nodes share one address here (not root)\n";
             return;
         }
         const auto cut_at = clock_type::now();
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return another_leads(l.cluster, leader); },
                                               std::chrono::seconds(60)))
             << "no other node took over";
         l.clients.wait_for_valid(l.clients.valid() + VALID_WHILE_HUNG, std::chrono::seconds(30));
         std::this_thread::sleep_until(cut_at + std::chrono::seconds(60));
     },
     [](under_load& l, int leader) {
         l.cluster.cut(leader, false);
         if (!patroni_cluster::wait_for([&] { return l.cluster.streams(leader); }, std::chrono::seconds(90)) &&
             l.cluster.logged(leader, "is not in this server's history")) {
             std::cerr << "the old leader cannot follow the new one: copied anew as the runbook says\n";
             reinit_as_the_runbook_says(l.cluster, leader);
         }
     },
     true},
    // Its Patroni cannot renew the lead and demotes it; a replica, which
    // still reaches etcd, takes over.
    {"the leader cut off from etcd alone, then joined again",
     [](under_load& l, int leader) {
         if (!l.cluster.cut_from_etcd(leader, true)) {
             std::cerr << "skipped: the nodes share one address here (not root)\n";
             return;
         }
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return another_leads(l.cluster, leader); },
                                               std::chrono::seconds(60)))
             << "no other node took over";
         l.clients.wait_for_valid(l.clients.valid() + VALID_WHILE_HUNG, std::chrono::seconds(30));
     },
     [](under_load& l, int leader) { l.cluster.cut_from_etcd(leader, false); }, true},
    // No node may take its place: once its standby's connection times out
    // no replica is named synchronous, and strict mode lets none promote
    // (one might lack the last commits). Nothing commits until the cut
    // ends; then it serves again by itself.
    {"the leader cut off from its replicas but not from etcd, then joined again",
     [](under_load& l, int leader) {
         if (!l.cluster.cut_but_etcd(leader, true)) {
             std::cerr << "skipped: the nodes share one address here (not root)\n";
             return;
         }
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return l.cluster.streaming_replicas() == 0; },
                                               std::chrono::seconds(60)))
             << "the leader still has a replica streaming";
         std::this_thread::sleep_for(std::chrono::seconds(5));
         const size_t valid = l.clients.valid();
         EXPECT_FALSE(l.cluster.failover((leader + 1) % patroni_cluster::MEMBERS)) << "Patroni moved the lead";
         std::this_thread::sleep_for(std::chrono::seconds(5));
         EXPECT_EQ(l.clients.valid(), valid) << "a verdict while no replica streamed";
         EXPECT_EQ(l.cluster.leader(), leader);
     },
     [](under_load& l, int leader) { l.cluster.cut_but_etcd(leader, false); }, false},
    {"the synchronous standby hung, then woken",
     [](under_load& l, int) {
         const int standby = l.cluster.sync_standby();
         ASSERT_GE(standby, 0);
         l.cluster.hang(standby, true, true);
         // The leader names another standby once the hung one's
         // connection times out; verdicts come again then.
         EXPECT_TRUE(l.clients.wait_for_valid(l.clients.valid() + VALID_WHILE_HUNG, std::chrono::seconds(90)))
             << "no verdicts while the synchronous standby hung";
     },
     [](under_load& l, int) {
         for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
             l.cluster.resume(m);
         }
     },
     false},
    {"two losses in a row: the leader's machine, then the new leader's at once",
     [](under_load& l, int leader) {
         l.cluster.kill_member(leader);
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return another_leads(l.cluster, leader); },
                                               std::chrono::seconds(60)));
         const int second = l.cluster.leader();
         if (second >= 0 && second != leader) {
             l.cluster.kill_member(second);
         }
     },
     [](under_load& l, int) {
         for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
             if (l.cluster.role(m).empty()) {
                 l.cluster.start_member(m);
             }
         }
     },
     false},
    // What the runbook does for a node that cannot rejoin, done to a
    // healthy replica: the cluster serves throughout, and the node is
    // back once its copy is made.
    {"a replica copied anew as the runbook says (patronictl reinit)",
     [](under_load& l, int leader) { reinit_as_the_runbook_says(l.cluster, (leader + 1) % patroni_cluster::MEMBERS); },
     [](under_load&, int) {}, false},
    {"one etcd member lost", [](under_load& l, int) { l.cluster.kill_etcd(2); },
     [](under_load& l, int) { l.cluster.start_etcd(2); }, false},
    {"etcd's quorum lost",
     [](under_load& l, int) {
         l.cluster.kill_etcd(0);
         l.cluster.kill_etcd(1);
         // The leader stops taking writes once it cannot renew its lock.
         EXPECT_TRUE(patroni_cluster::wait_for([&] { return l.cluster.leader() < 0; }, std::chrono::seconds(60)));
         // Without etcd no node may lead: checks get 503, never a verdict.
         const size_t valid = l.clients.valid();
         const size_t unanswered = l.clients.unanswered();
         std::this_thread::sleep_for(std::chrono::seconds(3));
         EXPECT_EQ(l.clients.valid(), valid) << "a verdict without a leader";
         EXPECT_GT(l.clients.unanswered(), unanswered);
     },
     [](under_load& l, int) {
         l.cluster.start_etcd(0);
         l.cluster.start_etcd(1);
     },
     false},
};

// Every second, whether some node took writes with no synchronous
// standby named: a commit there, and so a verdict, would have one node's
// word alone.
class standby_watch {
public:
    explicit standby_watch(const patroni_cluster& c)
        : thread_([this, &c] {
              while (!done_) {
                  const auto at = clock_type::now();
                  if (c.writes_without_standby()) {
                      const std::lock_guard<std::mutex> lock(mutex_);
                      alone_.push_back(at);
                  }
                  std::this_thread::sleep_until(at + std::chrono::seconds(1));
              }
          })
    {
    }
    ~standby_watch() { stop(); }
    standby_watch(const standby_watch&) = delete;
    standby_watch& operator=(const standby_watch&) = delete;

    std::vector<clock_type::time_point> stop()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        return alone_;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::vector<clock_type::time_point> alone_;
    std::thread thread_;
};

bool chosen(const fault& f)
{
    const char* only = std::getenv("KEYRESP_PATRONI_FAULTS");
    return only == nullptr || std::regex_search(f.name, std::regex(only));
}

TEST(PatroniFailover, EveryFaultTheClusterSurvivesKeepsEachRecordOnce)
{
    patroni_cluster cluster;
    temp_dir dir;
    // keyresp-admin and the ledger's oracle by address; the verifiers as
    // the docs set them up, where the nodes are machines of their own.
    const std::string url = cluster.url("fleet");
    const one_unit_fleet fleet = provision_one_unit(url, dir, 419'430);
    const bytes records = read_file(fleet.file);
    const std::string docs_store = cluster.docs_store();
    process_options how;
    if (!docs_store.empty()) {
        how.hosts = cluster.hosts_file();
        how.env = {"PGPASSFILE=" + cluster.store_passfile()};
        for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
            EXPECT_FALSE(cluster.reaches_etcd(m)) << "etcd answers the verifiers' machine, past the docs' firewall";
        }
    }
    const std::vector<std::string> words{"--store", docs_store.empty() ? url : docs_store, "--fleet-key", fleet.key,
                                         "--unit-challenges-per-minute", "100000", "--store-timeout", "2000"};
    verifier_process one(words, dir.file("log-1"), how);
    verifier_process two(words, dir.file("log-2"), how);
    checking_clients clients({&one, &two}, CLIENTS_PER_VERIFIER, fleet.check_token, records);
    standby_watch watch(cluster);
    under_load load{cluster, clients};
    EXPECT_FALSE(cluster.lets_in_without_password()) << "a login without a password";
    ASSERT_TRUE(clients.wait_for_valid(VALID_BETWEEN, BACK_WITHIN)) << "no verdicts on the healthy cluster";

    // For bench/failover_results.md: each fault's longest silence, and how
    // long after it was healed the cluster was whole again.
    struct timed {
        const char* name;
        clock_type::time_point started, healed, whole;
    };
    std::vector<timed> times;
    for (const fault& f : FAULTS) {
        if (!chosen(f)) {
            continue;
        }
        SCOPED_TRACE(f.name);
        const int leader = cluster.leader();
        ASSERT_GE(leader, 0);
        const auto started = clock_type::now();
        f.inject(load, leader);
        f.heal(load, leader);
        const auto healed = clock_type::now();
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, BACK_WITHIN)) << "no verdicts again";
        std::cerr << f.name << ": verdicts again after "
                  << std::chrono::duration<double>(clock_type::now() - started).count() << " s\n";
        if (f.leader_lost) {
            EXPECT_TRUE(patroni_cluster::wait_for(
                [&] { return cluster.leader() != leader && cluster.running(leader) && cluster.role(leader) == "replica"; },
                BACK_WITHIN))
                << "the old leader did not come back as a replica";
        }
        // All three nodes stream again before the next fault: a fault met
        // while a replica still catches up would be two faults.
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return cluster.whole(); }, BACK_WITHIN))
            << "not every replica streams again:\n"
            << cluster.describe();
        times.push_back({f.name, started, healed, clock_type::now()});
        std::string disagreement;
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return (disagreement = cluster.sync_record_problem()).empty(); },
                                              std::chrono::seconds(60)))
            << disagreement;
    }
    const std::vector<seen_check> seen = clients.stop();
    const std::vector<clock_type::time_point> alone = watch.stop();
    for (const timed& t : times) {
        std::vector<seen_check> during;
        for (const seen_check& o : seen) {
            if (o.at > t.started - std::chrono::seconds(1) && o.at < t.whole) {
                during.push_back(o);
            }
        }
        std::cerr << "| " << t.name << " | " << longest_gap_s(during) << " | "
                  << std::chrono::duration<double>(t.whole - t.healed).count() << " |\n";
    }
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    // A verdict within a second of a sample that found a node writing
    // alone may have been committed there.
    size_t given_alone = 0;
    for (const seen_check& o : seen) {
        for (const auto at : alone) {
            if (o.verdict == "valid" && o.at > at - std::chrono::seconds(1) && o.at < at + std::chrono::seconds(1)) {
                given_alone++;
                break;
            }
        }
    }
    EXPECT_EQ(given_alone, 0u) << alone.size() << " samples found a node taking writes with no synchronous standby";
    // What the cluster-wide alerts read: Patroni's gauge of each node, 1
    // on one of them, and each node's timeline, the leader's.
    double named = 0;
    for (int m = 0; m < patroni_cluster::MEMBERS; m++) {
        const std::string text = cluster.patroni_metrics(m);
        const auto gauge = patroni_cluster::metric(text, "patroni_sync_standby");
        EXPECT_TRUE(gauge.has_value()) << "db" << m + 1 << "'s Patroni serves no patroni_sync_standby";
        named += gauge.value_or(0);
        EXPECT_GT(patroni_cluster::metric(text, "patroni_postgres_timeline").value_or(0), 1.0)
            << "db" << m + 1 << "'s Patroni serves no timeline past the first";
    }
    EXPECT_EQ(named, 1.0) << "Patroni's gauges name no single synchronous standby";
    EXPECT_TRUE(cluster.archived()) << "no WAL segment reached the archive";
    EXPECT_EQ(cluster.archive_problem(), "") << "archiving did not survive the faults";
    const size_t accepted = expect_each_record_taken_once(url, fleet.key, records, seen);
    std::cerr << seen.size() << " checks, " << accepted << " valid, " << clients.unanswered()
              << " requests without a verdict, longest without a verdict " << longest_gap_s(seen) << " s; "
              << alone.size() << " samples with a node writing alone, " << given_alone << " verdicts then\n";
}

}  // namespace
