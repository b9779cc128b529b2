// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The alert rules the package ships, as Prometheus's own promtool reads
// them: each fires on its fault, over series shaped as the verifier
// serves them, and not on what a healthy fleet or a failover's seconds
// look like; and every series they read is one a running verifier serves.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

// Turns a table of cases into one promtool unit-test file, runs promtool over the shipped rules
// with it, and then holds the names in those rules against a live verifier's metrics. Both tests
// read the rules file as plain text, picking out alert names, summaries and series names by string
// search and regular expression, so its layout matters as well as its YAML. Each row of CASES
// becomes one promtool test, and an alert in the rules that no row names fails the first test.
const std::string RULES = std::string(KEYRESP_SOURCE_DIR) + "/debian/keyresp.rules.yml";
const char* const INSTANCE = "v1:8460";
const char* const OF_A_VERIFIER = "instance=\"v1:8460\", job=\"keyresp-verifier\"";

// A file that cannot be opened reads as empty text. The first test then stops at promtool's own
// check of the same path, and the second at its minimum count of names.
std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the first summary after the alert's own line, up to the quote that ends its line, so a
// rule must keep its summary double-quoted on one line. The line end after the name keeps an alert
// from matching a longer name that begins alike. Since replaced() aborts when its text is absent,
// the summary of an alert expected to fire must contain the instance placeholder.
std::string summary_of(const std::string& rules, const std::string& alert)
{
    const size_t at = rules.find("alert: " + alert + "\n");
    const std::string key = "summary: \"";
    const size_t from = rules.find(key, at);
    const std::string text = rules.substr(from + key.size(), rules.find("\"\n", from) - from - key.size());
    return replaced(text, "{{ $labels.instance }}", INSTANCE);
}

struct series {
    std::string name;  // with its labels beyond the verifier's own
    // `AxN` stands for A and N repeats, so "0x5 1x5" is 0 at minutes 0 to 5 and 1 at minutes 6 to
    // 11; "0+60x10" climbs by 60 a minute from 0 to 600.
    const char* values;  // a minute apart, promtool's notation
};

// The pointers are borrowed, so the text behind them must outlive the table.
struct alert_case {
    const char* what;
    const char* alert;
    std::vector<series> input;
    const char* eval_time;
    const char* labels;  // of the alert, beyond severity; "" when it must not fire
    const char* severity = "page";
};

// Adds the labels a scrape would attach. `up` becomes `up{instance="v1:8460",
// job="keyresp-verifier"}`; a name that already has labels loses its closing brace and gets it
// back after the added ones, so such a name must end with the brace.
std::string labelled(const std::string& name)
{
    const size_t brace = name.find('{');
    return brace == std::string::npos ? name + "{" + OF_A_VERIFIER + "}"
                                      : name.substr(0, name.size() - 1) + ", " + OF_A_VERIFIER + "}";
}

// Expected labels in YAML form, for alerts that carry no job label; promtool compares whole label
// sets, so the choice between this and OF_VERIFIER matters. Both must stand above CASES, which
// keeps their c_str() pointers.
const std::string BY_INSTANCE = "instance: \"v1:8460\"";
const std::string OF_VERIFIER = "instance: \"v1:8460\", job: keyresp-verifier";

// Most faults are paired with a near miss that must stay quiet. In the census rows at 10m, a
// timestamp held at 0 is 600 s old: 1000 units at 10 a second need 100 s for a walk, so that is
// overdue, while 1e7 units at 10000 a second need 1000 s, so that walk may still be running.
const alert_case CASES[] = {
    {"the verifier stopped answering", "KeyrespVerifierDown", {{"up", "1 1 0 0 0"}}, "4m", OF_VERIFIER.c_str()},
    {"one scrape missed", "KeyrespVerifierDown", {{"up", "1 1 0 1 1"}}, "4m", ""},
    {"a spent record answered", "KeyrespRecordSpent", {{"keyresp_checks_total{verdict=\"record_spent\"}", "0 0 1 1"}},
     "3m", "instance: \"v1:8460\", job: keyresp-verifier, verdict: record_spent", "ticket"},
    {"none for ten minutes", "KeyrespRecordSpent", {{"keyresp_checks_total{verdict=\"record_spent\"}", "2x20"}}, "15m",
     ""},
    {"a unit locked", "KeyrespUnitsLocking", {{"keyresp_fleet_units_locked", "0x5 1x5"}}, "8m", OF_VERIFIER.c_str(),
     "ticket"},
    {"as many locked as an hour ago", "KeyrespUnitsLocking", {{"keyresp_fleet_units_locked", "2x90"}}, "80m", ""},
    {"a 500", "KeyrespInternalErrors", {{"keyresp_responses_total{route=\"/v1/checks\",status=\"500\"}", "0 0 1"}},
     "2m", BY_INSTANCE.c_str()},
    {"500s long ago", "KeyrespInternalErrors", {{"keyresp_responses_total{route=\"/v1/checks\",status=\"500\"}", "3x10"}},
     "8m", ""},
    {"the store down for minutes", "KeyrespStoreErrors", {{"keyresp_store_errors_total", "0 0 5 10 15 20 25"}}, "6m",
     OF_VERIFIER.c_str()},
    {"a failover's seconds", "KeyrespStoreErrors", {{"keyresp_store_errors_total", "0 0 4 4 4 4 4 4"}}, "6m", ""},
    {"the token out for minutes", "KeyrespKeyErrors", {{"keyresp_key_errors_total", "0 0 5 10 15 20 25"}}, "6m",
     OF_VERIFIER.c_str()},
    {"readiness failing", "KeyrespNotReady",
     {{"keyresp_responses_total{route=\"/readyz\",status=\"503\"}", "0 5 10 15 20 25"},
      {"keyresp_responses_total{route=\"/readyz\",status=\"200\"}", "10x5"}},
     "5m", BY_INSTANCE.c_str()},
    {"readiness failing now and then", "KeyrespNotReady",
     {{"keyresp_responses_total{route=\"/readyz\",status=\"503\"}", "0 5 10 15 20 25"},
      {"keyresp_responses_total{route=\"/readyz\",status=\"200\"}", "10 20 30 40 50 60"}},
     "5m", ""},
    {"no whole walk for ten minutes", "KeyrespCensusStale",
     {{"keyresp_fleet_census_timestamp_seconds", "0x10"}, {"keyresp_fleet_units", "1000x10"},
      {"keyresp_fleet_census_units_per_second", "10x10"}},
     "10m", OF_VERIFIER.c_str(), "ticket"},
    {"walks ending a minute apart", "KeyrespCensusStale",
     {{"keyresp_fleet_census_timestamp_seconds", "0+60x10"}, {"keyresp_fleet_units", "1000x10"},
      {"keyresp_fleet_census_units_per_second", "10x10"}},
     "10m", ""},
    {"a walk of a large fleet under way", "KeyrespCensusStale",
     {{"keyresp_fleet_census_timestamp_seconds", "0x10"}, {"keyresp_fleet_units", "1e7x10"},
      {"keyresp_fleet_census_units_per_second", "10000x10"}},
     "10m", ""},
    {"a reload refused", "KeyrespReloadRefused", {{"keyresp_config_last_reload_successful", "1 1 0"}}, "2m",
     OF_VERIFIER.c_str(), "ticket"},
    {"a refused reload mended", "KeyrespReloadRefused", {{"keyresp_config_last_reload_successful", "1 0 1"}}, "2m", ""},
    {"requests waiting for five minutes", "KeyrespRequestsWaiting",
     {{"keyresp_http_requests_waiting", "0 3 4 5 6 7 8"}}, "6m", OF_VERIFIER.c_str(), "ticket"},
    {"a burst that cleared", "KeyrespRequestsWaiting", {{"keyresp_http_requests_waiting", "0 3 0 5 6 7 8"}}, "6m", ""},
};

TEST(VerifierAlerts, PromtoolFiresEachOnItsFaultAndNotOnAHealthyFleet)
{
    temp_dir dir;
    const std::string rules = text_of(RULES);
    // Checked first, so that a mistake in the rules themselves stops the test here and not as a
    // failure of the generated cases.
    const program_result checked = run_program("promtool", {"promtool", "check", "rules", RULES});
    ASSERT_EQ(checked.exit_code, 0) << checked.out << checked.err;

    std::string tests = "rule_files: [" + RULES + "]\nevaluation_interval: 1m\ntests:\n";
    std::set<std::string> tried;
    for (const alert_case& c : CASES) {
        tried.insert(c.alert);
        // The description becomes a YAML comment, so it must stay on one line; it shows in the
        // dump printed on failure.
        tests += std::string("  # ") + c.what + "\n  - interval: 1m\n    input_series:\n";
        for (const series& s : c.input) {
            // Single quotes in the YAML, because the label values inside are double-quoted.
            tests += "      - series: '" + labelled(s.name) + "'\n        values: '" + s.values + "'\n";
        }
        tests += std::string("    alert_rule_test:\n      - eval_time: ") + c.eval_time + "\n        alertname: " +
                 c.alert + "\n        exp_alerts:";
        // Empty labels give `exp_alerts: []`, which fails if the alert fires at that time;
        // otherwise exactly one alert with this severity, these labels and this summary must be
        // firing.
        tests += *c.labels ? "\n          - exp_labels: {severity: " + std::string(c.severity) + ", " + c.labels +
                                 "}\n            exp_annotations: {summary: \"" + summary_of(rules, c.alert) + "\"}\n"
                           : std::string(" []\n");
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // promtool opens it.
    std::ofstream(dir.file("tests.yml")) << tests;
    const program_result r = run_program("promtool", {"promtool", "test", "rules", dir.file("tests.yml")});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << tests;
    const std::regex alert("alert: (\\w+)");
    for (auto m = std::sregex_iterator(rules.begin(), rules.end(), alert); m != std::sregex_iterator(); ++m) {
        EXPECT_TRUE(tried.contains((*m)[1].str())) << (*m)[1] << " has no case";
    }
}

// A rule over a series the verifier does not serve never fires: each name
// the rules read is in a running verifier's /metrics, under that name.
TEST(VerifierAlerts, EverySeriesTheRulesReadIsServed)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const one_unit_fleet fleet = provision_one_unit(url, dir);
    verifier_process v(url, fleet.key, dir.file("log"));
    std::string scraped;
    // Tries up to 100 times, 100 ms apart, until the fleet size is served. The leading line end
    // and trailing space match a sample line without labels, not its TYPE line or
    // keyresp_fleet_units_locked.
    for (int i = 0; i < 100 && scraped.find("\nkeyresp_fleet_units ") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto got = v.client().Get("/metrics");
        scraped = got ? got->body : "";
    }
    const std::string rules = text_of(RULES);
    const std::regex name("\\b(keyresp_[a-z_]+)");
    size_t names = 0;
    for (auto m = std::sregex_iterator(rules.begin(), rules.end(), name); m != std::sregex_iterator(); ++m) {
        if ((*m)[1].str() == "keyresp_verifier") {
            continue;  // the job's name, not a series
        }
        names++;
        // The TYPE line is the same whatever labels a series has, and the space after the name
        // stops a longer name from standing in for it.
        EXPECT_NE(scraped.find("# TYPE " + (*m)[1].str() + " "), std::string::npos) << (*m)[1] << "\n" << scraped;
    }
    // Without this, a pattern that matched nothing would pass. It counts occurrences, so a name
    // read twice counts twice.
    EXPECT_GE(names, 10u);
}

}  // namespace
