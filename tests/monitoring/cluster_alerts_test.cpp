// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The cluster's archive alerts of docs/operating.md, as Prometheus's own
// promtool reads them and evaluates them over series shaped as the
// exporter serves them (the fault test checks that it serves those
// names): a failed push pages, a count that stands still does not; WAL
// that piles up for ten minutes pages, a node within its bounds does not;
// a cluster whose Patroni names no synchronous standby for a minute pages,
// one that names none for the moment a failover takes does not; a leader
// on an older timeline than one seen within the hour pages, timelines that
// rise do not.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

const char* const PAGE = "docs/operating.md";
const char* const INSTANCE = "db1:9187";

// The summary the block gives `alert`, its label `label` filled in as `value`.
std::string summary_of(const std::string& rules, const std::string& alert, const std::string& label = "instance",
                       const std::string& value = INSTANCE)
{
    const size_t at = rules.find("alert: " + alert);
    const std::string key = "summary: \"";
    const size_t from = rules.find(key, at);
    const std::string text = rules.substr(from + key.size(), rules.find("\"\n", from) - from - key.size());
    return replaced(text, "{{ $labels." + label + " }}", value);
}

struct case_of_series {
    const char* what;
    const char* series;  // a metric with its labels
    const char* values;  // one a minute, promtool's notation
    const char* alert;
    const char* eval_time;
    bool fires;
};

const case_of_series CASES[] = {
    {"a push failed", "pg_stat_archiver_failed_count", "0 0 0 1 1 1", "KeyrespWalArchivingFails", "4m", true},
    {"pushes failing on", "pg_stat_archiver_failed_count", "0 3 6 9 12 15", "KeyrespWalArchivingFails", "5m", true},
    {"no push failed lately", "pg_stat_archiver_failed_count", "27x20", "KeyrespWalArchivingFails", "15m", false},
    {"segments waiting for ten minutes", "pg_wal_ready", "20x15", "KeyrespWalPilesUp", "12m", true},
    {"segments waiting for a few minutes", "pg_wal_ready", "20x5 0x10", "KeyrespWalPilesUp", "5m", false},
    {"a few segments waiting", "pg_wal_ready", "8x15", "KeyrespWalPilesUp", "12m", false},
    {"WAL past both bounds", "pg_wal_bytes", "3e9x15", "KeyrespWalPilesUp", "12m", true},
    {"WAL within max_wal_size", "pg_wal_bytes", "1e9x15", "KeyrespWalPilesUp", "12m", false},
};

TEST(ClusterAlerts, PromtoolFiresEachOnItsFaultAndNotOnAHealthyNode)
{
    temp_dir dir;
    const std::string rules = doc_block(PAGE, "cluster-alerts");
    std::ofstream(dir.file("rules.yml")) << rules;
    const program_result checked = run_program("promtool", {"promtool", "check", "rules", dir.file("rules.yml")});
    ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;

    std::string tests = "rule_files: [rules.yml]\nevaluation_interval: 1m\ntests:\n";
    for (const case_of_series& c : CASES) {
        tests += std::string("  # ") + c.what + "\n  - interval: 1m\n    input_series:\n      - series: '" + c.series +
                 "{instance=\"" + INSTANCE + "\"}'\n        values: '" + c.values +
                 "'\n    alert_rule_test:\n      - eval_time: " + c.eval_time + "\n        alertname: " + c.alert +
                 "\n        exp_alerts:";
        if (c.fires) {
            tests += "\n          - exp_labels: {severity: page, instance: \"" + std::string(INSTANCE) +
                     "\"}\n            exp_annotations: {summary: \"" + summary_of(rules, c.alert) + "\"}\n";
        } else {
            tests += " []\n";
        }
    }
    std::ofstream(dir.file("tests.yml")) << tests;
    const program_result r = run_program("promtool", {"promtool", "test", "rules", dir.file("tests.yml")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << tests;
}

// Patroni's series of each node, as its /metrics serves them, a minute
// apart: patroni_sync_standby 1 on the node its record names synchronous
// standby; patroni_postgres_timeline the node's timeline, 0 while its
// PostgreSQL is down.
struct cluster_case {
    const char* what;
    const char* alert;
    const char* metric;
    const char* db1;
    const char* db2;
    const char* db3;
    const char* eval_time;
    bool fires;
};

const cluster_case CLUSTER_CASES[] = {
    {"a standby named throughout", "KeyrespNoSynchronousStandby", "patroni_sync_standby", "0x10", "1x10", "0x10", "9m",
     false},
    {"the standby changes from one replica to the other", "KeyrespNoSynchronousStandby", "patroni_sync_standby",
     "0x10", "1x4 0x6", "0x4 1x6", "9m", false},
    {"none named for three minutes", "KeyrespNoSynchronousStandby", "patroni_sync_standby", "0x10", "1x4 0x6", "0x10",
     "8m", true},
    {"none named for a moment, as after a failover", "KeyrespNoSynchronousStandby", "patroni_sync_standby", "0x10",
     "1x4 0 1x5", "0x10", "5m", false},
    {"timelines that only rise, failover after failover", "KeyrespTimelineWentBack", "patroni_postgres_timeline",
     "5x3 0x2 6x5", "5x5 6x5", "5x3 6x7", "9m", false},
    {"a later timeline gone, the nodes on an older one", "KeyrespTimelineWentBack", "patroni_postgres_timeline", "5x10",
     "5x3 6x2 5x5", "5x3 6x2 5x5", "7m", true},
    {"every node down", "KeyrespTimelineWentBack", "patroni_postgres_timeline", "5x4 0x6", "5x4 0x6", "5x4 0x6", "7m",
     false},
};

TEST(ClusterAlerts, ClusterWideRulesFireOnTheirFaultAndNotOnAFailover)
{
    temp_dir dir;
    const std::string rules = doc_block(PAGE, "cluster-alerts");
    std::ofstream(dir.file("rules.yml")) << rules;
    std::string tests = "rule_files: [rules.yml]\nevaluation_interval: 1m\ntests:\n";
    for (const cluster_case& c : CLUSTER_CASES) {
        tests += std::string("  # ") + c.what + "\n  - interval: 1m\n    input_series:\n";
        for (const auto& [node, values] : {std::pair{"db1", c.db1}, std::pair{"db2", c.db2}, std::pair{"db3", c.db3}}) {
            tests += std::string("      - series: '") + c.metric + "{scope=\"keyresp\", instance=\"" + node +
                     ":8008\"}'\n        values: '" + values + "'\n";
        }
        tests += std::string("    alert_rule_test:\n      - eval_time: ") + c.eval_time + "\n        alertname: " +
                 c.alert + "\n        exp_alerts:";
        tests += c.fires ? "\n          - exp_labels: {severity: page, scope: keyresp}\n            exp_annotations: "
                           "{summary: \"" + summary_of(rules, c.alert, "scope", "keyresp") + "\"}\n"
                         : std::string(" []\n");
    }
    std::ofstream(dir.file("tests.yml")) << tests;
    const program_result r = run_program("promtool", {"promtool", "test", "rules", dir.file("tests.yml")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << tests;
}

}  // namespace
