// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Debian's nginx, started by a test on a loopback port of its own with the
// site configuration the package ships (debian/nginx-site.conf) as it
// stands, but for its port, the verifier's port and the files' folder.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct nginx_options {
    int upstream_port = 8460;  // the verifier's
    std::string cert;          // the server's certificate chain and key
    std::string key;
    // With both, client certificates are on: the site's commented lines
    // for them, with these files.
    std::string client_ca;
    std::string crl;
};

class nginx_server {
public:
    // Writes its configuration in `folder` (made) and starts it; a test
    // failure if it does not take connections within 10 s.
    nginx_server(const std::string& folder, const nginx_options& o);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // What nginx logged: its errors and notices.
    std::string error_log() const;

    // What `systemctl reload nginx` does (SIGHUP to the master): the
    // configuration and every certificate, key and CRL read again, new
    // workers started, the old ones left to finish what they hold. Returns
    // once the workers are new.
    void reload();

private:
    std::string folder_;
    int port_;
    pid_t pid_ = 0;

    std::vector<pid_t> workers() const;
};
