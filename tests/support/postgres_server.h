// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A PostgreSQL server of the tests' own: initdb into a fresh folder below
// $KEYRESP_PG_PARENT or /tmp, started with pg_ctl on a Unix socket in that folder and no TCP
// port, stopped and removed when it goes. Run as root, the server runs as
// the postgres user, as PostgreSQL insists. The programs come from
// $KEYRESP_PG_BINDIR, else from Debian's /usr/lib/postgresql/VERSION/bin.
#pragma once

#include <string>
#include <vector>

class postgres_server {
public:
    postgres_server();  // aborts the test program when no server can start
    ~postgres_server();
    postgres_server(const postgres_server&) = delete;
    postgres_server& operator=(const postgres_server&) = delete;

    // A new empty database and its postgresql:// URL.
    std::string new_database();
    // The URL of a database that does not answer: the server's address
    // with no server behind it.
    std::string dead_url() const;

    void stop();   // fast shutdown; the folder stays
    void start();  // again, after stop

    const std::string& dir() const { return dir_; }

private:
    std::string bin_;
    std::string dir_;
    int databases_ = 0;
    bool running_ = false;
    void run(const std::vector<std::string>& words);
};

// One server for the whole test program, started on first use.
postgres_server& shared_postgres();
