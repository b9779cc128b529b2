// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/patroni_cluster.h"
#include "support/patroni_parts.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include "admin/process.h"
#include "support/background_process.h"
#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"

using patroni_parts::give_up;
using patroni_parts::PAGE;
using patroni_parts::postgres_user;

// Checks that the cluster's WAL reaches the pgBackRest repository, and runs the exporters that
// report on it. archive_problem() ties the checks together: it has the leader push a segment,
// compares the repository with the names that missing_segments() works out from the leader's WAL
// position and timeline history, then looks at each node's pg_wal and at its exporter. The result
// is text, empty when nothing is wrong. It relies on first_segment_ and failed_before_, which the
// constructor sets once the first backup is made, so it is for use after construction.
std::string patroni_cluster::repository() const
{
    return dir_ + "/pgbackrest";
}

// Runs through runuser as the user postgres when postgres_user() gives one. env hands over the
// node's configuration after the change of user, and words go last, after the stanza option that
// the calls share.
process_result patroni_cluster::pgbackrest(int m, const std::vector<std::string>& words, unsigned timeout_s) const
{
    process_spec spec;
    if (postgres_user() != nullptr) {
        spec.argv = {"runuser", "-u", "postgres", "--"};
    }
    for (const std::string& w : {std::string("env"), "PGBACKREST_CONFIG=" + dir_ + "/node" + std::to_string(m) +
                                                         "/pgbackrest.conf",
                                 std::string("pgbackrest"), std::string("--stanza=keyresp")}) {
        spec.argv.push_back(w);
    }
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.file = spec.argv[0];
    spec.timeout_s = timeout_s;
    return run_process(spec);
}

bool patroni_cluster::archived() const
{
    // With an error_code a folder that does not exist yet gives an empty loop, and so false.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repository() + "/archive", ec)) {
        const std::string name = entry.path().filename();
        // pgBackRest stores a segment as its 24 hex digits, a hyphen and a checksum. A .history
        // name has no hyphen at index 24, and a .partial one has a dot there, so neither counts.
        if (name.size() > 25 && name[24] == '-' && name.substr(0, 24).find_first_not_of("0123456789ABCDEF") ==
                                                       std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

// PostgreSQL's default segment size. The names worked out below match the server's only if the
// cluster uses the same.
constexpr uint64_t SEGMENT_BYTES = uint64_t{16} << 20;

std::string hex8(uint64_t v)
{
    std::ostringstream out;
    // The mask keeps the value to 32 bits and so the text to eight digits: 26 becomes 0000001A.
    out << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << (v & 0xFFFFFFFFu);
    return out.str();
}

uint64_t lsn_of(const std::string& text)  // "16/B374D848"
{
    const size_t slash = text.find('/');
    // The part before the slash is the high 32 bits: 16/B374D848 becomes 0x16B374D848.
    return (std::stoull(text.substr(0, slash), nullptr, 16) << 32) | std::stoull(text.substr(slash + 1), nullptr, 16);
}

std::string segment_name(uint64_t timeline, uint64_t segment)
{
    // 256 segments of 16 MiB share one middle part. Position 0x16B374D848 lies in segment 0x16B3,
    // which on timeline 1 is named 00000001, 00000016 and 000000B3 run together.
    const uint64_t per_id = (uint64_t{1} << 32) / SEGMENT_BYTES;
    return hex8(timeline) + hex8(segment / per_id) + hex8(segment % per_id);
}

}  // namespace

// Lists the segments that should be in the repository and are not, oldest first. A leader or
// position that cannot be had comes back as an entry in parentheses, so that an empty list means
// the comparison was really made.
std::vector<std::string> patroni_cluster::missing_segments() const
{
    const int at = leader();
    if (at < 0) {
        return {"(no leader)"};
    }
    // Where the leader writes, and its timeline's history: which timeline
    // each stretch of WAL belongs to.
    const std::string conninfo = "host=" + host_[static_cast<size_t>(at)] +
                                 " port=" + std::to_string(pg_port_[static_cast<size_t>(at)]) + " user=" + superuser_ +
                                 " dbname=postgres connect_timeout=5";
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, "SELECT pg_walfile_name(pg_current_wal_lsn()), pg_current_wal_lsn()");
    const bool read = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    const std::string current_file = read ? PQgetvalue(r, 0, 0) : "";
    const uint64_t current = read ? lsn_of(PQgetvalue(r, 0, 1)) : 0;
    PQclear(r);
    PQfinish(c);
    if (!read) {
        return {"(the leader's WAL position cannot be read)"};
    }
    const uint64_t timeline = std::stoull(current_file.substr(0, 8), nullptr, 16);
    struct stretch {
        uint64_t timeline;
        uint64_t end;  // the LSN where the next timeline begins
    };
    std::vector<stretch> history;
    // Timeline 1 has no parent and so no history file. On a later one, each entry gives a parent
    // timeline and the position where it was left.
    if (timeline > 1) {
        std::ifstream in(data_dir(at) + "/pg_wal/" + hex8(timeline) + ".history");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            uint64_t parent = 0;
            std::string switched;
            if (words >> parent >> switched) {
                history.push_back({parent, lsn_of(switched)});
            }
        }
    }
    // The leader's own timeline ends, for this purpose, at its write position, so the segment
    // still being filled is not asked for.
    history.push_back({timeline, current});
    std::set<std::string> archived;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repository() + "/archive", ec)) {
        archived.insert(entry.path().filename().string().substr(0, 24));
    }
    // Every whole segment from the first backup's on: a timeline's last one
    // is whole only on the next timeline (the old one's is a .partial).
    std::vector<std::string> missing;
    const uint64_t per_id = (uint64_t{1} << 32) / SEGMENT_BYTES;
    // The inverse of segment_name: the middle eight digits times 256, plus the last eight.
    uint64_t segment = std::stoull(first_segment_.substr(8, 8), nullptr, 16) * per_id +
                       std::stoull(first_segment_.substr(16, 8), nullptr, 16);
    for (const stretch& s : history) {
        // segment runs on from one stretch to the next. If timeline 1 ends at 0/5A00000, its
        // segments up to 4 are wanted, and segment 5 is looked for under timeline 2 once that has
        // passed it.
        for (; segment < s.end / SEGMENT_BYTES; segment++) {
            if (const std::string name = segment_name(s.timeline, segment); !archived.contains(name)) {
                missing.push_back(name);
            }
        }
    }
    return missing;
}

// Goes on after a failed check, so the text can name several problems at once; only a missing
// leader ends it early.
std::string patroni_cluster::archive_problem() const
{
    std::string problems;
    const int at = leader();
    if (at < 0) {
        return "no leader to check archiving on";
    }
    // A segment switched and waited for in the repository: archiving
    // works on the leader now.
    if (const process_result r = pgbackrest(at, {"check"}, 120); r.exit_code != 0) {
        problems += member_name(at) + ": pgbackrest check failed: " + r.out + r.err + "\n";
    }
    // No segment missing from the first base backup's on, on the timelines
    // that led to the leader's.
    if (const std::vector<std::string> missing = missing_segments(); !missing.empty()) {
        problems += std::to_string(missing.size()) + " segments missing from the repository, the first " +
                    missing.front() + "\n";
    }
    // Every node's WAL is bounded: nothing waits to be archived for long.
    for (int m = 0; m < MEMBERS; m++) {
        const std::string wal = data_dir(m) + "/pg_wal";
        size_t ready = 0;
        uintmax_t held = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(wal + "/archive_status", ec)) {
            ready += entry.path().extension() == ".ready" ? 1u : 0u;
        }
        for (const auto& entry : std::filesystem::directory_iterator(wal, ec)) {
            held += entry.is_regular_file() ? entry.file_size() : 0;
        }
        if (ready > MOST_READY || held > MOST_WAL_BYTES) {
            problems += member_name(m) + ": " + std::to_string(ready) + " segments wait to be archived, " +
                        std::to_string(held >> 20) + " MB of WAL\n";
        }
        // What the alerts read: the exporter's view of the same node, and
        // no push failed since the cluster was made (a server that
        // crashed counts from 0 again).
        if (exporter_.size() > static_cast<size_t>(m) && exporter_[static_cast<size_t>(m)] > 0) {
            // A scrape after the node's server restarted finds the
            // exporter's connection broken (pg_up 0) and opens another for
            // the next, as the next of Prometheus's scrapes would.
            std::string text;
            // The lambda leaves each scrape in text, so after a timeout the tests below still
            // judge the last one.
            wait_for([&] { return metric(text = exporter_metrics(m), "pg_up") == 1.0; }, std::chrono::seconds(20));
            const auto up = metric(text, "pg_up");
            const auto queued = metric(text, "pg_wal_ready");
            const auto failed = metric(text, "pg_stat_archiver_failed_count");
            if (!up || *up != 1 || !queued || !metric(text, "pg_wal_bytes") || !failed) {
                problems += member_name(m) + ": its exporter does not serve pg_up 1, pg_wal_ready, pg_wal_bytes "
                            "and pg_stat_archiver_failed_count\n";
            } else if (*failed > failed_before_[static_cast<size_t>(m)] || *queued > static_cast<double>(MOST_READY)) {
                problems += member_name(m) + ": its exporter says " + std::to_string(*failed) +
                            " failed pushes, " + std::to_string(*queued) + " segments waiting\n";
            }
        }
    }
    return problems;
}

void patroni_cluster::start_exporter(int m)
{
    // Debian's unit runs it as the user prometheus, which logs in by the
    // socket (peer); without root there is no one to run it as.
    const passwd* prometheus = geteuid() == 0 ? getpwnam("prometheus") : nullptr;
    if (prometheus == nullptr) {
        return;
    }
    const size_t mi = static_cast<size_t>(m);
    const std::string queries = dir_ + "/node" + std::to_string(m) + "/keyresp-wal.yml";
    std::ofstream(queries) << doc_block(PAGE, "exporter-queries");
    // The package's defaults file: NAME='VALUE' lines, ARGS split on blanks
    // as systemd splits $ARGS.
    std::string dsn, args;
    for (const std::string& line : split_lines(doc_block(PAGE, "exporter-node"))) {
        const size_t eq = line.find("='");
        if (eq == std::string::npos || line.back() != '\'') {
            continue;
        }
        // DATA='ab' has 9 characters and its = at 4, so the value starts at 6 and is 9 - 4 - 3 = 2
        // long. A name other than DATA_SOURCE_NAME fills args.
        const std::string value = line.substr(eq + 2, line.size() - eq - 3);
        (line.substr(0, eq) == "DATA_SOURCE_NAME" ? dsn : args) = value;
    }
    dsn = replaced(dsn, "host=/var/run/postgresql",
                   "host=" + socket_dir(m) + " port=" + std::to_string(pg_port_[mi]));
    args = replaced(args, "10.0.0.11:9187", host_[mi] + ":" + std::to_string(exporter_port_[mi]));
    args = replaced(args, "/etc/prometheus/keyresp-wal.yml", queries);
    // The DSN goes by env, as the exporter reads DATA_SOURCE_NAME from its environment.
    std::vector<std::string> argv{"runuser", "-u", "prometheus", "--", "env", "DATA_SOURCE_NAME=" + dsn,
                                  "prometheus-postgres-exporter"};
    std::istringstream words(args);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    exporter_[mi] = start_background(argv, dir_ + "/exporter" + std::to_string(m) + ".log", false, {}, netns(m));
}

// No exporter, no answer and a status other than 200 all give an empty text, in which metric()
// finds nothing.
std::string patroni_cluster::exporter_metrics(int m) const
{
    const size_t mi = static_cast<size_t>(m);
    if (exporter_.size() <= mi || exporter_[mi] <= 0) {
        return "";
    }
    httplib::Client c(host_[mi], exporter_port_[mi]);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(10, 0);
    const auto r = c.Get("/metrics");
    return r && r->status == 200 ? r->body : "";
}

std::optional<double> patroni_cluster::metric(const std::string& text, const std::string& name)
{
    for (const std::string& line : split_lines(text)) {
        // The name must end at a brace or a blank, so pg_up does not match pg_up_other. The first
        // sample found wins, whatever its labels.
        if (line.rfind(name, 0) == 0 && line.size() > name.size() && (line[name.size()] == '{' || line[name.size()] == ' ')) {
            // The value is what follows the last blank, so blanks within a label value do no harm.
            const size_t space = line.rfind(' ');
            return std::strtod(line.c_str() + space + 1, nullptr);
        }
    }
    return std::nullopt;
}
