// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/postgres_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "admin/process.h"
#include "support/fixtures.h"

namespace {

// Runs a private PostgreSQL server from the installed programs, with its data, log and socket in
// one fresh folder. The constructor fills the data folder by initdb, by cloning a running primary
// or from a base backup, then starts the server. Tests may then stop, kill, freeze or restart it
// on the same data. Commands go through run(), which aborts on failure, and running_ tells the
// destructor whether a stop is still due.
[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "postgres_server: " << why << "\n";
    std::abort();
}

}  // namespace

// The environment variable wins and is not checked. Otherwise the greatest path that has an initdb
// is taken, compared as text, so 15 beats 14. The error_code makes a missing folder an empty list,
// and the result is then empty.
std::string postgres_bindir()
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

postgres_server::postgres_server(const postgres_options& options) : bin_(postgres_bindir()), options_(options)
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
    if (options_.standby_of != 0) {
        // -R writes the connection to the primary and marks the copy a standby.
        run({bin_ + "/pg_basebackup", "-D", dir_ + "/data", "-h", "127.0.0.1", "-p",
             std::to_string(options_.standby_of), "-U", "postgres", "-X", "stream", "-R", "-c", "fast",
             "--no-sync"});
    } else if (!options_.base_backup.empty()) {
        // -a keeps the file modes; PostgreSQL refuses to start on a data folder open to other
        // users.
        run({"cp", "-a", options_.base_backup, dir_ + "/data"});
        // Appended because the last setting of a name wins. The command goes between single quotes
        // as it stands, so quotes inside it must already be doubled.
        std::ofstream(dir_ + "/data/postgresql.auto.conf", std::ios::app)
            << "restore_command = '" << options_.restore_command << "'\n";
        // An empty file is enough: its presence makes the server start in archive recovery.
        std::ofstream(dir_ + "/data/recovery.signal");
        // run() works as postgres, but these two files were written by this process and would stay
        // root's.
        if (const passwd* pg = getpwnam("postgres"); geteuid() == 0 && pg != nullptr) {
            for (const char* f : {"/data/postgresql.auto.conf", "/data/recovery.signal"}) {
                if (chown((dir_ + f).c_str(), pg->pw_uid, pg->pw_gid) != 0) {
                    give_up("cannot give " + dir_ + f + " to the user postgres");
                }
            }
        }
    } else {
        run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-sync"});
    }
    // Chosen once, so a later start() comes back on the same port and URLs stay good.
    if (options_.tcp) {
        port_ = free_loopback_port();
    }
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

process_result postgres_server::attempt(const std::vector<std::string>& words)
{
    process_spec spec;
    spec.argv = words;
    if (geteuid() == 0) {
        spec.argv.insert(spec.argv.begin(), {"runuser", "-u", "postgres", "--"});
    }
    spec.file = spec.argv[0];
    spec.timeout_s = 120;
    return run_process(spec);
}

void postgres_server::run(const std::vector<std::string>& words)
{
    const process_result r = attempt(words);
    if (r.exit_code != 0) {
        give_up(words[0] + " failed: " + r.err + r.out);
    }
}

void postgres_server::start()
{
    // No TCP port: the socket in the folder is the only way in.
    // No TCP port unless asked for, and then loopback only.
    std::string words = "-k " + dir_ + " -c max_connections=200";
    words += port_ != 0 ? " -c listen_addresses=127.0.0.1 -p " + std::to_string(port_) : " -c listen_addresses=''";
    // pg_ctl hands these words through a shell, so a setting with spaces needs quotes of its own.
    for (const std::string& setting : options_.settings) {
        words += " -c " + setting;
    }
    // -w returns once the server accepts connections or 60 s have passed, within the 120 s that
    // run() allows.
    run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o", words, "start"});
    running_ = true;
}

namespace {

// The server's processes besides the postmaster: each is a session of its
// own, so that only their parent finds them.
std::vector<pid_t> children_of(pid_t postmaster)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // pid (comm) state ppid ...: comm may hold spaces, so from the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == postmaster) {
            out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
    }
    return out;
}

}  // namespace

pid_t postgres_server::postmaster() const
{
    std::ifstream pid_file(dir_ + "/data/postmaster.pid");
    pid_t pid = 0;
    pid_file >> pid;
    if (pid <= 0) {
        give_up("no postmaster.pid in " + dir_);
    }
    return pid;
}

void postgres_server::kill_now()
{
    const pid_t pid = postmaster();
    // Its children first found, as they lose their parent with it; killed
    // too, since one stopped (a frozen server) never notices it is gone.
    const std::vector<pid_t> children = children_of(pid);
    killpg(pid, SIGKILL);
    kill(pid, SIGKILL);
    for (const pid_t child : children) {
        kill(child, SIGKILL);
    }
    for (int i = 0; i < 600 && kill(pid, 0) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    running_ = false;
}

void postgres_server::freeze(bool frozen)
{
    const pid_t pid = postmaster();
    // Stopped first, the postmaster starts none.
    const int signal = frozen ? SIGSTOP : SIGCONT;
    kill(pid, signal);
    for (const pid_t child : children_of(pid)) {
        kill(child, signal);
    }
}

// Connects over TCP, so the server must have been made with the tcp option. As root, the user
// postgres must be able to write the folder.
void postgres_server::base_backup(const std::string& folder)
{
    run({bin_ + "/pg_basebackup", "-D", folder, "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres", "-X",
         "stream", "-c", "fast", "--no-sync"});
}

void postgres_server::promote()
{
    run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "promote"});
}

// A server that does not stop in time (a loaded machine, a frozen
// process) must not end a test program whose tests passed: a fast stop,
// then an immediate one, then SIGKILL, each bounded.
void postgres_server::stop()
{
    const std::string wait = std::to_string(options_.stop_wait_s);
    for (const char* mode : {"fast", "immediate"}) {
        if (attempt({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", mode, "-w", "-t", wait, "stop"}).exit_code == 0) {
            running_ = false;
            return;
        }
        std::cerr << "postgres_server: a " << mode << " stop did not end the server in " << wait << " s\n";
    }
    std::ifstream pid_file(dir_ + "/data/postmaster.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
        kill_now();
    }
    running_ = false;
}

std::string postgres_server::new_database(const std::string& name)
{
    const std::string database = name.empty() ? "keyresp_test_" + std::to_string(databases_++) : name;
    // A host that is a folder means the socket in it. Without TCP the server has its default port,
    // 5432, which still names the socket.
    run({bin_ + "/createdb", "-h", dir_, "-p", std::to_string(port_ != 0 ? port_ : 5432), "-U", "postgres", database});
    return database_url(database);
}

std::string postgres_server::database_url(const std::string& name) const
{
    // The socket's name carries the port.
    return "postgresql://postgres@/" + name + "?host=" + dir_ + (port_ != 0 ? "&port=" + std::to_string(port_) : "");
}

std::string postgres_server::dead_url() const
{
    // No server here uses port 1, so there is no such socket and connecting fails at once.
    return "postgresql://postgres@/postgres?host=" + dir_ + "&port=1";
}

postgres_server& shared_postgres()
{
    // Started on the first call and stopped at normal exit. Tests share it, so each should make a
    // database of its own.
    static postgres_server server;
    return server;
}
