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

// The keyresp-verifier this build made.
std::string verifier_path();

class verifier_process {
public:
    // Waits until /healthz answers 200; a test failure if it never does.
    verifier_process(const std::string& store_url, const std::string& fleet_key, const std::string& log,
                     const std::vector<std::string>& more_words = {});
    // Started with exactly `words` (a --config file, say), then --listen.
    verifier_process(const std::vector<std::string>& words, const std::string& log);
    ~verifier_process();
    verifier_process(const verifier_process&) = delete;
    verifier_process& operator=(const verifier_process&) = delete;

    int stop();  // SIGTERM; its exit status
    void kill_now();  // SIGKILL, nothing finished

    httplib::Client client() const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_;
    pid_t pid_ = -1;
};
