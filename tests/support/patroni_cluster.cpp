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

namespace {

// Builds a Patroni cluster for tests from the project's own documentation blocks, and lets a test
// break, mend and question it. The constructor goes in a fixed order: folders and passwords,
// network and ports, etcd, then Patroni member by member, the database, the exporters and the
// first backup; the destructor takes it down. Members are numbered from 0, and that number indexes
// the host, port and process lists, where a pid of 0 or less means nothing runs. Questions such as
// leader(), whole() and streams() go to the live nodes each time, so answers can change between
// calls.
std::string random_password()
{
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    char raw[18];
    urandom.read(raw, sizeof raw);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (const char c : raw) {
        // Bytes map to 36 letters and digits, so 37 becomes 1. The cast keeps the index from being
        // negative, and the plain characters need no escaping in a passfile, an environment line
        // or SQL.
        out += digits[static_cast<unsigned char>(c) % 36];
    }
    return out;
}

}  // namespace

patroni_cluster::patroni_cluster(std::optional<patroni_settings> settings)
    : bin_(postgres_bindir()), settings_(settings)
{
    const char* parent = std::getenv("KEYRESP_PG_PARENT");
    // mkdtemp rewrites the X's in place, so name holds the real path afterwards. An empty
    // KEYRESP_PG_PARENT counts as unset.
    std::string name = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/keyresp-patroni-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        give_up("mkdtemp failed below " + name);
    }
    dir_ = name;
    // Others may pass through to the nodes' sockets (the exporters, as the
    // user prometheus); what is below keeps its own modes.
    chmod(dir_.c_str(), 0711);
    if (const passwd* pg = postgres_user(); pg != nullptr && chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        give_up("cannot give " + dir_ + " to the user postgres");
    }
    etcd_.assign(MEMBERS, 0);
    patroni_.assign(MEMBERS, 0);
    hung_.assign(MEMBERS, {});
    // Passwords of this cluster's own, as an operator would choose them.
    for (const std::string& line : split_lines(doc_block(PAGE, "patroni-secrets"))) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#') {
            secrets_.push_back(line.substr(0, eq) + "=" + random_password());
        }
    }
    keyresp_password_ = random_password();
    // This process and the verifiers it starts log in by the passfile, as
    // the service does (PGPASSFILE); the superuser's line is the tests'.
    const std::string passfile = dir_ + "/client.pgpass";
    {
        // Fields are host, port, database, user and password, with * for whatever matches. The
        // stream is a temporary, so the file is closed before chmod.
        std::ofstream(passfile) << "*:*:*:keyresp:" << keyresp_password_ << "\n*:*:*:postgres:"
                                << secret("PATRONI_SUPERUSER_PASSWORD") << "\n";
    }
    // libpq ignores a passfile that group or others can read.
    chmod(passfile.c_str(), 0600);
    // Connections made below carry no password in their conninfo, so they depend on this. It holds
    // for the whole process, so a second cluster in it takes the variable over.
    setenv("PGPASSFILE", passfile.c_str(), 1);
    // pgBackRest's repository, the one folder that every node pushes to.
    for (const std::string& folder : {repository(), dir_ + "/pgbackrest-spool"}) {
        std::filesystem::create_directory(folder);
        chmod(folder.c_str(), 0750);
        if (const passwd* pg = postgres_user(); pg != nullptr && chown(folder.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
            give_up("cannot give " + folder + " to the user postgres");
        }
    }
    make_network();
    // A machine of its own listens where the docs say; on one address,
    // each gets ports of its own, none twice.
    std::set<int> taken;
    // In network namespaces the nodes have an address each and keep the usual ports. On one
    // address, taken is needed because free_loopback_port closes its probe and can return the same
    // port again.
    const auto port = [&](int usual) {
        if (!netns_.empty()) {
            return usual;
        }
        int p = free_loopback_port();
        while (!taken.insert(p).second) {
            p = free_loopback_port();
        }
        return p;
    };
    for (int m = 0; m < MEMBERS; m++) {
        etcd_client_.push_back(port(2379));
        etcd_peer_.push_back(port(2380));
        pg_port_.push_back(port(5432));
        rest_port_.push_back(port(8008));
        exporter_port_.push_back(port(9187));
    }
    // Each node behind the docs' firewall, where it is a machine of its own.
    for (int m = 0; m < MEMBERS && !netns_.empty(); m++) {
        load_firewall(m);
    }
    // The verifiers' view of the nodes: the docs' names, the docs' password
    // file.
    std::ofstream(hosts_file()) << here(doc_block(PAGE, "cluster-hosts"));
    std::ofstream(store_passfile()) << replaced(doc_block(PAGE, "cluster-pgpass"), "PASSWORD", keyresp_password_);
    chmod(store_passfile().c_str(), 0600);
    // etcd comes first, for Patroni keeps its leader lock there, and it needs a majority of its
    // members to serve. true marks the first start; start_etcd() passes false for later ones.
    for (int m = 0; m < MEMBERS; m++) {
        start_etcd_member(m, true);
    }
    for (int m = 0; m < MEMBERS; m++) {
        write_node_config(m);
        start_member(m);
        // The first bootstraps the cluster; the others copy it once it leads.
        if (m == 0 && !wait_for([&] { return leader() == 0; }, std::chrono::seconds(120))) {
            give_up("no leader after 120 s; see " + dir_ + "/patroni0.log");
        }
    }
    const bool whole = wait_for(
        [&] {
            // Patroni calls the synchronous standby a replica too in /patroni, so the count covers
            // the members but the leader, and /cluster is asked apart for the synchronous one.
            int streaming = 0;
            for (int m = 0; m < MEMBERS; m++) {
                streaming += running(m) && role(m) == "replica" ? 1 : 0;
            }
            httplib::Client c(host_[0], rest_port_[0]);
            const auto sync = c.Get("/cluster");
            return streaming == MEMBERS - 1 && sync && sync->body.find("sync_standby") != std::string::npos;
        },
        std::chrono::seconds(180));
    if (!whole) {
        give_up("the replicas did not all stream within 180 s; see " + dir_);
    }
    // The verifiers' role, and a database it owns, as the docs make them.
    run_sql(database_sql("fleet"));
    // Each node's exporter, which watches its archiving.
    run_sql(doc_block(PAGE, "exporter-role"));
    exporter_.assign(MEMBERS, 0);
    for (int m = 0; m < MEMBERS; m++) {
        start_exporter(m);
    }
    // The repository's stanza and its first base backup, on the leader.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"stanza-create"}, {"--type=full", "backup"}}) {
        // The stanza must exist before a backup can be taken. The command stands last in words,
        // which is what the message names.
        if (const process_result r = pgbackrest(leader(), words, 300); r.exit_code != 0) {
            give_up("pgbackrest " + words.back() + " failed: " + r.out + r.err);
        }
    }
    const process_result info = pgbackrest(leader(), {"--output=json", "info"});
    // The last two arguments make bad JSON a discarded value instead of an exception, and
    // is_array() then turns it away.
    const nlohmann::json said = nlohmann::json::parse(info.out, nullptr, false);
    if (!said.is_array() || said.empty() || !said[0].contains("backup") || said[0]["backup"].empty()) {
        give_up("pgbackrest info names no backup: " + info.out + info.err);
    }
    // The first WAL segment the backup needs, from which missing_segments() starts to count.
    first_segment_ = said[0]["backup"][0]["archive"]["start"].get<std::string>();
    // Pushes fail until the stanza exists, as on a cluster made by hand:
    // only those since count as faults.
    for (int m = 0; m < MEMBERS; m++) {
        std::optional<double> failed;
        if (exporter_[static_cast<size_t>(m)] > 0) {
            wait_for([&] { return (failed = metric(exporter_metrics(m), "pg_stat_archiver_failed_count")).has_value(); },
                     std::chrono::seconds(30));
        }
        failed_before_.push_back(failed.value_or(0));
    }
}

patroni_cluster::~patroni_cluster()
{
    // Patroni stops its PostgreSQL when it is told to stop; whatever is
    // left of a server after that is killed by its postmaster.pid.
    for (int m = 0; m < MEMBERS; m++) {
        // A stopped process acts on SIGTERM only after it is continued, so this has to come first.
        resume(m);
    }
    // Told all at once, they shut down side by side, and the waits below overlap.
    for (pid_t& p : patroni_) {
        if (p > 0) {
            kill(p, SIGTERM);
        }
    }
    for (pid_t& p : patroni_) {
        if (p > 0) {
            // At most 300 waits of 100 ms, 30 s, for a member to stop its server; waitpid gives 0
            // while it still runs.
            for (int i = 0; i < 300 && waitpid(p, nullptr, WNOHANG) == 0; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            end_background(p, SIGKILL);
        }
    }
    for (int m = 0; m < MEMBERS; m++) {
        if (const pid_t pm = postmaster(m); pm > 0) {
            kill(pm, SIGKILL);
        }
    }
    // etcd outlives Patroni here, as Patroni gives up its leader lock there while it stops.
    for (pid_t& p : etcd_) {
        end_background(p, SIGTERM);
    }
    for (pid_t& p : exporter_) {
        end_background(p, SIGTERM);
    }
    // The machines' namespaces go with their links; the switch goes last.
    for (const std::string& ns : netns_) {
        ip({"netns", "delete", ns}, false);
    }
    if (!bridge_.empty()) {
        ip({"link", "delete", bridge_}, false);
    }
    // KEYRESP_PATRONI_KEEP keeps the nodes' folders and logs to read after a failure.
    if (std::getenv("KEYRESP_PATRONI_KEEP") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    } else {
        std::cerr << "kept " << dir_ << "\n";
    }
}

// Gives libpq the members in order, as host:port,host:port; target_session_attrs=read-write makes
// it pass over those that refuse writes and so settle on the leader, also after a switch. The
// password comes from PGPASSFILE.
std::string patroni_cluster::url(const std::string& database) const
{
    std::string hosts;
    for (int k = 0; k < MEMBERS; k++) {
        hosts += (k == 0 ? "" : ",") + host_[static_cast<size_t>(k)] + ":" +
                 std::to_string(pg_port_[static_cast<size_t>(k)]);
    }
    return "postgresql://keyresp@" + hosts + "/" + database + "?target_session_attrs=read-write";
}

// The documented store names the documented hosts and ports, which are real only in namespaces;
// without them the answer is empty.
std::string patroni_cluster::docs_store() const
{
    if (netns_.empty()) {
        return "";
    }
    for (const std::string& line : split_lines(doc_block(PAGE, "cluster-store"))) {
        if (const size_t quote = line.find('"'); line.rfind("store = ", 0) == 0 && quote != std::string::npos) {
            // For store = "abc" the quotes are at 8 and 12, so 12 - 8 - 1 = 3 characters are
            // taken.
            return line.substr(quote + 1, line.rfind('"') - quote - 1);
        }
    }
    give_up(PAGE + " gives the verifiers no store");
}

std::string patroni_cluster::new_database()
{
    static int made = 0;
    const std::string name = "keyresp_cluster_" + std::to_string(made++);
    std::string create;
    for (const std::string& line : split_lines(database_sql(name))) {
        // The role that goes with the database was made by the constructor, so only the statement
        // for the database is kept. It has to stand on a line of its own.
        if (line.rfind("CREATE DATABASE", 0) == 0) {
            create += line + "\n";
        }
    }
    run_sql(create);
    return url(name);
}

namespace {

// What `path` of a member's REST API says, if it answers 200.
std::optional<std::string> rest_get(const std::string& host, int port, const char* path)
{
    httplib::Client c(host, port);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    const auto r = c.Get(path);
    return r && r->status == 200 ? std::optional(r->body) : std::nullopt;
}

}  // namespace

// Patroni answers /leader with 200 on the member that holds the leader lock. Members are asked in
// turn and the first to say so wins; -1 means none did, as in the middle of a failover.
int patroni_cluster::leader() const
{
    for (int m = 0; m < MEMBERS; m++) {
        if (rest_get(host_[static_cast<size_t>(m)], rest_port_[static_cast<size_t>(m)], "/leader")) {
            return m;
        }
    }
    return -1;
}

int patroni_cluster::sync_standby() const
{
    // The cluster's view, from any member that answers.
    for (int m = 0; m < MEMBERS; m++) {
        const auto body = rest_get(host_[static_cast<size_t>(m)], rest_port_[static_cast<size_t>(m)], "/cluster");
        if (!body) {
            continue;
        }
        const auto cluster = nlohmann::json::parse(*body, nullptr, false);
        for (const auto& member : cluster.value("members", nlohmann::json::array())) {
            if (member.value("role", "") == "sync_standby") {
                const std::string name = member.value("name", "");
                // Members are named from 1 and indexed from 0: db3 gives 2. A name that does not
                // begin with db gives -1.
                return name.rfind("db", 0) == 0 ? std::stoi(name.substr(2)) - 1 : -1;
            }
        }
        // The first member that answers settles it, even when it sees no synchronous standby.
        return -1;
    }
    return -1;
}

std::string patroni_cluster::patroni_metrics(int m) const
{
    return rest_get(host_[static_cast<size_t>(m)], rest_port_[static_cast<size_t>(m)], "/metrics").value_or("");
}

// Takes the body whatever the status. No answer gives a null value and bad JSON a discarded one,
// so callers test is_object() before they read a field.
nlohmann::json patroni_cluster::member_state(int m) const
{
    httplib::Client c(host_[static_cast<size_t>(m)], rest_port_[static_cast<size_t>(m)]);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    const auto r = c.Get("/patroni");
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

std::string patroni_cluster::role(int m) const
{
    const auto state = member_state(m);
    return state.is_object() ? state.value("role", "") : "";
}

bool patroni_cluster::running(int m) const
{
    const auto state = member_state(m);
    return state.is_object() && state.value("state", "") == "running";
}

// Joins three views that can differ during a change: the members' own state, Patroni's record of
// the synchronous standby, and the leader's list of streaming connections. The tests run left to
// right, so the SQL is asked last.
bool patroni_cluster::whole() const
{
    int replicas = 0;
    for (int m = 0; m < MEMBERS; m++) {
        replicas += running(m) && role(m) == "replica" ? 1 : 0;
    }
    return replicas == MEMBERS - 1 && sync_standby() >= 0 && streaming_replicas() == MEMBERS - 1;
}

// One line for each member, for a failure message. The log is read to its end and the last FATAL
// line kept, as an earlier one may be long settled.
std::string patroni_cluster::describe() const
{
    std::string out;
    for (int m = 0; m < MEMBERS; m++) {
        const auto state = member_state(m);
        out += member_name(m) + ": ";
        out += state.is_object() ? state.value("role", "?") + " " + state.value("state", "?") + " timeline " +
                                       std::to_string(state.value("timeline", 0))
                                 : "no answer";
        std::ifstream log(dir_ + "/patroni" + std::to_string(m) + ".log");
        std::string line, fatal;
        while (std::getline(log, line)) {
            if (line.find("FATAL:") != std::string::npos) {
                fatal = line;
            }
        }
        out += fatal.empty() ? "\n" : "; last FATAL: " + fatal + "\n";
    }
    return out;
}

// True at the first login that works. A node that is down lets no one in either, so false says
// something only while the servers run.
bool patroni_cluster::lets_in_without_password() const
{
    // No passfile, no password: over TCP, and by the Unix socket as
    // anyone but the postgres user.
    for (const char* user : {"postgres", "keyresp"}) {
        for (const bool tcp : {true, false}) {
            for (int m = 0; m < MEMBERS; m++) {
                process_spec spec;
                const std::string host = tcp ? host_[static_cast<size_t>(m)] : socket_dir(m);
                // env overrides the PGPASSFILE that the constructor set, and -w makes psql fail
                // rather than ask for a password.
                spec.argv = {"env", "PGPASSFILE=/dev/null", bin_ + "/psql", "-X", "-w", "-h", host, "-p",
                             std::to_string(pg_port_[static_cast<size_t>(m)]), "-U", user, "-d", "postgres", "-c",
                             "SELECT 1"};
                spec.file = spec.argv[0];
                if (run_process(spec).exit_code == 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Compares the leader and synchronous standby that Patroni recorded in etcd with what the live
// nodes say. The two are read one after the other, so a change in between can show as a
// difference; empty means they agree.
std::string patroni_cluster::sync_record_problem() const
{
    const int at = leader();
    if (at < 0) {
        return "no leader";
    }
    const auto ai = static_cast<size_t>(at);
    // Patroni's record, read from etcd on the leader's machine.
    const process_result r = on_node(at, "ETCDCTL_API=2 etcdctl --endpoints http://" + host_[ai] + ":" +
                                             std::to_string(etcd_client_[ai]) + " get /service/keyresp/sync", 10);
    const nlohmann::json record = nlohmann::json::parse(r.out, nullptr, false);
    if (!record.is_object()) {
        return "etcd holds no /sync: " + r.out + r.err;
    }
    const std::string leader_named = record.value("leader", "");
    // A null or absent name becomes empty, and so does string_agg over no rows, which PQgetvalue
    // returns as empty text. No standby on either side therefore counts as agreement.
    const std::string standby_named = record.contains("sync_standby") && record["sync_standby"].is_string()
                                          ? record["sync_standby"].get<std::string>()
                                          : "";
    // PostgreSQL's: which standby it waits for.
    const std::string conninfo = "host=" + host_[ai] + " port=" + std::to_string(pg_port_[ai]) + " user=" +
                                 superuser_ + " dbname=postgres connect_timeout=2 options='-c statement_timeout=2000'";
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* q = PQexec(c, "SELECT string_agg(application_name, ',') FROM pg_stat_replication WHERE sync_state = 'sync'");
    const bool read = PQresultStatus(q) == PGRES_TUPLES_OK && PQntuples(q) == 1;
    const std::string waits_for = read ? PQgetvalue(q, 0, 0) : "";
    PQclear(q);
    PQfinish(c);
    if (!read) {
        return "the leader's pg_stat_replication cannot be read";
    }
    if (leader_named != member_name(at) || standby_named != waits_for) {
        return "etcd's /sync says " + r.out.substr(0, r.out.find('\n')) + "; " + member_name(at) +
               " leads and its PostgreSQL waits for \"" + waits_for + "\"";
    }
    return "";
}

bool patroni_cluster::logged(int m, const std::string& text) const
{
    std::ifstream log(dir_ + "/patroni" + std::to_string(m) + ".log");
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Asks the leader's PostgreSQL rather than the member. Patroni sets the standby's application_name
// to its member name, which is what the query matches. False also covers no leader, the leader
// itself and a failed connection.
bool patroni_cluster::streams(int m) const
{
    const int at = leader();
    if (at < 0 || at == m) {
        return false;
    }
    const std::string conninfo = "host=" + host_[static_cast<size_t>(at)] +
                                 " port=" + std::to_string(pg_port_[static_cast<size_t>(at)]) + " user=" + superuser_ +
                                 " dbname=postgres connect_timeout=1 options='-c statement_timeout=1000'";
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool streaming = false;
    if (PQstatus(c) == CONNECTION_OK) {
        const std::string name = member_name(m);
        const char* values[] = {name.c_str()};
        PGresult* r = PQexecParams(c, "SELECT 1 FROM pg_stat_replication WHERE state = 'streaming' AND application_name = $1",
                                   1, nullptr, values, nullptr, nullptr, 0);
        streaming = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
        PQclear(r);
    }
    PQfinish(c);
    return streaming;
}

// 0 stands for no leader and an unreachable one as well as for no replicas.
int patroni_cluster::streaming_replicas() const
{
    const int at = leader();
    if (at < 0) {
        return 0;
    }
    const std::string conninfo = "host=" + host_[static_cast<size_t>(at)] +
                                 " port=" + std::to_string(pg_port_[static_cast<size_t>(at)]) + " user=" + superuser_ +
                                 " dbname=postgres connect_timeout=1 options='-c statement_timeout=1000'";
    PGconn* c = PQconnectdb(conninfo.c_str());
    int streaming = 0;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'");
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
            streaming = std::atoi(PQgetvalue(r, 0, 0));
        }
        PQclear(r);
    }
    PQfinish(c);
    return streaming;
}

// Looks for a server that would confirm a commit held by no other node. It asks the members one by
// one and not leader(), because a server can still take writes after Patroni has ceased to name it
// leader.
bool patroni_cluster::writes_without_standby() const
{
    for (int m = 0; m < MEMBERS; m++) {
        const std::string conninfo = "host=" + host_[static_cast<size_t>(m)] +
                                     " port=" + std::to_string(pg_port_[static_cast<size_t>(m)]) +
                                     " user=" + superuser_ + " dbname=postgres connect_timeout=1"
                                     " options='-c statement_timeout=1000'";
        PGconn* c = PQconnectdb(conninfo.c_str());
        if (PQstatus(c) == CONNECTION_OK) {
            PGresult* r = PQexec(c, "SELECT pg_is_in_recovery(), current_setting('synchronous_standby_names')");
            // f means not in recovery, that is a primary, and an empty synchronous_standby_names
            // means its commits wait for no standby.
            const bool unsafe = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                                std::string(PQgetvalue(r, 0, 0)) == "f" && std::string(PQgetvalue(r, 0, 1)).empty();
            PQclear(r);
            if (unsafe) {
                PQfinish(c);
                return true;
            }
        }
        PQfinish(c);
    }
    return false;
}

// The first line of postmaster.pid is the server's process id. The file outlives a killed server,
// so signal 0 tests whether the process is there; 0 means no server.
pid_t patroni_cluster::postmaster(int m) const
{
    std::ifstream pid_file(data_dir(m) + "/postmaster.pid");
    pid_t pid = 0;
    pid_file >> pid;
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

void patroni_cluster::kill_postgres(int m)
{
    const pid_t pm = postmaster(m);
    if (pm <= 0) {
        give_up(member_name(m) + " runs no PostgreSQL");
    }
    kill(pm, SIGKILL);
}

// Stands for a machine that dies. The pid is read first and Patroni is killed before the server,
// or it could start the server again. The wait, up to 30 s, keeps a following start_member() from
// meeting the old server.
void patroni_cluster::kill_member(int m)
{
    const pid_t pm = postmaster(m);
    end_background(patroni_[static_cast<size_t>(m)], SIGKILL);
    if (pm > 0) {
        kill(pm, SIGKILL);
    }
    // The server's backends end once their postmaster is gone.
    wait_for([&] { return postmaster(m) == 0; }, std::chrono::seconds(30));
}

void patroni_cluster::start_member(int m)
{
    // Never two of one member: the first would be left running.
    stop_member(m);
    patroni_[static_cast<size_t>(m)] = start_background({"patroni", dir_ + "/node" + std::to_string(m)},
                                                        dir_ + "/patroni" + std::to_string(m) + ".log", true,
                                                        node_environment(m), netns(m));
}

// Lets Patroni shut its server down, for up to 1,200 waits of 100 ms or 120 s, before SIGKILL.
// With nothing running it returns at once, which start_member() relies on.
void patroni_cluster::stop_member(int m)
{
    pid_t& p = patroni_[static_cast<size_t>(m)];
    if (p <= 0) {
        return;
    }
    kill(p, SIGTERM);
    for (int i = 0; i < 1200 && waitpid(p, nullptr, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    end_background(p, SIGKILL);
}

std::string patroni_cluster::data_dir(int m) const
{
    return dir_ + "/pg" + std::to_string(m);
}

namespace {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end after it was listed; the line is then empty and is skipped below.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // 812 (postgres) S 640 leaves S 640 here, so ppid is 640.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

}  // namespace

// Freezes processes with SIGSTOP, which they cannot catch: their connections stay open but nobody
// answers, unlike after a kill. The pids go into hung_ for resume().
void patroni_cluster::hang(int m, bool postgres, bool patroni)
{
    auto& stopped = hung_[static_cast<size_t>(m)];
    if (patroni) {
        const pid_t p = patroni_[static_cast<size_t>(m)];
        if (p <= 0) {
            give_up(member_name(m) + " runs no Patroni");
        }
        kill(p, SIGSTOP);
        stopped.push_back(p);
    }
    if (postgres) {
        const pid_t pm = postmaster(m);
        if (pm <= 0) {
            give_up(member_name(m) + " runs no PostgreSQL");
        }
        // The postmaster first, so that it starts no backend that would
        // escape; then every process it had started.
        kill(pm, SIGSTOP);
        stopped.push_back(pm);
        for (const pid_t child : children_of(pm)) {
            kill(child, SIGSTOP);
            stopped.push_back(child);
        }
    }
}

// Wakes them in the reverse order: the backends, the postmaster, then Patroni, which so finds its
// server running again. The list is cleared, so a second call does nothing.
void patroni_cluster::resume(int m)
{
    auto& stopped = hung_[static_cast<size_t>(m)];
    for (auto p = stopped.rbegin(); p != stopped.rend(); ++p) {
        kill(*p, SIGCONT);
    }
    stopped.clear();
}

void patroni_cluster::kill_etcd(int m)
{
    end_background(etcd_[static_cast<size_t>(m)], SIGKILL);
}

void patroni_cluster::start_etcd(int m)
{
    start_etcd_member(m, false);
}

bool patroni_cluster::patronictl_moves_lead(const std::string& action, const std::string& words) const
{
    // On the leader's machine, as an operator runs it there: it reaches
    // etcd and the leader's REST API, which a firewall keeps from others.
    const int at = std::max(leader(), 0);
    const process_result r =
        on_node(at, "patronictl -c /etc/patroni/config.yml " + action + " " + words + " --force", 120);
    // patronictl says no on standard output ("Switchover failed",
    // "Failover failed") and still exits 0.
    std::string refused = action + " failed";
    refused[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(refused[0])));
    return r.exit_code == 0 && r.out.find(refused) == std::string::npos && r.out.find("Error") == std::string::npos;
}

// Names the current leader, looked up just before; failover() does without, as there may be none.
bool patroni_cluster::switchover(int m)
{
    return patronictl_moves_lead("switchover", "--leader " + member_name(leader()) + " --candidate " + member_name(m));
}

bool patroni_cluster::failover(int m)
{
    return patronictl_moves_lead("failover", "--candidate " + member_name(m));
}

// done is tried at least once, and then after pauses of 100 ms. A call of it is not cut short, so
// slow checks can run past limit; the steady clock keeps changes of the system time out of it.
bool patroni_cluster::wait_for(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}
