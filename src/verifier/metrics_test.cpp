// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The value of the sample named exactly `name` (labels included).
double sample(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) == 0) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    ADD_FAILURE() << "no sample " << name << " in\n" << text;
    return -1;
}

TEST(Metrics, TheLatencyHistogramAsPrometheusReadsIt)
{
    metrics m({"/healthz", "/v1/checks"});
    for (const double s : {0.0001, 0.0005, 0.003, 0.2, 3.0}) {
        m.observe_seconds(s, 1);
    }
    m.observe_seconds(0.1, 0);
    const std::string text = m.text();
    // Buckets are cumulative and never decrease; an observation on a bound
    // counts in that bound's bucket.
    const struct {
        const char* le;
        double count;
    } buckets[] = {{"0.0005", 2}, {"0.001", 2}, {"0.0025", 2}, {"0.005", 3}, {"0.1", 3},
                   {"0.25", 4},   {"2.5", 4},   {"+Inf", 5}};
    for (const auto& b : buckets) {
        EXPECT_EQ(sample(text, std::string("keyresp_request_seconds_bucket{route=\"/v1/checks\",le=\"") + b.le + "\"}"),
                  b.count)
            << b.le;
    }
    double previous = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("keyresp_request_seconds_bucket{route=\"/v1/checks\"", 0) == 0) {
            const double v = std::stod(line.substr(line.rfind(' ') + 1));
            EXPECT_GE(v, previous) << line;
            previous = v;
        }
    }
    EXPECT_EQ(sample(text, "keyresp_request_seconds_count{route=\"/v1/checks\"}"), 5);
    // In seconds, as the name says; each route its own.
    EXPECT_NEAR(sample(text, "keyresp_request_seconds_sum{route=\"/v1/checks\"}"), 3.2036, 1e-5);
    EXPECT_EQ(sample(text, "keyresp_request_seconds_count{route=\"/healthz\"}"), 1);
    EXPECT_EQ(text.find("route=\"other\""), std::string::npos) << "no series for a route never answered";
}

TEST(Metrics, ResponsesVerdictsAndPrunedChallenges)
{
    metrics m({"/v1/checks"});
    for (const int status : {200, 200, 500, 503, 418}) {
        m.count_response(status, 0);
    }
    m.count_response(404, 7);  // no route: "other", never the path
    m.count_verdict(verdict::record_spent);
    m.count_verdict(verdict::generation_compromised);  // the last verdict has its counter too
    m.count_pruned(7);
    m.count_pruned(-1);
    const std::string text = m.text();
    EXPECT_EQ(sample(text, "keyresp_responses_total{route=\"/v1/checks\",status=\"200\"}"), 2);
    EXPECT_EQ(sample(text, "keyresp_responses_total{route=\"/v1/checks\",status=\"500\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_responses_total{route=\"/v1/checks\",status=\"503\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_responses_total{route=\"/v1/checks\",status=\"other\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_responses_total{route=\"other\",status=\"404\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_checks_total{verdict=\"record_spent\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_checks_total{verdict=\"valid\"}"), 0);
    EXPECT_EQ(sample(text, "keyresp_checks_total{verdict=\"generation_compromised\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_challenges_pruned_total"), 7);
}

}  // namespace
