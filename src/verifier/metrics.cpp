// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "about/build_info.h"

namespace {

// When the process started, for process_start_time_seconds: taken as the
// program is loaded, as /proc/stat (where the kernel keeps boot time) is
// out of a sandboxed service's sight.
const double STARTED_S =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// The series every Prometheus client library gives, with the same names:
// CPU time, memory, descriptors, start time.
std::string process_series()
{
    // A source that cannot be read leaves its series out, rather than reporting 0; only the start
    // time is written whatever happens.
    std::string out;
    char line[512];
    // Writes the HELP, TYPE and value lines of one series without labels. %.17g carries a double
    // without loss, so large byte counts and Unix times keep their last digits.
    const auto add = [&](const char* name, const char* type, const char* help, double value) {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %.17g\n", name, help, name, type, name,
                      value);
        out += line;
    };
    // /proc/self/stat: after the command's name in parentheses (which may
    // hold anything), field 3 onwards; utime and stime are 14 and 15 in
    // clock ticks, vsize 23 in bytes, rss 24 in pages.
    // Read and closed before the descriptors are counted.
    const std::string text = [] {
        std::ifstream stat("/proc/self/stat");
        return std::string((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    }();
    // The last parenthesis, not the first, ends the name: for a process called "a) b" the text is
    // "42 (a) b) S 1 ...", and a search from the front would shift every field after it.
    const size_t end = text.rfind(')');
    if (end != std::string::npos) {
        std::istringstream fields(text);
        fields.seekg(static_cast<std::streamoff>(end + 1));
        std::vector<std::string> f;
        for (std::string word; fields >> word;) {
            f.push_back(word);
        }
        // f[0] is field 3, so field n is f[n - 3]: utime 14 is f[11], and rss 24 is f[21], the
        // last one read, which needs 22 words.
        if (f.size() >= 22) {
            const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
            // Both times are in clock ticks: 150 user and 50 system ticks at 100 a second make 2
            // seconds.
            add("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                (std::stod(f[11]) + std::stod(f[12])) / ticks);
            add("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::stod(f[20]));
            add("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", std::stod(f[21]) * page);
        }
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        double open = 0;
        while (const dirent* e = readdir(fds)) {
            // Skips the entries "." and "..", which are no descriptors.
            open += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(fds);
        add("process_open_fds", "gauge", "Number of open file descriptors.", open - 1);  // less the one listing them
    }
    rlimit limit{};
    // rlim_cur is the soft limit, the one that makes an open fail; descriptor_budget in main
    // raises it to the hard limit at the start where it can.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        add("process_max_fds", "gauge", "Maximum number of open file descriptors.", static_cast<double>(limit.rlim_cur));
    }
    add("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", STARTED_S);
    return out;
}

// The build's version, commit and libraries as labels of a series that is
// always 1, which a query joins to others.
std::string build_info_series()
{
    std::string out = "# HELP keyresp_build_info The version, commit and libraries of this build.\n"
                      "# TYPE keyresp_build_info gauge\n";
    out += "keyresp_build_info{version=\"";
    out += keyresp_version();
    out += "\",commit=\"";
    out += keyresp_commit();
    out += '"';
    // Version and commit are written before the loop, so each library can begin with its comma. A
    // library's name becomes a label name as it stands, so it has to be a legal one: letters,
    // digits and underscores, with no dot or dash.
    for (const library_version& l : libraries()) {
        out += ',';
        out += l.name;
        out += "=\"";
        out += l.version;
        out += '"';
    }
    out += "} 1\n";
    return out;
}

}  // namespace

// The array is sized while routes_ holds only the caller's names, hence the + 1 for "other", which
// the body appends. The size reads routes_ after the move has filled it, so routes_ must be
// declared before by_route_.
metrics::metrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), by_route_(std::make_unique<per_route[]>(routes_.size() + 1))
{
    routes_.emplace_back("other");
}

// An index past the named routes falls to the last slot, "other". With three names routes_ has
// four entries: 2 is the third name, while 3 and 9 both give slot 3.
metrics::per_route& metrics::of(size_t route)
{
    return by_route_[route < routes_.size() ? route : routes_.size() - 1];
}

void metrics::count_verdict(verdict v)
{
    // The verdict's value is the index, with no bounds check: a new verdict needs a larger array,
    // and text() names each slot by casting its index back.
    verdicts_[static_cast<size_t>(v)]++;
}

void metrics::count_response(int status, size_t route)
{
    size_t at = 0;
    // The 0 entry of STATUSES ends the search and is the slot for statuses not listed. The loop
    // has no other bound, so that entry must stay, behind the real statuses.
    while (STATUSES[at] != status && STATUSES[at] != 0) {
        at++;
    }
    of(route).statuses[at]++;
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
    // A negative count adds nothing; cast to unsigned as it is, -1 would add nearly 2^64.
    pruned_ += static_cast<uint64_t>(challenges > 0 ? challenges : 0);
}

// Keeps only the latest outcome. main also calls it with true as the service starts, before any
// reload.
void metrics::note_reload(bool taken, double unix_seconds)
{
    reload_taken_ = taken;
    reload_at_ = unix_seconds;
}

void metrics::observe_seconds(double seconds, size_t route)
{
    size_t at = 0;
    // Finds the first bound that is not below the time. A time equal to a bound belongs to that
    // bucket, as Prometheus's le is inclusive; one above them all ends at BUCKETS.size(), the +Inf
    // slot.
    while (at < BUCKETS.size() && seconds > BUCKETS[at]) {
        at++;
    }
    per_route& r = of(route);
    // Each request is counted in one bucket only; histogram() does the adding up when the metrics
    // are read.
    r.buckets[at]++;
    // The sum is kept in whole microseconds and the fraction is cut: 0.0012345 s adds 1234.
    r.sum_micros += static_cast<uint64_t>(seconds * 1e6);
}

std::string metrics::histogram(const char* name, const char* help) const
{
    std::string out = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
    char line[256];
    for (size_t r = 0; r < routes_.size(); r++) {
        const per_route& p = by_route_[r];
        uint64_t cumulative = 0;
        for (size_t b = 0; b < p.buckets.size(); b++) {
            // Prometheus buckets include all the smaller ones, so the stored counts are summed on
            // the way: 2, 3 and 1 are written as 2, 5 and 6.
            cumulative += p.buckets[b].load();
            char le[16];
            if (b < BUCKETS.size()) {
                std::snprintf(le, sizeof le, "%g", BUCKETS[b]);
            } else {
                std::snprintf(le, sizeof le, "+Inf");
            }
            std::snprintf(line, sizeof line, "%s_bucket{route=\"%s\",le=\"%s\"} %llu\n", name, routes_[r].c_str(),
                          le, static_cast<unsigned long long>(cumulative));
            out += line;
        }
        // _count is the running total and not a counter of its own, so it equals the +Inf bucket
        // even while requests are being counted. The sum is loaded separately and may already
        // include a later request.
        std::snprintf(line, sizeof line, "%s_sum{route=\"%s\"} %.6f\n%s_count{route=\"%s\"} %llu\n", name,
                      routes_[r].c_str(), static_cast<double>(p.sum_micros.load()) / 1e6, name, routes_[r].c_str(),
                      static_cast<unsigned long long>(cumulative));
        out += line;
    }
    return out;
}

// Counters are loaded one by one while requests go on, so the series of one answer may differ by
// the requests that finished meanwhile.
std::string metrics::text(std::optional<uint64_t> token_calls) const
{
    std::string out;
    char line[256];
    out += "# HELP keyresp_checks_total Answers judged, by verdict.\n# TYPE keyresp_checks_total counter\n";
    for (size_t v = 0; v < verdicts_.size(); v++) {
        std::snprintf(line, sizeof line, "keyresp_checks_total{verdict=\"%s\"} %llu\n",
                      verdict_name(static_cast<verdict>(v)), static_cast<unsigned long long>(verdicts_[v].load()));
        out += line;
    }
    // Every route with every status it may answer, at 0 until it has: a
    // series that appeared with its first hit would hide that hit from
    // increase(). A status outside the list ("other") stands once counted.
    out += "# HELP keyresp_responses_total Responses, by route and HTTP status.\n"
           "# TYPE keyresp_responses_total counter\n";
    for (size_t r = 0; r < routes_.size(); r++) {
        for (size_t i = 0; i < STATUSES.size(); i++) {
            const uint64_t n = by_route_[r].statuses[i].load();
            if (n == 0 && STATUSES[i] == 0) {
                continue;
            }
            const std::string status = STATUSES[i] == 0 ? "other" : std::to_string(STATUSES[i]);
            std::snprintf(line, sizeof line, "keyresp_responses_total{route=\"%s\",status=\"%s\"} %llu\n",
                          routes_[r].c_str(), status.c_str(), static_cast<unsigned long long>(n));
            out += line;
        }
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
    // Without a value the series is left out altogether; a 0 would say that there is a token which
    // was never called.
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
    out += histogram("keyresp_request_duration_seconds", "Time from a request to its answer, by route.");
    // The name before 1.3.0, kept for a release so that dashboards move
    // over (NEWS.md).
    out += histogram("keyresp_request_seconds", "Deprecated: keyresp_request_duration_seconds, under its old name.");
    // Six digits, as %g gives, would turn the reload time 1700000000.5 into 1.7e+09; 17 keep it
    // whole.
    const auto gauge = [&](const char* name, const char* help, double value) {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s gauge\n%s %.17g\n", name, help, name, name, value);
        out += line;
    };
    gauge("keyresp_http_connections", "Connections open.", static_cast<double>(load_.connections.load()));
    gauge("keyresp_http_requests_waiting", "Requests received and waiting for a worker.",
          static_cast<double>(load_.waiting.load()));
    gauge("keyresp_http_workers_busy", "Workers running a request.", static_cast<double>(load_.busy.load()));
    gauge("keyresp_config_last_reload_successful", "Whether the last reload (or the start) took the configuration.",
          reload_taken_.load() ? 1 : 0);
    gauge("keyresp_config_last_reload_seconds", "When the last reload (or the start) was, in Unix seconds.",
          reload_at_.load());
    return out + build_info_series() + process_series();
}
