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

// The docs' addresses of the three nodes, and where they name Prometheus.
std::string docs_address(int k)
{
    return "10.0.0.1" + std::to_string(k + 1);
}
const std::string DOCS_NETWORK = "10.0.0.0/24";
const std::string DOCS_MONITORING = "10.0.0.41";

}  // namespace

std::string patroni_cluster::here(std::string text) const
{
    // Each node's endpoints first (on one address, every node has ports
    // of its own), then its bare address, then the network.
    for (int k = 0; k < MEMBERS; k++) {
        const auto ki = static_cast<size_t>(k);
        for (const auto& [usual, port] : {std::pair{2379, etcd_client_[ki]}, std::pair{2380, etcd_peer_[ki]},
                                          std::pair{5432, pg_port_[ki]}, std::pair{8008, rest_port_[ki]},
                                          std::pair{9187, exporter_port_[ki]}}) {
            text = replaced_all(text, docs_address(k) + ":" + std::to_string(usual),
                                host_[ki] + ":" + std::to_string(port));
        }
        text = replaced_all(text, docs_address(k), host_[ki]);
    }
    text = replaced_all(text, DOCS_NETWORK, subnet_);
    return replaced_all(text, DOCS_MONITORING, outside_);
}

std::string patroni_cluster::node_file(int m, const std::string& block, const std::string& path) const
{
    // db1's file is the block itself; the others', db1's with the docs'
    // own edit for that machine, run by sed on a copy.
    std::string text = doc_block(PAGE, block);
    if (m == 0) {
        return text;
    }
    const std::string copy = dir_ + "/" + block + std::to_string(m);
    std::ofstream(copy) << text;
    bool mine = false;
    for (const std::string& line : split_lines(doc_block(PAGE, "cluster-other-nodes"))) {
        if (line.rfind("# On ", 0) == 0) {
            mine = line == "# On " + member_name(m) + ":";
        } else if (mine && line.find(path) != std::string::npos) {
            process_spec spec;
            spec.argv = {"sh", "-c", replaced_all(line, path, copy)};
            spec.file = spec.argv[0];
            if (const process_result r = run_process(spec); r.exit_code != 0) {
                give_up("the docs' edit of " + path + " for " + member_name(m) + " failed: " + r.err);
            }
        }
    }
    std::ifstream in(copy);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text == doc_block(PAGE, block)) {
        give_up("the docs give " + member_name(m) + " no edit of " + path);
    }
    return text;
}

void patroni_cluster::start_etcd_member(int m, bool fresh)
{
    // The docs' file of that machine, its addresses the test's; a data
    // folder of the test's own, and a token of this run's, as clusters of
    // other runs are strangers.
    std::vector<std::string> env;
    for (std::string line : split_lines(here(node_file(m, "etcd-member", "/etc/default/etcd")))) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.rfind("ETCD_DATA_DIR=", 0) == 0) {
            line = "ETCD_DATA_DIR=" + dir_ + "/etcd" + std::to_string(m);
        } else if (line.rfind("ETCD_INITIAL_CLUSTER_STATE=", 0) == 0 && !fresh) {
            line = "ETCD_INITIAL_CLUSTER_STATE=existing";
        } else if (line.rfind("ETCD_INITIAL_CLUSTER_TOKEN=", 0) == 0) {
            line += "-" + std::to_string(getpid());
        }
        env.push_back(line);
    }
    etcd_[static_cast<size_t>(m)] =
        start_background({"etcd"}, dir_ + "/etcd" + std::to_string(m) + ".log", false, env, netns(m));
}

void patroni_cluster::write_node_config(int m) const
{
    // The docs' file of that machine, its addresses and folders the
    // test's. What the tests want beyond it (a socket folder of their own,
    // more connections, other timers for the bench) comes from a second
    // file of the node's configuration folder, which Patroni lays over the
    // first.
    const std::string folder = dir_ + "/node" + std::to_string(m);
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(socket_dir(m));
    std::string docs = here(node_file(m, "patroni-node", "/etc/patroni/config.yml"));
    docs = replaced_all(docs, "/var/lib/postgresql/15/keyresp.pgpass", dir_ + "/pgpass" + std::to_string(m));
    docs = replaced_all(docs, "/var/lib/postgresql/15/keyresp", data_dir(m));
    docs = replaced_all(docs, "/usr/lib/postgresql/15/bin", bin_);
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
    std::ofstream test(folder + "/10-test.yml");
    test << "bootstrap:\n  dcs:\n";
    if (settings_) {
        test << "    ttl: " << settings_->ttl << "\n    loop_wait: " << settings_->loop_wait
             << "\n    retry_timeout: " << settings_->retry_timeout << "\n";
    }
    test << "    postgresql:\n      parameters:\n        max_connections: 200\n"
            "postgresql:\n  parameters:\n    unix_socket_directories: '"
         << socket_dir(m) << "'\n";
    test.close();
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
    // The secrets file's variables, as systemd gives them, and where
    // archive_command and the tests' pgbackrest commands find the node's
    // file.
    std::vector<std::string> env{"PGBACKREST_CONFIG=" + dir_ + "/node" + std::to_string(m) + "/pgbackrest.conf"};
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

process_result patroni_cluster::on_node(int m, const std::string& docs_line, unsigned timeout_s) const
{
    const size_t mi = static_cast<size_t>(m);
    // Each path the line may name, longest first: the data folder's path
    // begins the others'.
    std::string line = replaced_all(here(docs_line), "/var/lib/postgresql/15/restore.log",
                                    dir_ + "/restore" + std::to_string(m) + ".log");
    line = replaced_all(line, "/var/lib/postgresql/15/keyresp", data_dir(m));
    line = replaced_all(line, "/etc/patroni/config.yml", dir_ + "/node" + std::to_string(m));
    line = replaced_all(line, "/usr/lib/postgresql/15/bin", bin_);
    std::vector<std::string> env = node_environment(m);
    if (postgres_user() != nullptr) {
        env.push_back("PGHOST=" + socket_dir(m));
    } else {
        // Not root: no user postgres to run as, so the superuser logs in
        // by password over TCP.
        line = replaced_all(line, "runuser -u postgres -- ", "");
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
