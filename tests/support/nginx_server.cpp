// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/nginx_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/background_process.h"
#include "support/fixtures.h"
#include "support/raw_connection.h"

namespace {

// Runs a real nginx for a test and watches its processes through /proc. The constructor takes a
// free loopback port, edits the shipped site configuration by exact text replacement, writes it
// beside a small main configuration and starts the server, then polls until both workers exist and
// a connection succeeds. workers() is what the start and reload() both wait on, and it works from
// pid_, the master's process id. Problems are recorded as test failures without an exception, so
// the object exists even when nginx did not start.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// `text` with its one `from` replaced by `to`; a test failure if there is
// not exactly one, as the shipped file then says something else.
std::string replaced_once(std::string text, const std::string& from, const std::string& to)
{
    // On a failure the text comes back unedited and the constructor carries on, so one run reports
    // each line that no longer matches.
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        ADD_FAILURE() << "the site configuration has no single \"" << from << "\"";
        return text;
    }
    return text.replace(at, from.size(), to);
}

}  // namespace

nginx_server::nginx_server(const std::string& folder, const nginx_options& o)
    : folder_(folder), port_(free_loopback_port())
{
    std::filesystem::create_directories(folder_ + "/temp");
    std::string site = read_text(std::string(KEYRESP_SOURCE_DIR) + "/debian/nginx-site.conf");
    site = replaced_once(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    site = replaced_once(site, "    listen [::]:443 ssl;\n", "");
    site = replaced_once(site, "server 127.0.0.1:8460;", "server 127.0.0.1:" + std::to_string(o.upstream_port) + ";");
    site = replaced_once(site, "/etc/keyresp/tls/server.crt", o.cert);
    site = replaced_once(site, "/etc/keyresp/tls/server.key", o.key);
    // client_ca alone switches this on, and crl must then be set too, since its line is
    // uncommented with it.
    if (!o.client_ca.empty()) {
        site = replaced_once(site, "#ssl_client_certificate /etc/keyresp/tls/clients-ca.crt;",
                             "ssl_client_certificate " + o.client_ca + ";");
        site = replaced_once(site, "#ssl_crl /etc/keyresp/tls/clients.crl;", "ssl_crl " + o.crl + ";");
        site = replaced_once(site, "#ssl_verify_client on;", "ssl_verify_client on;");
        site = replaced_once(site, "#ssl_verify_depth 2;", "ssl_verify_depth 2;");
    }
    std::ofstream(folder_ + "/site.conf") << site;
    // What Debian's /etc/nginx/nginx.conf gives a site, in this folder.
    std::ofstream(folder_ + "/nginx.conf")
        << "daemon off;\n"
        << "worker_processes 2;\n"
        << "pid " << folder_ << "/nginx.pid;\n"
        << "error_log " << folder_ << "/error.log info;\n"
        << (geteuid() == 0 ? "user nobody nogroup;\n" : "")
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  include /etc/nginx/mime.types;\n"
        << "  access_log " << folder_ << "/access.log;\n"
        << "  client_body_temp_path " << folder_ << "/temp/body;\n"
        << "  proxy_temp_path " << folder_ << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << folder_ << "/temp/fastcgi;\n"
        << "  uwsgi_temp_path " << folder_ << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << folder_ << "/temp/scgi;\n"
        << "  include " << folder_ << "/site.conf;\n"
        << "}\n";
    // With daemon off the started process stays the master, so pid_ is right for workers(), for
    // SIGHUP and for the destructor's SIGTERM.
    pid_ = start_background({"/usr/sbin/nginx", "-p", folder_, "-c", folder_ + "/nginx.conf"}, folder_ + "/out.log",
                            false);
    // 200 polls of 50 ms make 10 s, and the 2 must match worker_processes above.
    for (int i = 0; i < 200; i++) {
        if (workers().size() == 2) {
            const int fd = connect_to(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "nginx did not start; its log:\n" << error_log() << read_text(folder_ + "/out.log");
}

nginx_server::~nginx_server()
{
    if (pid_ > 0) {
        end_background(pid_, SIGTERM);
    }
}

std::string nginx_server::error_log() const
{
    return read_text(folder_ + "/error.log");
}

std::vector<pid_t> nginx_server::workers() const
{
    // The master's children, as /proc lists them.
    std::vector<pid_t> out;
    std::istringstream children(read_text("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                          "/children"));
    for (pid_t p = 0; children >> p;) {
        // A worker that is shutting down keeps this beginning of its title, so it counts until it
        // exits; a child that has not set its title yet does not.
        if (read_text("/proc/" + std::to_string(p) + "/cmdline").rfind("nginx: worker process", 0) == 0) {
            out.push_back(p);
        }
    }
    return out;
}

// Waits until two workers run and neither was there before the signal. Old workers still count
// while they finish their connections, so an open one can delay the return. If nginx refuses the
// new configuration it keeps the old workers, and the test fails after 10 s.
void nginx_server::reload()
{
    const std::vector<pid_t> before = workers();
    kill(pid_, SIGHUP);
    for (int i = 0; i < 200; i++) {
        const std::vector<pid_t> now = workers();
        bool fresh = now.size() == 2;
        for (const pid_t p : now) {
            fresh = fresh && std::find(before.begin(), before.end(), p) == before.end();
        }
        if (fresh) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "nginx did not reload; its log:\n" << error_log();
}
