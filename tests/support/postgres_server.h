// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A PostgreSQL server of the tests' own: initdb into a fresh folder below
// $KEYRESP_PG_PARENT or /tmp, started with pg_ctl on a Unix socket in that
// folder and, unless asked for one on loopback, no TCP port; stopped and
// removed when it goes. A server may also be a streaming standby of another,
// copied from it with pg_basebackup. Run as root, the server runs as
// the postgres user, as PostgreSQL insists. The programs come from
// $KEYRESP_PG_BINDIR, else from Debian's /usr/lib/postgresql/VERSION/bin.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "admin/process.h"

struct postgres_options {
    bool tcp = false;                   // also listen on a free port of 127.0.0.1
    int standby_of = 0;                 // the loopback port of the server to stream from
    std::vector<std::string> settings;  // more NAME=VALUE settings
    // A server restored from a base backup (a folder pg_basebackup made)
    // and the WAL that `restore_command` fetches: it replays to the end
    // of what it finds and then takes writes.
    std::string base_backup;
    std::string restore_command;
    // How long each of stop()'s tries waits: a fast stop, an immediate one;
    // then SIGKILL.
    int stop_wait_s = 30;
};

class postgres_server {
public:
    // Aborts the test program when no server can start.
    explicit postgres_server(const postgres_options& options = {});
    ~postgres_server();
    postgres_server(const postgres_server&) = delete;
    postgres_server& operator=(const postgres_server&) = delete;

    // A new empty database and its postgresql:// URL (by the Unix socket).
    std::string new_database(const std::string& name = "");
    std::string database_url(const std::string& name) const;
    // The URL of a database that does not answer: the server's address
    // with no server behind it.
    std::string dead_url() const;

    // Fast shutdown, then immediate, then SIGKILL, each bounded: never an
    // end to the test program. The folder stays.
    void stop();
    void start();  // again, after stop
    // SIGKILL to the server and every process of it, as when its machine
    // dies: nothing is shut down, only what was flushed survives.
    void kill_now();
    void promote();  // a standby takes writes from now on
    // A base backup of this server (it listens on TCP) into `folder`.
    void base_backup(const std::string& folder);
    // SIGSTOP to every process of the server, as a machine that hangs:
    // connections stay open and nothing answers; SIGCONT with false.
    void freeze(bool frozen);

    const std::string& dir() const { return dir_; }
    int port() const { return port_; }  // 0 without TCP

private:
    pid_t postmaster() const;  // from postmaster.pid; the test program ends without one
    std::string bin_;
    std::string dir_;
    postgres_options options_;
    int port_ = 0;
    int databases_ = 0;
    bool running_ = false;
    void run(const std::vector<std::string>& words);  // aborts the test program if it fails
    process_result attempt(const std::vector<std::string>& words);
};

// Where the server programs are: $KEYRESP_PG_BINDIR, else the newest of
// /usr/lib/postgresql/VERSION/bin; "" when there are none.
std::string postgres_bindir();

// One server for the whole test program, started on first use.
postgres_server& shared_postgres();
