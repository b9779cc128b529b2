// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The cluster's archive alerts of docs/operating.md, as Prometheus's own
// promtool reads them and evaluates them over series shaped as the
// exporter serves them (the fault test checks that it serves those
// names): a failed push pages, a count that stands still does not; WAL
// that piles up for ten minutes pages, a node within its bounds does not.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

const char* const PAGE = "docs/operating.md";
const char* const INSTANCE = "db1:9187";

// The summary the block gives `alert`, filled in for INSTANCE.
std::string summary_of(const std::string& rules, const std::string& alert)
{
    const size_t at = rules.find("alert: " + alert);
    const std::string key = "summary: \"";
    const size_t from = rules.find(key, at);
    const std::string text = rules.substr(from + key.size(), rules.find("\"\n", from) - from - key.size());
    return replaced(text, "{{ $labels.instance }}", INSTANCE);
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

}  // namespace
