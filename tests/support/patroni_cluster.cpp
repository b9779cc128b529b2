// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/patroni_cluster.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "admin/process.h"
#include "support/background_process.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"

namespace {

// Runs a three-member Patroni cluster as child processes and lets tests break and mend it. The
// constructor picks the ports, starts etcd, then the Patroni nodes, and returns once replication
// is in place; the destructor takes them down in the reverse order. Member numbers 0 to 2 index
// the port and pid vectors and also form the names, folders and log files. Roles and states are
// asked of Patroni over HTTP on each call, while the server's pid comes from its data folder.
// Setup failures end in this function, which aborts.
[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "patroni_cluster: " << why << "\n";
    std::abort();
}

// Null means no change of owner is wanted or possible: the process is not root, or there is no
// such user. The result points to storage that getpwnam owns and may reuse, so use it at once and
// do not free it.
const passwd* postgres_user()
{
    return geteuid() == 0 ? getpwnam("postgres") : nullptr;
}

}  // namespace

patroni_cluster::patroni_cluster(const patroni_settings& settings) : bin_(postgres_bindir()), settings_(settings)
{
    const char* parent = std::getenv("KEYRESP_PG_PARENT");
    std::string name = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/keyresp-patroni-XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so name is the real path
    // afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        give_up("mkdtemp failed below " + name);
    }
    dir_ = name;
    // mkdtemp makes the folder for its owner alone; without this, servers running as postgres
    // could not enter it.
    if (const passwd* pg = postgres_user(); pg != nullptr && chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        give_up("cannot give " + dir_ + " to the user postgres");
    }
    // 0 stands for a process not started, which the destructor's tests for p > 0 pass over.
    etcd_.assign(MEMBERS, 0);
    patroni_.assign(MEMBERS, 0);
    // All ports are settled before anything starts, because each etcd member is told every peer's
    // address and each Patroni node every etcd client address.
    for (int m = 0; m < MEMBERS; m++) {
        etcd_client_.push_back(free_loopback_port());
        etcd_peer_.push_back(free_loopback_port());
        pg_port_.push_back(free_loopback_port());
        rest_port_.push_back(free_loopback_port());
    }
    // etcd serves writes only with a majority, two of the three, so one member started and waited
    // for alone would never become ready.
    for (int m = 0; m < MEMBERS; m++) {
        start_etcd_member(m, true);
    }
    for (int m = 0; m < MEMBERS; m++) {
        const std::string config = dir_ + "/node" + std::to_string(m) + ".yml";
        std::ofstream(config) << node_config(m);
        if (const passwd* pg = postgres_user(); pg != nullptr && chown(config.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
            give_up("cannot give " + config + " to the user postgres");
        }
        start_member(m);
        // The first bootstraps the cluster; the others copy it once it leads.
        if (m == 0 && !wait_for([&] { return leader() == 0; }, std::chrono::seconds(120))) {
            give_up("no leader after 120 s; see " + dir_ + "/patroni0.log");
        }
    }
    // Ready means two members report a running replica and the cluster view names a synchronous
    // standby. Replicas alone are not enough: until a synchronous one is chosen, a test that kills
    // the leader may find no member allowed to take over.
    const bool whole = wait_for(
        [&] {
            int streaming = 0;
            for (int m = 0; m < MEMBERS; m++) {
                streaming += running(m) && role(m) == "replica" ? 1 : 0;
            }
            httplib::Client c("127.0.0.1", rest_port_[0]);
            const auto sync = c.Get("/cluster");
            return streaming == MEMBERS - 1 && sync && sync->body.find("sync_standby") != std::string::npos;
        },
        std::chrono::seconds(180));
    if (!whole) {
        give_up("the replicas did not all stream within 180 s; see " + dir_);
    }
}

patroni_cluster::~patroni_cluster()
{
    // Patroni stops its PostgreSQL when it is told to stop; whatever is
    // left of a server after that is killed by its postmaster.pid.
    for (pid_t& p : patroni_) {
        if (p > 0) {
            kill(p, SIGTERM);
        }
    }
    for (pid_t& p : patroni_) {
        if (p > 0) {
            // waitpid returns 0 while the process still runs, so this waits up to 300 times 100
            // ms, 30 s, before SIGKILL.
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
    // etcd goes last, since a Patroni that is stopping still uses it to give up its leader key.
    for (pid_t& p : etcd_) {
        end_background(p, SIGTERM);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void patroni_cluster::start_etcd_member(int m, bool fresh)
{
    std::string cluster;
    for (int k = 0; k < MEMBERS; k++) {
        cluster += (k == 0 ? "" : ",") + std::string("e") + std::to_string(k) + "=http://127.0.0.1:" +
                   std::to_string(etcd_peer_[static_cast<size_t>(k)]);
    }
    const std::string client = "http://127.0.0.1:" + std::to_string(etcd_client_[static_cast<size_t>(m)]);
    const std::string peer = "http://127.0.0.1:" + std::to_string(etcd_peer_[static_cast<size_t>(m)]);
    // The token carries this process's pid, which tells apart the clusters of test programs
    // running at the same time.
    etcd_[static_cast<size_t>(m)] = start_background(
        {"etcd", "--name", "e" + std::to_string(m), "--data-dir", dir_ + "/etcd" + std::to_string(m),
         "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls", peer,
         "--initial-advertise-peer-urls", peer, "--initial-cluster", cluster, "--initial-cluster-state",
         fresh ? "new" : "existing", "--initial-cluster-token", "keyresp-" + std::to_string(getpid())},
        dir_ + "/etcd" + std::to_string(m) + ".log", false);
}

// The name is "node" and the member number, which sync_standby() parses and switchover() passes
// on, so the three must change together. Patroni applies the bootstrap part only when the cluster
// is first made; later edits there do nothing to a running one. pg_rewind needs wal_log_hints or
// data checksums, hence that parameter. The servers can share one socket folder because a socket's
// name carries the port.
std::string patroni_cluster::node_config(int m) const
{
    const auto mi = static_cast<size_t>(m);
    std::string hosts;
    for (int k = 0; k < MEMBERS; k++) {
        hosts += (k == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(etcd_client_[static_cast<size_t>(k)]);
    }
    const std::string rest = "127.0.0.1:" + std::to_string(rest_port_[mi]);
    const std::string pg = "127.0.0.1:" + std::to_string(pg_port_[mi]);
    const std::string n = std::to_string(m);
    // Trust on loopback alone: the test's cluster holds nothing and
    // listens nowhere else.
    return "scope: keyresp\n"
           "name: node" + n + "\n"
           "restapi:\n  listen: " + rest + "\n  connect_address: " + rest + "\n"
           "etcd3:\n  hosts: " + hosts + "\n"
           "bootstrap:\n"
           "  dcs:\n"
           "    ttl: " + std::to_string(settings_.ttl) + "\n"
           "    loop_wait: " + std::to_string(settings_.loop_wait) + "\n"
           "    retry_timeout: " + std::to_string(settings_.retry_timeout) + "\n"
           "    maximum_lag_on_failover: 1048576\n"
           "    synchronous_mode: true\n"
           "    postgresql:\n"
           "      use_pg_rewind: true\n"
           "      parameters:\n"
           "        wal_log_hints: 'on'\n"
           "        max_connections: 200\n"
           "  initdb:\n  - encoding: UTF8\n  - auth: trust\n"
           "  pg_hba:\n"
           "  - local all all trust\n"
           "  - host replication replicator 127.0.0.1/32 trust\n"
           "  - host all all 127.0.0.1/32 trust\n"
           "postgresql:\n"
           "  listen: " + pg + "\n  connect_address: " + pg + "\n"
           "  data_dir: " + dir_ + "/pg" + n + "\n"
           "  bin_dir: " + bin_ + "\n"
           "  pgpass: " + dir_ + "/pgpass" + n + "\n"
           "  authentication:\n"
           "    replication: {username: replicator, password: unused}\n"
           "    superuser: {username: postgres, password: unused}\n"
           "    rewind: {username: postgres, password: unused}\n"
           "  parameters:\n    unix_socket_directories: '" + dir_ + "'\n";
}

// libpq tries the hosts in order and, with read-write asked for, passes over a standby. The URL
// therefore stays good after a failover, though an open connection does not move.
std::string patroni_cluster::url(const std::string& database) const
{
    std::string hosts;
    for (int k = 0; k < MEMBERS; k++) {
        hosts += (k == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(pg_port_[static_cast<size_t>(k)]);
    }
    return "postgresql://postgres@" + hosts + "/" + database + "?target_session_attrs=read-write";
}

std::string patroni_cluster::new_database()
{
    // Shared by all clusters in the process, so names do not repeat even across two of them.
    static int made = 0;
    const std::string name = "keyresp_cluster_" + std::to_string(made++);
    // createdb needs a server that takes writes, so it goes to the leader's own port and not
    // through the list of hosts.
    const int at = leader();
    if (at < 0) {
        give_up("no leader to make a database on");
    }
    process_spec spec;
    spec.argv = {bin_ + "/createdb", "-h", "127.0.0.1", "-p", std::to_string(pg_port_[static_cast<size_t>(at)]), "-U",
                 "postgres", name};
    spec.file = spec.argv[0];
    const process_result r = run_process(spec);
    if (r.exit_code != 0) {
        give_up("createdb failed: " + r.err);
    }
    return url(name);
}

namespace {

// The first member whose REST API answers `path` with 200.
int answering(const std::vector<int>& rest_ports, const char* path)
{
    for (size_t m = 0; m < rest_ports.size(); m++) {
        httplib::Client c("127.0.0.1", rest_ports[m]);
        // Short limits keep a member that hangs from holding up a caller that polls through
        // wait_for().
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(2, 0);
        const auto r = c.Get(path);
        if (r && r->status == 200) {
            return static_cast<int>(m);
        }
    }
    return -1;
}

}  // namespace

// Patroni answers /leader with 200 only on the node that holds the leader key. Between a leader's
// loss and the next election none does, and this gives -1.
int patroni_cluster::leader() const
{
    return answering(rest_port_, "/leader");
}

int patroni_cluster::sync_standby() const
{
    // The cluster's view, from any member that answers.
    for (const int port : rest_port_) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(1, 0);
        c.set_read_timeout(2, 0);
        const auto r = c.Get("/cluster");
        if (!r || r->status != 200) {
            continue;
        }
        const auto cluster = nlohmann::json::parse(r->body, nullptr, false);
        for (const auto& member : cluster.value("members", nlohmann::json::array())) {
            if (member.value("role", "") == "sync_standby") {
                const std::string name = member.value("name", "");
                // The reverse of the naming in node_config(): "node2" gives 2.
                return name.rfind("node", 0) == 0 ? std::stoi(name.substr(4)) : -1;
            }
        }
        // The first member that answers with 200 settles it; the others are not asked for a second
        // opinion.
        return -1;
    }
    return -1;
}

namespace {

// What the member's Patroni says of itself; null when it does not answer.
nlohmann::json member_state(int rest_port)
{
    httplib::Client c("127.0.0.1", rest_port);
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(2, 0);
    const auto r = c.Get("/patroni");
    // A body that is not JSON gives a discarded value instead of an exception. Callers test
    // is_object(), which is false for that and for null.
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

}  // namespace

std::string patroni_cluster::role(int m) const
{
    const auto state = member_state(rest_port_[static_cast<size_t>(m)]);
    return state.is_object() ? state.value("role", "") : "";
}

bool patroni_cluster::running(int m) const
{
    const auto state = member_state(rest_port_[static_cast<size_t>(m)]);
    return state.is_object() && state.value("state", "") == "running";
}

// The first line of postmaster.pid is the server's pid, but a killed server leaves the file
// behind. Signal 0 delivers nothing and only tests whether the process can be signalled, so a
// stale file gives 0, as a missing one does.
pid_t patroni_cluster::postmaster(int m) const
{
    std::ifstream pid_file(dir_ + "/pg" + std::to_string(m) + "/postmaster.pid");
    pid_t pid = 0;
    pid_file >> pid;
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

void patroni_cluster::kill_postgres(int m)
{
    // With no server to kill, the test would go on without the failure it wanted, so this aborts.
    const pid_t pm = postmaster(m);
    if (pm <= 0) {
        give_up("node" + std::to_string(m) + " runs no PostgreSQL");
    }
    kill(pm, SIGKILL);
}

void patroni_cluster::kill_member(int m)
{
    const pid_t pm = postmaster(m);
    // Patroni goes first: left alive, it could notice the dead server and start it again. The
    // postmaster's pid was read before either was touched.
    end_background(patroni_[static_cast<size_t>(m)], SIGKILL);
    if (pm > 0) {
        kill(pm, SIGKILL);
    }
    // The server's backends end once their postmaster is gone.
    wait_for([&] { return postmaster(m) == 0; }, std::chrono::seconds(30));
}

// Overwrites the stored pid, so the member's earlier Patroni must have ended. The configuration
// file and data folder are the ones it had before.
void patroni_cluster::start_member(int m)
{
    patroni_[static_cast<size_t>(m)] = start_background({"patroni", dir_ + "/node" + std::to_string(m) + ".yml"},
                                             dir_ + "/patroni" + std::to_string(m) + ".log", true);
}

// With one of three gone, the other two still form a majority. With two gone, etcd takes no writes
// and the leader cannot renew its key.
void patroni_cluster::kill_etcd(int m)
{
    end_background(etcd_[static_cast<size_t>(m)], SIGKILL);
}

void patroni_cluster::start_etcd(int m)
{
    // Not fresh: the member returns to a cluster that already exists.
    start_etcd_member(m, false);
}

bool patroni_cluster::switchover(int m)
{
    const int from = leader();
    process_spec spec;
    // --force skips the question patronictl would otherwise ask on the terminal.
    spec.argv = {"patronictl", "-c", dir_ + "/node0.yml", "switchover", "--leader", "node" + std::to_string(from),
                 "--candidate", "node" + std::to_string(m), "--force"};
    spec.file = spec.argv[0];
    spec.timeout_s = 120;
    const process_result r = run_process(spec);
    // patronictl says no on standard output and still exits 0.
    return r.exit_code == 0 && r.out.find("Switchover failed") == std::string::npos &&
           r.out.find("Error") == std::string::npos;
}

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. A slow condition can overrun the limit, since it is never interrupted. The steady clock
// keeps changes of the system time out of the count.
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
