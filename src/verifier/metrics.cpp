// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/metrics.h"

#include <cstdio>

// Counts events in memory and renders the totals as Prometheus text. The count and observe methods
// each pick a slot or a plain counter and add to it; text() reads the same counters and changes
// none, so totals only grow between scrapes. Slots are found by position in STATUSES and BUCKETS,
// which text() walks in the same order to label them.
void metrics::count_verdict(verdict v)
{
    // The enum's value is the index, and text() casts the index back to get the name, so the
    // verdicts must run from 0 without gaps.
    verdicts_[static_cast<size_t>(v)]++;
}

void metrics::count_response(int status)
{
    size_t at = 0;
    // The 0 entry ends the search and is the slot for statuses not listed, shown as "other".
    // Without it an unlisted status would run past the array.
    while (STATUSES[at] != status && STATUSES[at] != 0) {
        at++;
    }
    statuses_[at]++;
}

void metrics::count_store_error()
{
    store_errors_++;
}

void metrics::count_key_error()
{
    key_errors_++;
}

void metrics::count_pruned(int64_t challenges)
{
    // A negative count adds nothing: cast to unsigned, -1 would make the counter go backwards.
    pruned_ += static_cast<uint64_t>(challenges > 0 ? challenges : 0);
}

void metrics::observe_seconds(double seconds)
{
    size_t at = 0;
    // A time equal to a bound stays in that bucket, as "le" means at most. Past the last bound,
    // the index lands on the extra slot that becomes +Inf.
    while (at < BUCKETS.size() && seconds > BUCKETS[at]) {
        at++;
    }
    buckets_[at]++;
    // Kept as whole microseconds, the fraction cut off: 0.25 s adds 250000, which text() divides
    // back to 0.250000.
    sum_micros_ += static_cast<uint64_t>(seconds * 1e6);
}

std::string metrics::text(std::optional<uint64_t> token_calls) const
{
    std::string out;
    // Reused for each sample; snprintf cuts what does not fit, so a longer metric name or label
    // may need more room.
    char line[160];
    out += "# HELP keyresp_checks_total Answers judged, by verdict.\n# TYPE keyresp_checks_total counter\n";
    for (size_t v = 0; v < verdicts_.size(); v++) {
        std::snprintf(line, sizeof line, "keyresp_checks_total{verdict=\"%s\"} %llu\n",
                      verdict_name(static_cast<verdict>(v)), static_cast<unsigned long long>(verdicts_[v].load()));
        out += line;
    }
    out += "# HELP keyresp_responses_total Responses, by HTTP status.\n# TYPE keyresp_responses_total counter\n";
    for (size_t i = 0; i < STATUSES.size(); i++) {
        if (STATUSES[i] == 0) {
            std::snprintf(line, sizeof line, "keyresp_responses_total{status=\"other\"} %llu\n",
                          static_cast<unsigned long long>(statuses_[i].load()));
        } else {
            std::snprintf(line, sizeof line, "keyresp_responses_total{status=\"%d\"} %llu\n", STATUSES[i],
                          static_cast<unsigned long long>(statuses_[i].load()));
        }
        out += line;
    }
    out += "# HELP keyresp_store_errors_total Requests that the store did not answer.\n"
           "# TYPE keyresp_store_errors_total counter\n";
    std::snprintf(line, sizeof line, "keyresp_store_errors_total %llu\n",
                  static_cast<unsigned long long>(store_errors_.load()));
    out += line;
    out += "# HELP keyresp_key_errors_total Requests that failed because the fleet's key token did not answer.\n"
           "# TYPE keyresp_key_errors_total counter\n";
    std::snprintf(line, sizeof line, "keyresp_key_errors_total %llu\n",
                  static_cast<unsigned long long>(key_errors_.load()));
    out += line;
    // With no value the whole metric is left out, header included; a value of 0 is still printed.
    if (token_calls) {
        out += "# HELP keyresp_token_calls_total Calls into the PKCS#11 module that holds the fleet's keys.\n"
               "# TYPE keyresp_token_calls_total counter\n";
        std::snprintf(line, sizeof line, "keyresp_token_calls_total %llu\n",
                      static_cast<unsigned long long>(*token_calls));
        out += line;
    }
    out += "# HELP keyresp_challenges_pruned_total Expired challenges deleted from the store.\n"
           "# TYPE keyresp_challenges_pruned_total counter\n";
    std::snprintf(line, sizeof line, "keyresp_challenges_pruned_total %llu\n",
                  static_cast<unsigned long long>(pruned_.load()));
    out += line;
    out += "# HELP keyresp_request_seconds Time from a request to its answer.\n"
           "# TYPE keyresp_request_seconds histogram\n";
    uint64_t cumulative = 0;
    for (size_t b = 0; b < buckets_.size(); b++) {
        // Slots hold separate counts, but the format wants running totals: 3, 2, 1 is printed as
        // 3, 5, 6.
        cumulative += buckets_[b].load();
        if (b < BUCKETS.size()) {
            std::snprintf(line, sizeof line, "keyresp_request_seconds_bucket{le=\"%g\"} %llu\n", BUCKETS[b],
                          static_cast<unsigned long long>(cumulative));
        } else {
            std::snprintf(line, sizeof line, "keyresp_request_seconds_bucket{le=\"+Inf\"} %llu\n",
                          static_cast<unsigned long long>(cumulative));
        }
        out += line;
    }
    // The count is the +Inf total just printed, not a fresh read, so the two agree even if
    // requests are observed meanwhile.
    std::snprintf(line, sizeof line, "keyresp_request_seconds_sum %.6f\nkeyresp_request_seconds_count %llu\n",
                  static_cast<double>(sum_micros_.load()) / 1e6, static_cast<unsigned long long>(cumulative));
    out += line;
    return out;
}
