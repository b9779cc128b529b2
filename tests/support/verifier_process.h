// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier of this build as a process of its own on a free
// loopback port, its standard error in a file; stopped with SIGTERM when it
// goes, or killed at any moment.
#pragma once

#include <httplib.h>

#include <string>
#include <sys/types.h>
#include <vector>

class temp_dir;

// The keyresp-verifier this build made.
std::string verifier_path();

// A fleet of one unit, SN-1, of `records` records, made by this build's
// keyresp-admin in the store at `store_url`: the fleet key and the unit's
// file lie in `dir`; a token of role check to ask with. With `token_uri`
// the fleet's keys are put in that token (fleet-key --pkcs11), and `key`
// is the URI. A step that fails is a test failure.
struct one_unit_fleet {
    std::string key;  // what --fleet-key names
    std::string file;
    std::string check_token;
};
one_unit_fleet provision_one_unit(const std::string& store_url, const temp_dir& dir, unsigned records = 1024,
                                  const std::string& token_uri = "");

// How the process is started, beyond its words.
struct process_options {
    int uid = -1;  // run as this user and group (the test runs as root), else as the test
    int gid = -1;
    std::string cwd;       // where it runs (a core file would land), else the test's own
    bool core_unlimited = false;  // RLIMIT_CORE raised as far as it goes before exec
    // A file it sees as /etc/hosts (a mount namespace of its own: as root
    // only), and NAME=VALUE settings of its environment.
    std::string hosts;
    std::vector<std::string> env;
    std::string program;  // another keyresp-verifier (an older release's), else this build's
    std::string host = "127.0.0.1";  // what it listens on, with the port: "[::]" for every address of both families
};

class verifier_process {
public:
    // Waits until /healthz answers 200; a test failure if it never does.
    verifier_process(const std::string& store_url, const std::string& fleet_key, const std::string& log,
                     const std::vector<std::string>& more_words = {});
    // Started with exactly `words` (a --config file, say), then --listen.
    verifier_process(const std::vector<std::string>& words, const std::string& log, const process_options& how = {});
    ~verifier_process();
    verifier_process(const verifier_process&) = delete;
    verifier_process& operator=(const verifier_process&) = delete;

    int stop();  // SIGTERM; its exit status
    // Stopped (SIGTERM) and started again on the same port with `words`:
    // an upgrade in place, which clients of the port ride out.
    void restart(const std::vector<std::string>& words, const process_options& how = {});
    void kill_now();  // SIGKILL, nothing finished
    int kill_with(int signal);  // its wait status

    httplib::Client client() const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_;
    pid_t pid_ = -1;
    std::string log_;
    void start(const std::vector<std::string>& words, const process_options& how);
};
