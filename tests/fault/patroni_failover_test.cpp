// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on a Patroni cluster (three etcd members, three PostgreSQL
// nodes in synchronous mode) that changes its leader while a verifier
// judges: the verifier finds the new leader by itself, and no record is
// taken twice.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/patroni_cluster.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

// Identified checks, one after another, each a real answer from the unit's
// file; what the caller saw of each.
struct checker {
    checker(const verifier_process& s, const one_unit_fleet& f) : service(s), fleet(f) {}
    const verifier_process& service;
    const one_unit_fleet& fleet;
    std::atomic<bool> stop{false};
    std::map<uint32_t, std::string> verdicts;  // by record index; read once stopped
    std::atomic<size_t> judged{0};             // read while it runs
    int unanswered = 0;

    void run()
    {
        while (!stop) {
            auto c = service.client();
            c.set_read_timeout(10, 0);
            const httplib::Headers auth{{"Authorization", "Bearer " + fleet.check_token}};
            const auto issued = c.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
            if (!issued || issued->status != 201) {
                unanswered++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const json ch = json::parse(issued->body);
            const uint32_t index = ch["index"].get<uint32_t>();
            const std::string out =
                run_keyresp({"f1", fleet.file, ch["challenge"].get<std::string>(), std::to_string(index)}).out;
            const json body{{"challenge_id", ch["challenge_id"]},
                            {"answer", without_line_end(out.substr(out.find("f1rsp:") + 6))}};
            const auto checked = c.Post("/v1/checks", auth, body.dump(), "application/json");
            if (checked && checked->status == 200) {
                verdicts[index] = json::parse(checked->body)["verdict"].get<std::string>();
                judged++;
            } else {
                unanswered++;
            }
        }
    }
};

TEST(PatroniFailover, ASwitchoverKeepsEveryVerdictAndTheOldLeaderRejoins)
{
    patroni_cluster cluster;
    temp_dir dir;
    const std::string url = cluster.new_database();
    const one_unit_fleet fleet = provision_one_unit(url, dir, 4096);
    verifier_process service(url, fleet.key, dir.file("log"),
                             {"--unit-challenges-per-minute", "100000", "--store-timeout", "3000"});
    const int old_leader = cluster.leader();
    const int next = cluster.sync_standby();
    ASSERT_GE(next, 0);
    checker client{service, fleet};
    size_t seen = 0;
    {
        // Nothing below returns early: the client stops whatever happens.
        std::thread t([&] { client.run(); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(cluster.switchover(next));
        EXPECT_TRUE(patroni_cluster::wait_for([&] { return cluster.leader() == next; }, std::chrono::seconds(60)));
        seen = client.judged;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        client.stop = true;
        t.join();
    }
    EXPECT_GT(client.verdicts.size(), seen) << "no verdict after the switchover";
    for (const auto& [index, verdict] : client.verdicts) {
        EXPECT_EQ(verdict, "valid") << index;
    }
    // Every record judged is spent on the new leader: its counter is past it.
    auto c = service.client();
    const std::string admin =
        without_line_end(run_admin({"token", "--store", url, "--name", "ops", "--role", "admin"}).out);
    const auto unit = c.Get("/v1/units/SN-1", httplib::Headers{{"Authorization", "Bearer " + admin}});
    ASSERT_TRUE(unit);
    const uint32_t left = json::parse(unit->body)["records_left"].get<uint32_t>();
    ASSERT_FALSE(client.verdicts.empty());
    EXPECT_LE(left, 4096 - 1 - client.verdicts.rbegin()->first);
    EXPECT_TRUE(patroni_cluster::wait_for(
        [&] { return cluster.running(old_leader) && cluster.role(old_leader) == "replica"; }, std::chrono::seconds(90)))
        << "the old leader did not rejoin as a replica";
}

}  // namespace
