// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier: the checking side as a service. HTTP/1.1 through
// cpp-httplib; what it answers is the api unit's. Listens on loopback
// unless told otherwise; SIGTERM or SIGINT lets the requests in flight
// finish, then it exits.
#include <CLI/CLI.hpp>
#include <httplib.h>

#include <csignal>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "files/fleet_key.h"
#include "bytes/error.h"
#include "verifier/api.h"

namespace {

// Bodies larger than this are refused before they are read whole.
constexpr size_t MAX_BODY = 4096;
// A client that has not sent its request within this many seconds is cut.
constexpr time_t READ_TIMEOUT_S = 5;

std::mutex log_mutex;

void log_line(const httplib::Request& req, const api_response& res)
{
    const std::lock_guard<std::mutex> lock(log_mutex);
    std::cerr << req.remote_addr << " " << req.method << " " << req.path << " " << res.status
              << (res.note.empty() ? "" : " " + res.note) << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"keyresp-verifier: checks f1 answers of a fleet's units over HTTP, each record once."};
    std::string store_url;
    std::string fleet_key_path;
    std::string listen = "127.0.0.1:8460";
    unsigned threads = 16;
    api_settings settings;
    app.add_option("--store", store_url, "The fleet's store: sqlite:PATH or postgresql://...")->required();
    app.add_option("--fleet-key", fleet_key_path, "The fleet key file")->required();
    app.add_option("--listen", listen, "ADDRESS:PORT to listen on (default 127.0.0.1:8460)");
    app.add_option("--threads", threads, "Requests handled at once (default 16)")->check(CLI::Range(1u, 1024u));
    app.add_option("--ttl", settings.challenge_ttl_s, "Seconds a challenge may be answered in (default 60)")
        ->check(CLI::Range(int64_t{1}, int64_t{86400}));
    app.add_option("--max-failures", settings.max_failures, "Wrong answers in a row that lock a unit (default 5)")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--unit-challenges-per-minute", settings.unit_challenges_per_minute,
                   "Challenges one unit may be issued a minute, by this process (default 6)")
        ->check(CLI::Range(1u, 100000u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    const size_t colon = listen.rfind(':');
    int port = -1;
    try {
        port = colon == std::string::npos ? -1 : std::stoi(listen.substr(colon + 1));
    } catch (const std::exception&) {
    }
    if (port < 0 || port > 65535) {
        std::cerr << "keyresp-verifier: --listen is ADDRESS:PORT\n";
        return 2;
    }
    const std::string host = listen.substr(0, colon);

    // SIGTERM and SIGINT go to one thread that stops the server; the
    // others never see them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<api> service;
    try {
        service = std::make_unique<api>(store_url, read_fleet_key(fleet_key_path), settings);
    } catch (const admin_error& e) {
        std::cerr << "keyresp-verifier: " << e.message << "\n";
        return 2;
    }

    httplib::Server server;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_payload_max_length(MAX_BODY);
    server.set_tcp_nodelay(true);
    server.set_read_timeout(READ_TIMEOUT_S, 0);
    server.set_write_timeout(READ_TIMEOUT_S, 0);
    const auto serve = [&](const httplib::Request& req, httplib::Response& res) {
        const api_response out =
            service->handle({req.method, req.path, req.get_header_value("Authorization"), req.body});
        res.status = out.status;
        res.set_content(out.body, req.path == "/metrics" && out.status == 200 ? "text/plain; version=0.0.4"
                                                                               : "application/json");
        log_line(req, out);
    };
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.Patch(".*", serve);

    if (!server.bind_to_port(host, port)) {
        std::cerr << "keyresp-verifier: cannot listen on " << listen << "\n";
        return 2;
    }
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    std::cerr << "keyresp-verifier: listening on " << listen << "\n";
    const bool served = server.listen_after_bind();
    // Stopped by a signal, or the server failed: wake the stopper either way.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    std::cerr << "keyresp-verifier: stopped\n";
    return served ? 0 : 1;
}
