// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/metrics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <vector>

#include "about/build_info.h"

namespace {

// The value of the sample named exactly `name` (labels included).
double sample(const std::string& text, const std::string& name)
{
    // The space added to the name keeps a longer name with the same beginning from matching, and
    // the match must start the line, so a comment line that mentions the name does not count. The
    // first match wins.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + " ", 0) == 0) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    // A missing sample fails the test but lets it run on, and no expectation in these tests asks
    // for exactly -1.
    ADD_FAILURE() << "no sample " << name << " in\n" << text;
    return -1;
}

TEST(Metrics, TheLatencyHistogramAsPrometheusReadsIt)
{
    metrics m({"/healthz", "/v1/checks"});
    // 0.0001 and 0.0005 land in the first bucket, 0.003 in the one up to 0.005, 0.2 in the one up
    // to 0.25, and 3.0 is above the last bound of 2.5 and shows in +Inf alone. They add up to the
    // 3.2036 expected below, and their index 1 is /v1/checks.
    for (const double s : {0.0001, 0.0005, 0.003, 0.2, 3.0}) {
        m.observe_seconds(s, 1);
    }
    // If the routes shared their buckets, /v1/checks would count 6 below instead of 5.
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
        EXPECT_EQ(sample(text, std::string("keyresp_request_duration_seconds_bucket{route=\"/v1/checks\",le=\"") + b.le + "\"}"),
                  b.count)
            << b.le;
    }
    // The table above picks eight bounds; this walk takes the route's bucket lines in the order
    // printed, so the bounds left out of the table are checked for order too. The value is what
    // follows the line's last space.
    double previous = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("keyresp_request_duration_seconds_bucket{route=\"/v1/checks\"", 0) == 0) {
            const double v = std::stod(line.substr(line.rfind(' ') + 1));
            EXPECT_GE(v, previous) << line;
            previous = v;
        }
    }
    EXPECT_EQ(sample(text, "keyresp_request_duration_seconds_count{route=\"/v1/checks\"}"), 5);
    // In seconds, as the name says; each route its own.
    EXPECT_NEAR(sample(text, "keyresp_request_duration_seconds_sum{route=\"/v1/checks\"}"), 3.2036, 1e-5);
    EXPECT_EQ(sample(text, "keyresp_request_duration_seconds_count{route=\"/healthz\"}"), 1);
    EXPECT_EQ(sample(text, "keyresp_request_duration_seconds_count{route=\"other\"}"), 0)
        << "a route never answered stands at 0";
    // The name before 1.3.0 says the same for a release.
    EXPECT_EQ(sample(text, "keyresp_request_seconds_count{route=\"/v1/checks\"}"), 5);
    EXPECT_NEAR(sample(text, "keyresp_request_seconds_sum{route=\"/v1/checks\"}"), 3.2036, 1e-5);
}

TEST(Metrics, ResponsesVerdictsAndPrunedChallenges)
{
    metrics m({"/v1/checks"});
    // 418 is not in STATUSES, so it must come out under the status "other".
    for (const int status : {200, 200, 500, 503, 418}) {
        m.count_response(status, 0);
    }
    // With one route, 0 is the only known index; 7 lies past the table and must fall to the last
    // slot.
    m.count_response(404, 7);  // no route: "other", never the path
    m.count_verdict(verdict::record_spent);
    m.count_verdict(verdict::generation_compromised);  // the last verdict has its counter too
    m.count_pruned(7);
    // A Prometheus counter may not go down: adding -1 to the 7 above would show as 6.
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

// A series that appears with its first hit has no earlier sample, and
// increase() over it counts nothing: every route's every status stands
// at 0 before its first response.
TEST(Metrics, EverySeriesStandsFromTheStart)
{
    const std::vector<std::string> routes{"/readyz", "/v1/checks"};
    metrics m(routes);
    const std::string fresh = m.text();
    for (const std::string route : {"/readyz", "/v1/checks", "other"}) {
        for (const char* status : {"200", "201", "400", "401", "403", "404", "409", "429", "500", "503"}) {
            EXPECT_EQ(sample(fresh, "keyresp_responses_total{route=\"" + route + "\",status=\"" + status + "\"}"), 0)
                << route << " " << status;
        }
        // find() and not sample(), which would fail the test for a line that is rightly absent.
        EXPECT_EQ(fresh.find("keyresp_responses_total{route=\"" + route + "\",status=\"other\"}"), std::string::npos)
            << "a status outside the list stands once counted";
    }
    for (const char* gauge : {"keyresp_http_connections", "keyresp_http_requests_waiting", "keyresp_http_workers_busy",
                              "keyresp_store_errors_total", "keyresp_key_errors_total"}) {
        EXPECT_EQ(sample(fresh, gauge), 0) << gauge;
    }
    EXPECT_EQ(sample(fresh, "keyresp_config_last_reload_successful"), 1) << "the start took its configuration";

    m.count_response(503, 1);
    m.load().connections = 7;
    m.load().waiting = 2;
    m.load().busy = 5;
    // The quarter second is exact in binary, so the EXPECT_EQ below can hold, but only if text()
    // prints all twelve digits: a stream's default six would round the time to 1.8e+09.
    m.note_reload(false, 1'800'000'000.25);
    const std::string after = m.text();
    EXPECT_EQ(sample(after, "keyresp_responses_total{route=\"/v1/checks\",status=\"503\"}"), 1);
    EXPECT_EQ(sample(after, "keyresp_http_connections"), 7);
    EXPECT_EQ(sample(after, "keyresp_http_requests_waiting"), 2);
    EXPECT_EQ(sample(after, "keyresp_http_workers_busy"), 5);
    EXPECT_EQ(sample(after, "keyresp_config_last_reload_successful"), 0);
    EXPECT_EQ(sample(after, "keyresp_config_last_reload_seconds"), 1'800'000'000.25);
}

}  // namespace

namespace {

// The process's own series, against what the system says of it: a file
// opened is a descriptor more, memory taken is resident, CPU time spent
// is counted, and the start is before now.
TEST(Metrics, ProcessSeriesAsPrometheusClientsGiveThem)
{
    const metrics m;
    const std::string before = m.text();
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> held(64 << 20, 1);  // 64 MiB, each page touched
    volatile unsigned spin = 0;
    // The loop lasts 200 ms by the wall clock, while 0.15 s of CPU time is asked for below; the
    // gap allows for time in which the thread was not running.
    for (const auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200);) {
        spin = spin + 1;
    }
    const std::string after = m.text();
    ::close(fd);
    EXPECT_EQ(sample(after, "process_open_fds"), sample(before, "process_open_fds") + 1);
    // And the count itself: the descriptors /proc lists, less the one
    // that lists them.
    const int fd2 = ::open("/dev/null", O_RDONLY);
    const std::string now_text = m.text();
    // Starting at -1 takes off the iterator's own descriptor: with 6 entries, one of them its own,
    // the count ends at 5. fd2 stays open until the loop is done, so text() and the loop see the
    // same set.
    double listed = -1;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed++;
    }
    ::close(fd2);
    EXPECT_EQ(sample(now_text, "process_open_fds"), listed);
    // 64 MiB is 67,108,864 bytes; asking for 60e6 leaves about 7 MB for pages the process gives
    // back in between.
    EXPECT_GE(sample(after, "process_resident_memory_bytes"), sample(before, "process_resident_memory_bytes") + 60e6);
    EXPECT_GE(sample(after, "process_virtual_memory_bytes"), sample(after, "process_resident_memory_bytes"));
    EXPECT_GE(sample(after, "process_cpu_seconds_total"), sample(before, "process_cpu_seconds_total") + 0.15);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(sample(after, "process_max_fds"), static_cast<double>(limit.rlim_cur));
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(sample(after, "process_start_time_seconds"), now);
    // A start given in seconds since boot instead of since 1970 would pass the line above and fail
    // here.
    EXPECT_GT(sample(after, "process_start_time_seconds"), now - 3600);
    EXPECT_EQ(held[held.size() - 1], 1);
}

TEST(Metrics, BuildInfoNamesTheVersionCommitAndLibraries)
{
    const std::string text = metrics().text();
    // sample() compares the whole label set as text, so the order counts: version, commit, then
    // the libraries as libraries() lists them. A label more, less or out of place is a missing
    // sample.
    std::string labels = std::string("keyresp_build_info{version=\"") + keyresp_version() + "\",commit=\"" +
                         keyresp_commit() + "\"";
    for (const library_version& l : libraries()) {
        labels += "," + std::string(l.name) + "=\"" + l.version + "\"";
    }
    EXPECT_EQ(sample(text, labels + "}"), 1);
}

}  // namespace
