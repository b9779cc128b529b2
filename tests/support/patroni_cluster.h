// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A PostgreSQL cluster that fails over by itself, of the tests' own: three
// etcd members and three Patroni nodes, each managing a PostgreSQL 15
// server, configured by the blocks of docs/operating.md (etcd's members,
// Patroni's node file and secrets, pgBackRest's file, the verifiers' role
// and database), on
// ports of their own on loopback, in a fresh folder below
// $KEYRESP_PG_PARENT or /tmp. Its passwords are random; this process (and
// the verifiers it starts) log in by a passfile it names in PGPASSFILE. Started whole (a leader and a synchronous
// standby) and stopped whole when it goes, the folder removed. As root,
// Patroni and PostgreSQL run as the postgres user. Each step that fails
// aborts the test program: a test cannot go on without its cluster.
#pragma once

#include <nlohmann/json.hpp>

#include "admin/process.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Patroni's timers, where a bench wants others than the docs'.
struct patroni_settings {
    int ttl = 30;  // Patroni's own defaults
    int loop_wait = 10;
    int retry_timeout = 10;
};

class patroni_cluster {
public:
    static constexpr int MEMBERS = 3;

    explicit patroni_cluster(std::optional<patroni_settings> settings = std::nullopt);
    ~patroni_cluster();
    patroni_cluster(const patroni_cluster&) = delete;
    patroni_cluster& operator=(const patroni_cluster&) = delete;

    // A new database on the leader and the URL that finds whichever node
    // takes writes (every node's address, target_session_attrs=read-write).
    std::string new_database();
    std::string url(const std::string& database) const;
    // What the docs give a verifier: the store URL naming db1..db3, a hosts
    // file that names them (the addresses this cluster's) and a password
    // file of the docs' lines for the role's password. The URL reaches the
    // nodes only where they are machines of their own, on the docs' ports:
    // "" otherwise.
    std::string docs_store() const;
    std::string hosts_file() const { return dir_ + "/hosts"; }
    std::string store_passfile() const { return dir_ + "/store.pgpass"; }
    // Whether this process, which stands for the verifiers' machines,
    // reaches a node's etcd (which the docs' firewall keeps to the nodes).
    bool reaches_etcd(int member) const;

    // The member that leads now, and the one that is its synchronous
    // standby, by Patroni's REST API; -1 for none.
    int leader() const;
    int sync_standby() const;
    // Its role by the REST API ("master"/"primary", "replica"...), "" when
    // its Patroni does not answer.
    std::string role(int member) const;
    bool running(int member) const;  // its PostgreSQL answers the REST API as running
    // Asked of each PostgreSQL directly (a second's wait each, so that a
    // hung one is passed over): whether any takes writes with no
    // synchronous standby named, so that a commit there returns while
    // one node alone has it.
    bool writes_without_standby() const;
    // How many nodes stream from the leader now, by its
    // pg_stat_replication: a replica that Patroni calls running may still
    // be catching up, or not connected at all.
    int streaming_replicas() const;
    // Whether the member streams from the leader now, by the leader's
    // pg_stat_replication.
    bool streams(int member) const;
    // Whether the member's log (Patroni's and its PostgreSQL's) holds `text`.
    bool logged(int member, const std::string& text) const;
    // Whether the cluster is whole: a leader, both others running as
    // replicas and streaming from it, one of them its synchronous standby.
    // A fault met before that would be two faults.
    bool whole() const;
    // Where Patroni's record of the synchronous standby (etcd's /sync)
    // and the leader's PostgreSQL disagree on who leads or whom a commit
    // waits for, what each says; "" where they agree. A failover trusts
    // the record: a standby it names that PostgreSQL does not wait for
    // may lack the last commits.
    std::string sync_record_problem() const;
    // Whether any login works with no password (trust, or peer for
    // another user): the documented pg_hba.conf has none.
    bool lets_in_without_password() const;
    // Whether a WAL segment reached pgBackRest's repository.
    bool archived() const;
    // What is wrong with the archive now, "" for nothing: the leader's
    // `pgbackrest check` (a segment switched and found in the repository),
    // and every node's WAL: at most MOST_READY segments waiting to be
    // archived and MOST_WAL_BYTES in pg_wal; and each node's exporter,
    // where one runs, serving the series the alerts read, with no push
    // failed.
    static constexpr size_t MOST_READY = 8;
    // PostgreSQL's max_wal_size (1 GB, the docs leave it): what a node
    // keeps between checkpoints, or a replica between restartpoints, under
    // load, and 8 segments over it: PostgreSQL holds it only as a soft limit.
    static constexpr uintmax_t MOST_WAL_BYTES = (uintmax_t{1} << 30) + (uintmax_t{8} << 24);
    std::string archive_problem() const;
    // What each node's prometheus-postgres-exporter, set up as the docs
    // say, serves on /metrics; "" where none runs (not root, or no user
    // prometheus) or it does not answer.
    std::string exporter_metrics(int member) const;
    // What the member's Patroni serves on /metrics (its REST API), which
    // Prometheus scrapes; "" when it does not answer.
    std::string patroni_metrics(int member) const;
    // One series' value in an exporter's text, the first of that name.
    static std::optional<double> metric(const std::string& text, const std::string& name);
    // The WAL segments that a restore from the first base backup to the
    // leader's position now would need and the repository lacks, by the
    // leader's timeline history.
    std::vector<std::string> missing_segments() const;
    // pgbackrest --stanza=keyresp WORDS on the member's machine, as the
    // postgres user, with that node's configuration.
    process_result pgbackrest(int member, const std::vector<std::string>& words, unsigned timeout_s = 60) const;
    std::string repository() const;

    void kill_postgres(int member);  // SIGKILL to its PostgreSQL alone; Patroni stays
    void kill_member(int member);    // SIGKILL to its Patroni and PostgreSQL: the machine lost
    void start_member(int member);   // its Patroni again, which rejoins as it sees fit
    // SIGTERM to its Patroni alone, as systemd stops it: Patroni stops its
    // PostgreSQL and gives up the lead. Waits for it to end.
    void stop_member(int member);
    // One line of a docs block run by sh on the member's machine, as an
    // operator runs it there (as root, or as this user with runuser left
    // out): the docs' paths and addresses made the node's own, psql finding the node's
    // server, pgBackRest and patronictl the node's configuration.
    process_result on_node(int member, const std::string& line, unsigned timeout_s = 120) const;
    std::string data_dir(int member) const;
    void kill_etcd(int member);
    void start_etcd(int member);
    // The member's machine cut off from the other two (their PostgreSQL,
    // Patroni and etcd), or joined again; the verifiers still reach it.
    // false where the nodes share one address and cannot be cut apart.
    bool cut(int member, bool off);
    // The member's machine cut off from the other two but for etcd (its
    // own member and theirs still talk, and its Patroni reaches them):
    // PostgreSQL and Patroni's REST API no longer pass between it and
    // them. false where the nodes share one address.
    bool cut_but_etcd(int member, bool off);
    // The member's machine cut off from the other two's etcd members (its
    // own, then a minority of one, and theirs no longer talk), all else
    // passing: its Patroni can no longer renew the lead.
    bool cut_from_etcd(int member, bool off);
    // A machine that stops without dying (a paused VM, a stuck disk):
    // SIGSTOP to its PostgreSQL (the postmaster and every backend), to its
    // Patroni, or both; resume() sends SIGCONT to what hang() stopped.
    void hang(int member, bool postgres, bool patroni);
    void resume(int member);
    // patronictl switchover to `member` (in synchronous mode, the
    // synchronous standby); false when Patroni refused.
    bool switchover(int member);
    // patronictl failover to `member`, --force; false when Patroni refused.
    bool failover(int member);

    // Each member's role, state and timeline by its REST API and the last
    // FATAL line of its log, a line each: what a failed wait shows.
    std::string describe() const;

    // Polls `done` every 100 ms for up to `limit`; whether it came true.
    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string bin_;
    std::string superuser_ = "postgres";
    std::optional<patroni_settings> settings_;
    std::vector<int> etcd_client_, etcd_peer_, pg_port_, rest_port_;
    std::vector<pid_t> etcd_, patroni_, exporter_;
    std::vector<int> exporter_port_;
    std::vector<double> failed_before_;  // each node's failed pushes once the stanza existed
    std::vector<std::vector<pid_t>> hung_;

    std::vector<std::string> host_;    // each member's address
    std::vector<std::string> netns_;   // each member's network namespace; none on loopback
    std::string bridge_;               // the switch between them
    std::string subnet_;               // the members' network, for pg_hba.conf
    std::string outside_;              // this process's address on it: the verifiers', Prometheus's
    std::vector<std::string> secrets_;  // NAME=VALUE, as the docs' secrets file has them
    std::string keyresp_password_;
    std::string first_segment_;  // where the first base backup's WAL begins

    static std::string member_name(int member);  // db1, db2, db3
    std::string netns(int member) const;
    std::string socket_dir(int member) const;
    void make_network();
    bool ip(const std::vector<std::string>& words, bool needed = true) const;
    nlohmann::json member_state(int member) const;
    // A docs text with the docs' addresses (10.0.0.11:5432, 10.0.0.0/24...)
    // made this cluster's.
    std::string here(std::string text) const;
    // The docs' file of the member's machine: db1's block as it stands,
    // the others' edited as the docs say (block cluster-other-nodes).
    std::string node_file(int member, const std::string& block, const std::string& path) const;
    void write_node_config(int member) const;
    void load_firewall(int member) const;
    // Drops what the other two send the member: etcd's traffic alone, or
    // all but it.
    bool cut_traffic(int member, bool off, bool etcd) const;
    std::vector<std::string> node_environment(int member) const;
    std::string secret(const std::string& name) const;
    std::string database_sql(const std::string& database) const;
    void run_sql(const std::string& sql) const;
    pid_t postmaster(int member) const;
    void start_etcd_member(int member, bool fresh);
    void start_exporter(int member);
    // patronictl ACTION WORDS --force; false when Patroni refused.
    bool patronictl_moves_lead(const std::string& action, const std::string& words) const;
};
