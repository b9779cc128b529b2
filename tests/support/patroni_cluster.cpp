// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/patroni_cluster.h"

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

namespace {

const std::string PAGE = "docs/operating.md";

[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "patroni_cluster: " << why << "\n";
    std::abort();
}

std::string random_password()
{
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    char raw[18];
    urandom.read(raw, sizeof raw);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (const char c : raw) {
        out += digits[static_cast<unsigned char>(c) % 36];
    }
    return out;
}

const passwd* postgres_user()
{
    return geteuid() == 0 ? getpwnam("postgres") : nullptr;
}

}  // namespace

patroni_cluster::patroni_cluster(const patroni_settings& settings) : bin_(postgres_bindir()), settings_(settings)
{
    const char* parent = std::getenv("KEYRESP_PG_PARENT");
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
        std::ofstream(passfile) << "*:*:*:keyresp:" << keyresp_password_ << "\n*:*:*:postgres:"
                                << secret("PATRONI_SUPERUSER_PASSWORD") << "\n";
    }
    chmod(passfile.c_str(), 0600);
    setenv("PGPASSFILE", passfile.c_str(), 1);
    // pgBackRest's repository, the one folder that every node pushes to.
    for (const std::string& folder : {repository(), dir_ + "/pgbackrest-spool"}) {
        std::filesystem::create_directory(folder);
        if (const passwd* pg = postgres_user(); pg != nullptr && chown(folder.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
            give_up("cannot give " + folder + " to the user postgres");
        }
    }
    make_network();
    // A machine of its own listens where the docs say; on one address,
    // each gets ports of its own, none twice.
    std::set<int> taken;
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
    }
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
        exporter_port_.push_back(port(9187));
        start_exporter(m);
    }
    // The repository's stanza and its first base backup, on the leader.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"stanza-create"}, {"--type=full", "backup"}}) {
        if (const process_result r = pgbackrest(leader(), words, 300); r.exit_code != 0) {
            give_up("pgbackrest " + words.back() + " failed: " + r.out + r.err);
        }
    }
    const process_result info = pgbackrest(leader(), {"--output=json", "info"});
    const nlohmann::json said = nlohmann::json::parse(info.out, nullptr, false);
    if (!said.is_array() || said.empty() || !said[0].contains("backup") || said[0]["backup"].empty()) {
        give_up("pgbackrest info names no backup: " + info.out + info.err);
    }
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
        resume(m);
    }
    for (pid_t& p : patroni_) {
        if (p > 0) {
            kill(p, SIGTERM);
        }
    }
    for (pid_t& p : patroni_) {
        if (p > 0) {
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

bool patroni_cluster::ip(const std::vector<std::string>& words, bool needed) const
{
    process_spec spec;
    spec.argv = {"ip"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.file = spec.argv[0];
    const process_result r = run_process(spec);
    if (r.exit_code != 0 && needed) {
        give_up("ip " + words.at(0) + " " + (words.size() > 1 ? words[1] : "") + " failed: " + r.err);
    }
    return r.exit_code == 0;
}

void patroni_cluster::make_network()
{
    // As root, each node is a machine of its own: a network namespace
    // with an address on a switch (a bridge) that this process's
    // namespace, the verifiers', is on too. Elsewhere, every node on
    // 127.0.0.1, and no node can be cut off.
    const std::string tag = "kr" + std::to_string(getpid() % 1'000'000);
    // A network no other cluster of the suite's (another test program at
    // once) has taken.
    std::string net;
    for (int k = 0; k < 200 && net.empty(); k++) {
        const std::string candidate = "10.200." + std::to_string(20 + (getpid() + k) % 200);
        process_spec taken;
        taken.argv = {"ip", "-o", "address", "show", "to", candidate + ".0/24"};
        taken.file = "ip";
        const process_result r = run_process(taken);
        if (r.exit_code == 0 && r.out.empty()) {
            net = candidate;
        }
    }
    if (geteuid() != 0 || net.empty() || !ip({"link", "add", tag + "br", "type", "bridge"}, false)) {
        host_.assign(MEMBERS, "127.0.0.1");
        subnet_ = "127.0.0.1/32";
        return;
    }
    bridge_ = tag + "br";
    subnet_ = net + ".0/24";
    // What to remove should this program die before its destructor: the
    // suite's script reads it below its own folder.
    std::ofstream network(dir_ + "/network");
    network << "link " << bridge_ << "\n";
    ip({"address", "add", net + ".1/24", "dev", bridge_});
    ip({"link", "set", bridge_, "up"});
    for (int m = 0; m < MEMBERS; m++) {
        const std::string ns = tag + "n" + std::to_string(m);
        const std::string outside = tag + "h" + std::to_string(m);
        host_.push_back(net + "." + std::to_string(11 + m));
        ip({"netns", "add", ns});
        netns_.push_back(ns);
        network << "netns " << ns << "\n" << std::flush;
        ip({"link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns});
        ip({"link", "set", outside, "master", bridge_, "up"});
        ip({"-n", ns, "address", "add", host_.back() + "/24", "dev", "eth0"});
        ip({"-n", ns, "link", "set", "eth0", "up"});
        ip({"-n", ns, "link", "set", "lo", "up"});
    }
}

bool patroni_cluster::cut(int m, bool off)
{
    if (netns_.empty()) {
        return false;
    }
    // Nothing it sends to another node arrives, so no connection to one
    // holds; the verifiers, outside, still reach it.
    for (int k = 0; k < MEMBERS; k++) {
        if (k != m) {
            ip({"-n", netns_[static_cast<size_t>(m)], "route", off ? "add" : "delete", "blackhole",
                host_[static_cast<size_t>(k)] + "/32"});
        }
    }
    return true;
}

bool patroni_cluster::cut_but_etcd(int m, bool off)
{
    if (netns_.empty()) {
        return false;
    }
    const std::string ns = netns_[static_cast<size_t>(m)];
    if (!off) {
        return ip({"netns", "exec", ns, "nft", "delete", "table", "inet", "keyresp_cut"});
    }
    std::string others;
    for (int k = 0; k < MEMBERS; k++) {
        if (k != m) {
            others += (others.empty() ? "" : ", ") + host_[static_cast<size_t>(k)];
        }
    }
    // Dropped as they arrive: what the others send, but etcd's client and
    // peer traffic either way.
    const std::string rules = dir_ + "/cut" + std::to_string(m) + ".nft";
    std::ofstream(rules) << "table inet keyresp_cut {\n  chain in {\n    type filter hook input priority 0;\n"
                         << "    ip saddr { " << others << " } tcp sport { 2379, 2380 } accept\n"
                         << "    ip saddr { " << others << " } tcp dport { 2379, 2380 } accept\n"
                         << "    ip saddr { " << others << " } drop\n  }\n}\n";
    return ip({"netns", "exec", ns, "nft", "-f", rules});
}

void patroni_cluster::start_etcd_member(int m, bool fresh)
{
    // The docs' block is db1's (10.0.0.11); each member here has ports of
    // its own on loopback.
    const auto address = [&](int k, int port) {
        return host_[static_cast<size_t>(k)] + ":" +
               std::to_string(port == 2379 ? etcd_client_[static_cast<size_t>(k)] : etcd_peer_[static_cast<size_t>(k)]);
    };
    std::vector<std::string> env;
    for (std::string line : split_lines(doc_block(PAGE, "etcd-member"))) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.rfind("ETCD_INITIAL_CLUSTER=", 0) == 0) {
            for (int k = 0; k < MEMBERS; k++) {
                line = replaced(line, "10.0.0.1" + std::to_string(k + 1) + ":2380", address(k, 2380));
            }
        } else if (line.rfind("ETCD_NAME=", 0) == 0) {
            line = replaced(line, "db1", member_name(m));
        } else if (line.rfind("ETCD_DATA_DIR=", 0) == 0) {
            line = "ETCD_DATA_DIR=" + dir_ + "/etcd" + std::to_string(m);
        } else if (line.rfind("ETCD_INITIAL_CLUSTER_STATE=", 0) == 0 && !fresh) {
            line = "ETCD_INITIAL_CLUSTER_STATE=existing";
        } else if (line.rfind("ETCD_INITIAL_CLUSTER_TOKEN=", 0) == 0) {
            line += "-" + std::to_string(getpid());  // clusters of other runs are strangers
        } else if (line.find("10.0.0.11:2379") != std::string::npos) {
            line = replaced(line, "10.0.0.11:2379", address(m, 2379));
        } else if (line.find("10.0.0.11:2380") != std::string::npos) {
            line = replaced(line, "10.0.0.11:2380", address(m, 2380));
        }
        env.push_back(line);
    }
    etcd_[static_cast<size_t>(m)] =
        start_background({"etcd"}, dir_ + "/etcd" + std::to_string(m) + ".log", false, env, netns(m));
}

void patroni_cluster::write_node_config(int m) const
{
    // The docs' block as it stands, but for the network the test's nodes
    // share and the archive's folder. What differs from node to node comes
    // by the environment (node_environment), and what the tests want
    // otherwise (shorter timers, a socket folder of their own) from a
    // second file of the node's configuration folder, which Patroni lays
    // over the first.
    const std::string folder = dir_ + "/node" + std::to_string(m);
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(socket_dir(m));
    std::string docs = doc_block(PAGE, "patroni-node");
    docs = replaced(docs, "10.0.0.0/24", subnet_);
    std::ofstream(folder + "/00-docs.yml") << docs;
    // pgBackRest's file, which its commands find by PGBACKREST_CONFIG:
    // where this node's repository, data, port and socket are, and folders
    // of its own for pgBackRest's locks and logs.
    std::string backrest = doc_block(PAGE, "pgbackrest-node");
    backrest = replaced(backrest, "repo1-path=/srv/pgbackrest", "repo1-path=" + repository());
    backrest = replaced(backrest, "[global]\n", "[global]\nlock-path=" + dir_ + "/pgbackrest-spool/lock" +
                                                    std::to_string(m) + "\nlog-path=" + dir_ + "/pgbackrest-spool\n");
    backrest = replaced(backrest, "pg1-path=/var/lib/postgresql/15/keyresp", "pg1-path=" + data_dir(m));
    backrest = replaced(backrest, "pg1-port=5432", "pg1-port=" + std::to_string(pg_port_[static_cast<size_t>(m)]) +
                                                      "\npg1-socket-path=" + socket_dir(m));
    std::ofstream(folder + "/pgbackrest.conf") << backrest;
    std::ofstream(folder + "/10-test.yml") << "bootstrap:\n"
                                              "  dcs:\n"
                                              "    ttl: "
                                           << settings_.ttl << "\n    loop_wait: " << settings_.loop_wait
                                           << "\n    retry_timeout: " << settings_.retry_timeout
                                           << "\n"
                                              "    postgresql:\n"
                                              "      parameters:\n"
                                              "        max_connections: 200\n"
                                              "postgresql:\n"
                                              "  parameters:\n"
                                              "    unix_socket_directories: '"
                                           << socket_dir(m) << "'\n";
    if (const passwd* pg = postgres_user(); pg != nullptr) {
        for (const std::string& f :
             {folder, folder + "/00-docs.yml", folder + "/10-test.yml", folder + "/pgbackrest.conf", socket_dir(m)}) {
            if (chown(f.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
                give_up("cannot give " + f + " to the user postgres");
            }
        }
    }
}

std::vector<std::string> patroni_cluster::node_environment(int m) const
{
    const auto mi = static_cast<size_t>(m);
    std::string hosts;
    for (int k = 0; k < MEMBERS; k++) {
        hosts += (k == 0 ? "" : ",") + host_[static_cast<size_t>(k)] + ":" +
                 std::to_string(etcd_client_[static_cast<size_t>(k)]);
    }
    const std::string rest = host_[mi] + ":" + std::to_string(rest_port_[mi]);
    const std::string pg = host_[mi] + ":" + std::to_string(pg_port_[mi]);
    // PATRONI_ETCD_HOSTS stays fourth: patronictl is given it alone.
    std::vector<std::string> env{"PATRONI_NAME=" + member_name(m),
                                 "PATRONI_RESTAPI_LISTEN=" + rest,
                                 "PATRONI_RESTAPI_CONNECT_ADDRESS=" + rest,
                                 "PATRONI_ETCD_HOSTS=" + hosts,
                                 "PATRONI_POSTGRESQL_LISTEN=" + pg,
                                 "PATRONI_POSTGRESQL_CONNECT_ADDRESS=" + pg,
                                 "PATRONI_POSTGRESQL_DATA_DIR=" + data_dir(m),
                                 "PATRONI_POSTGRESQL_BIN_DIR=" + bin_,
                                 "PATRONI_POSTGRESQL_PGPASS=" + dir_ + "/pgpass" + std::to_string(m),
                                 // archive_command and the tests' pgbackrest commands find the node's file.
                                 "PGBACKREST_CONFIG=" + dir_ + "/node" + std::to_string(m) + "/pgbackrest.conf"};
    env.insert(env.end(), secrets_.begin(), secrets_.end());
    return env;
}

std::string patroni_cluster::socket_dir(int m) const
{
    // One a node: nodes of their own addresses share the port too.
    return dir_ + "/socket" + std::to_string(m);
}

std::string patroni_cluster::netns(int m) const
{
    return netns_.empty() ? "" : netns_[static_cast<size_t>(m)];
}

std::string patroni_cluster::member_name(int m)
{
    return "db" + std::to_string(m + 1);
}

std::string patroni_cluster::secret(const std::string& name) const
{
    for (const std::string& s : secrets_) {
        if (s.rfind(name + "=", 0) == 0) {
            return s.substr(name.size() + 1);
        }
    }
    give_up(PAGE + " gives Patroni no " + name);
}

std::string patroni_cluster::database_sql(const std::string& database) const
{
    const std::string block = doc_block(PAGE, "keyresp-database");
    return database == "fleet" ? block : replaced(block, "CREATE DATABASE fleet ", "CREATE DATABASE " + database + " ");
}

void patroni_cluster::run_sql(const std::string& sql) const
{
    const int at = leader();
    if (at < 0) {
        give_up("no leader to run SQL on");
    }
    const std::string file = dir_ + "/run.sql";
    std::ofstream(file) << sql;
    process_spec spec;
    spec.argv = {"env", "KEYRESP_DB_PASSWORD=" + keyresp_password_, bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                 "-h", host_[static_cast<size_t>(at)], "-p", std::to_string(pg_port_[static_cast<size_t>(at)]), "-U",
                 superuser_, "-d",
                 "postgres", "-f", file};
    spec.file = spec.argv[0];
    const process_result r = run_process(spec);
    if (r.exit_code != 0) {
        give_up("psql failed: " + r.err);
    }
}

bool patroni_cluster::lets_in_without_password() const
{
    // No passfile, no password: over TCP, and by the Unix socket as
    // anyone but the postgres user.
    for (const char* user : {"postgres", "keyresp"}) {
        for (const bool tcp : {true, false}) {
            for (int m = 0; m < MEMBERS; m++) {
                process_spec spec;
                const std::string host = tcp ? host_[static_cast<size_t>(m)] : socket_dir(m);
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

std::string patroni_cluster::repository() const
{
    return dir_ + "/pgbackrest";
}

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
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repository() + "/archive", ec)) {
        const std::string name = entry.path().filename();
        if (name.size() > 25 && name[24] == '-' && name.substr(0, 24).find_first_not_of("0123456789ABCDEF") ==
                                                       std::string::npos) {
            return true;
        }
    }
    return false;
}

namespace {

constexpr uint64_t SEGMENT_BYTES = uint64_t{16} << 20;

std::string hex8(uint64_t v)
{
    std::ostringstream out;
    out << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << (v & 0xFFFFFFFFu);
    return out.str();
}

uint64_t lsn_of(const std::string& text)  // "16/B374D848"
{
    const size_t slash = text.find('/');
    return (std::stoull(text.substr(0, slash), nullptr, 16) << 32) | std::stoull(text.substr(slash + 1), nullptr, 16);
}

std::string segment_name(uint64_t timeline, uint64_t segment)
{
    const uint64_t per_id = (uint64_t{1} << 32) / SEGMENT_BYTES;
    return hex8(timeline) + hex8(segment / per_id) + hex8(segment % per_id);
}

}  // namespace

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
    uint64_t segment = std::stoull(first_segment_.substr(8, 8), nullptr, 16) * per_id +
                       std::stoull(first_segment_.substr(16, 8), nullptr, 16);
    for (const stretch& s : history) {
        for (; segment < s.end / SEGMENT_BYTES; segment++) {
            if (const std::string name = segment_name(s.timeline, segment); !archived.contains(name)) {
                missing.push_back(name);
            }
        }
    }
    return missing;
}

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

std::string patroni_cluster::url(const std::string& database) const
{
    std::string hosts;
    for (int k = 0; k < MEMBERS; k++) {
        hosts += (k == 0 ? "" : ",") + host_[static_cast<size_t>(k)] + ":" +
                 std::to_string(pg_port_[static_cast<size_t>(k)]);
    }
    return "postgresql://keyresp@" + hosts + "/" + database + "?target_session_attrs=read-write";
}

std::string patroni_cluster::new_database()
{
    static int made = 0;
    const std::string name = "keyresp_cluster_" + std::to_string(made++);
    std::string create;
    for (const std::string& line : split_lines(database_sql(name))) {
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
                return name.rfind("db", 0) == 0 ? std::stoi(name.substr(2)) - 1 : -1;
            }
        }
        return -1;
    }
    return -1;
}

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

bool patroni_cluster::whole() const
{
    int replicas = 0;
    for (int m = 0; m < MEMBERS; m++) {
        replicas += running(m) && role(m) == "replica" ? 1 : 0;
    }
    return replicas == MEMBERS - 1 && sync_standby() >= 0 && streaming_replicas() == MEMBERS - 1;
}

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
        const std::string value = line.substr(eq + 2, line.size() - eq - 3);
        (line.substr(0, eq) == "DATA_SOURCE_NAME" ? dsn : args) = value;
    }
    dsn = replaced(dsn, "host=/var/run/postgresql",
                   "host=" + socket_dir(m) + " port=" + std::to_string(pg_port_[mi]));
    args = replaced(args, "10.0.0.11:9187", host_[mi] + ":" + std::to_string(exporter_port_[mi]));
    args = replaced(args, "/etc/prometheus/keyresp-wal.yml", queries);
    std::vector<std::string> argv{"runuser", "-u", "prometheus", "--", "env", "DATA_SOURCE_NAME=" + dsn,
                                  "prometheus-postgres-exporter"};
    std::istringstream words(args);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    exporter_[mi] = start_background(argv, dir_ + "/exporter" + std::to_string(m) + ".log", false, {}, netns(m));
}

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
        if (line.rfind(name, 0) == 0 && line.size() > name.size() && (line[name.size()] == '{' || line[name.size()] == ' ')) {
            const size_t space = line.rfind(' ');
            return std::strtod(line.c_str() + space + 1, nullptr);
        }
    }
    return std::nullopt;
}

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

process_result patroni_cluster::on_node(int m, const std::string& docs_line, unsigned timeout_s) const
{
    const size_t mi = static_cast<size_t>(m);
    std::string line = docs_line;
    // Each path the line may name; most name none or a few.
    const auto put = [&line](const std::string& from, const std::string& to) {
        for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
            line.replace(at, from.size(), to);
        }
    };
    // Longest first: the data folder's path begins the others'.
    put("/var/lib/postgresql/15/restore.log", dir_ + "/restore" + std::to_string(m) + ".log");
    put("/var/lib/postgresql/15/keyresp", data_dir(m));
    put("/etc/patroni/config.yml", dir_ + "/node" + std::to_string(m));
    put("/usr/lib/postgresql/15/bin", bin_);
    std::vector<std::string> env = node_environment(m);
    if (postgres_user() != nullptr) {
        env.push_back("PGHOST=" + socket_dir(m));
    } else {
        // Not root: no user postgres to run as, so the superuser logs in
        // by password over TCP.
        put("runuser -u postgres -- ", "");
        env.push_back("PGHOST=" + host_[mi]);
        env.push_back("PGUSER=" + superuser_);
    }
    env.push_back("PGPORT=" + std::to_string(pg_port_[mi]));
    process_spec spec;
    if (!netns_.empty()) {
        spec.argv = {"ip", "netns", "exec", netns(m)};
    }
    spec.argv.push_back("env");
    spec.argv.insert(spec.argv.end(), env.begin(), env.end());
    spec.argv.insert(spec.argv.end(), {"sh", "-c", line});
    spec.file = spec.argv[0];
    spec.timeout_s = timeout_s;
    return run_process(spec);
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
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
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

bool patroni_cluster::patronictl_moves_lead(const std::string& action, const std::vector<std::string>& words) const
{
    process_spec spec;
    // patronictl reads the node's configuration as an operator's does,
    // and finds etcd where the node does.
    const std::vector<std::string> env = node_environment(0);
    spec.argv = {"env", env.at(3), "patronictl", "-c", dir_ + "/node0", action};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.argv.push_back("--force");
    spec.file = spec.argv[0];
    spec.timeout_s = 120;
    const process_result r = run_process(spec);
    // patronictl says no on standard output ("Switchover failed",
    // "Failover failed") and still exits 0.
    std::string refused = action + " failed";
    refused[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(refused[0])));
    return r.exit_code == 0 && r.out.find(refused) == std::string::npos && r.out.find("Error") == std::string::npos;
}

bool patroni_cluster::switchover(int m)
{
    return patronictl_moves_lead("switchover", {"--leader", member_name(leader()), "--candidate", member_name(m)});
}

bool patroni_cluster::failover(int m)
{
    return patronictl_moves_lead("failover", {"--candidate", member_name(m)});
}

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
