// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/postgres_server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "admin/process.h"

namespace {

std::string find_bindir()
{
    if (const char* dir = std::getenv("KEYRESP_PG_BINDIR")) {
        return dir;
    }
    std::string best;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb") && bin > best) {
            best = bin;
        }
    }
    return best;
}

[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "postgres_server: " << why << "\n";
    std::abort();
}

}  // namespace

postgres_server::postgres_server() : bin_(find_bindir())
{
    if (bin_.empty()) {
        give_up("no PostgreSQL server programs (install postgresql-15 or set KEYRESP_PG_BINDIR)");
    }
    // Below $KEYRESP_PG_PARENT when it is set: tools/test.sh stops what a
    // crashed test left there.
    const char* parent = std::getenv("KEYRESP_PG_PARENT");
    std::string name = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") + "/keyresp-pg-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        give_up("mkdtemp failed below " + name);
    }
    dir_ = name;
    if (geteuid() == 0) {
        const passwd* pg = getpwnam("postgres");
        if (pg == nullptr || chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
            give_up("as root the server runs as the user postgres, which is missing");
        }
    }
    run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-sync"});
    start();
}

postgres_server::~postgres_server()
{
    if (running_) {
        stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void postgres_server::run(const std::vector<std::string>& words)
{
    process_spec spec;
    spec.argv = words;
    if (geteuid() == 0) {
        spec.argv.insert(spec.argv.begin(), {"runuser", "-u", "postgres", "--"});
    }
    spec.file = spec.argv[0];
    spec.timeout_s = 120;
    const process_result r = run_process(spec);
    if (r.exit_code != 0) {
        give_up(words[0] + " failed: " + r.err + r.out);
    }
}

void postgres_server::start()
{
    // No TCP port: the socket in the folder is the only way in.
    run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o",
         "-k " + dir_ + " -c listen_addresses='' -c max_connections=200", "start"});
    running_ = true;
}

void postgres_server::stop()
{
    run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"});
    running_ = false;
}

std::string postgres_server::new_database()
{
    const std::string name = "keyresp_test_" + std::to_string(databases_++);
    run({bin_ + "/createdb", "-h", dir_, "-U", "postgres", name});
    return "postgresql://postgres@/" + name + "?host=" + dir_;
}

std::string postgres_server::dead_url() const
{
    return "postgresql://postgres@/postgres?host=" + dir_ + "&port=1";
}

postgres_server& shared_postgres()
{
    static postgres_server server;
    return server;
}
