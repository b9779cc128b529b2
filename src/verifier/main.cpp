// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier: the checking side as a service. What it answers is the
// api unit's; http_server carries the bytes. Listens on loopback unless told
// otherwise; SIGTERM or SIGINT lets the requests in flight finish, then it
// exits. A configuration file (--config) may set any option by its long
// name; words on the command line win over it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>

#include "about/build_info.h"
#include "bytes/error.h"
#include "custody/fleet_source.h"
#include "verifier/api.h"
#include "verifier/http_server.h"

namespace {

// Each connection is a descriptor: take all the system allows, and keep
// connections below it with room for the store's own.
size_t descriptor_budget(unsigned workers)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t reserved = 64 + 2 * static_cast<rlim_t>(workers);
    return limit.rlim_cur > reserved + 16 ? static_cast<size_t>(limit.rlim_cur - reserved) : 16;
}

// A request keeps its worker while its check waits for the batch that
// judges it, and a batch takes the checks that wait. SQLite's one writer
// commits for them all, so more workers make bigger batches and fewer
// commits (at 64 clients, 64 workers judged 1.9 times the checks of 8).
// On PostgreSQL each worker is a server process, and more than a few a
// core only fight over the cores.
unsigned default_workers(const std::string& store_url)
{
    if (store_url.rfind("sqlite:", 0) == 0) {
        return 64;
    }
    return std::max(8u, 4 * std::thread::hardware_concurrency());
}

void keep_memory_private()
{
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::cerr << "keyresp-verifier: cannot keep its memory from core files and other processes\n";
        std::exit(2);
    }
}

// A worker's heap is handed back to the system only past 1 MiB free at
// its top. The default (128 KiB, which glibc raises only for freed mmap
// chunks) hands back pages on nearly every check: SQLite's journal of a
// savepoint is one 64 KiB block, taken and freed for each check of a
// batch, and each return is an madvise that interrupts every core the
// process runs on. At 64 clients on SQLite that cost a quarter of the
// checks a second (bench/verifier_keys_results.md).
void keep_heap_tops()
{
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv)
{
    // The process holds the fleet key: no core file, and no other process
    // of the same user may read its memory (/proc/PID/mem, ptrace).
    keep_memory_private();
    keep_heap_tops();
    block_stop_signals();
    CLI::App app{"keyresp-verifier: checks f1 answers of a fleet's units over HTTP, each record once."};
    app.set_version_flag("--version", version_text("keyresp-verifier"));
    std::string store_url;
    std::vector<std::string> fleet_keys;
    std::string listen = "127.0.0.1:8460";
    http_settings http;
    api_settings settings;
    app.add_option("--store", store_url, "The fleet's store: sqlite:PATH or postgresql://...")->required();
    app.add_option("--fleet-key", fleet_keys,
                   "The fleet key file, or the pkcs11: URI of the token that holds the fleet's keys; again for "
                   "each generation of the fleet key still in use (a unit's answers are judged under its own)")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--listen", listen, "ADDRESS:PORT to listen on (default 127.0.0.1:8460)");
    CLI::Option* threads =
        app.add_option("--threads", http.workers,
                       "Requests handled at once, each on a store connection of its own (default 64 on SQLite; "
                       "on PostgreSQL 4 a core, at least 8)")
            ->check(CLI::Range(1u, 1024u));
    app.add_option("--max-connections", http.max_connections,
                   "Connections held open at once (default 4096, fewer if descriptors are short)")
        ->check(CLI::Range(size_t{1}, size_t{1000000}));
    unsigned request_timeout_s = 5;
    app.add_option("--request-timeout", request_timeout_s,
                   "Seconds a client has to send a whole request, and may stay idle between them (default 5)")
        ->check(CLI::Range(1u, 3600u));
    app.add_option("--ttl", settings.challenge_ttl_s, "Seconds a challenge may be answered in (default 60)")
        ->check(CLI::Range(int64_t{1}, int64_t{86400}));
    app.add_option("--max-failures", settings.max_failures, "Wrong answers in a row that lock a unit (default 5)")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--unit-challenges-per-minute", settings.unit_challenges_per_minute,
                   "Challenges one unit may be issued a minute, by every verifier of the store together (default 6)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--anonymous-challenges-per-minute", settings.anonymous_challenges_per_minute,
                   "Anonymous challenges one token may be issued a minute, by every verifier of the store together "
                   "(default 600000)")
        ->check(CLI::Range(1u, 100000000u));
    app.add_option("--token-unit-challenges-per-minute", settings.token_unit_challenges_per_minute,
                   "Challenges one token may be issued for one unit a minute, at most the unit's: keep it below, "
                   "so that one token leaves the others room (default half the unit's, rounded up)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--token-challenges-per-minute", settings.token_challenges_per_minute,
                   "Challenges for units one token may be issued a minute, all units together (default 120000)")
        ->check(CLI::Range(1u, 100000000u));
    app.add_option("--token-unit-wrong-answers-per-hour", settings.token_unit_wrong_answers_per_hour,
                   "Wrong answers of one token about one unit an hour that count towards its lock (default 5)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--token-wrong-answers-per-hour", settings.token_wrong_answers_per_hour,
                   "Wrong answers of one token about all units an hour that count towards their locks (default 600)")
        ->check(CLI::Range(1u, 100000000u));
    app.add_option("--max-connections-per-client", http.max_per_client,
                   "Connections one client address may hold open at once (default 256)")
        ->check(CLI::Range(size_t{1}, size_t{1000000}));
    app.add_option("--trusted-proxy", http.trusted_proxies,
                   "The address of a proxy in front (repeat for each): its requests name their caller in "
                   "X-Forwarded-For, which is not read from anyone else, and its connections are not bounded per "
                   "address")
        ->check([](const std::string& text) {
            return canonical_address(text) ? std::string() : text + " is not an IP address";
        });
    unsigned store_timeout_ms = 5000;
    app.add_option("--store-timeout", store_timeout_ms,
                   "Milliseconds any one wait on the store may take (connecting, a statement, a lock) before the "
                   "request is answered 503 (default 5000)")
        ->check(CLI::Range(100u, 600000u));
    app.add_option("--changes", settings.store.changes,
                   "The store's changes file, which the fence after a restore replays (default: the SQLite file's "
                   "name with .changes; none for PostgreSQL)");
    app.add_option("--prune-after", settings.prune_after_s,
                   "Seconds after their expiry that challenges are deleted from the store; 0: never (default 3600)")
        ->check(CLI::Range(int64_t{0}, int64_t{365} * 86400));
    app.add_option("--census-units-per-second", settings.census_units_per_second,
                   "Units the fleet's gauges in /metrics are counted from a second, a page a second in the "
                   "background; a whole count takes the fleet's units divided by this; 0: no fleet gauges "
                   "(default 10000)")
        ->check(CLI::Range(int64_t{0}, int64_t{1000000}));
    // A service manager starts it with a file under /etc; a name there that
    // is no option is a mistake to report, not to skip.
    app.set_config("--config", "", "Read options from FILE: NAME = VALUE lines, NAME an option's long name");
    app.allow_config_extras(CLI::config_extras_mode::error);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (threads->count() == 0) {
        http.workers = default_workers(store_url);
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
    http.host = listen.substr(0, colon);
    if (http.host.size() > 2 && http.host.front() == '[' && http.host.back() == ']') {
        http.host = http.host.substr(1, http.host.size() - 2);
    }
    http.port = static_cast<unsigned short>(port);
    for (std::string& proxy : http.trusted_proxies) {
        proxy = *canonical_address(proxy);  // as the peer's address is written
    }
    http.request_timeout = std::chrono::seconds(request_timeout_s);
    http.max_connections = std::min(http.max_connections, descriptor_budget(http.workers));
    settings.store.timeout = std::chrono::milliseconds(store_timeout_ms);
    settings.store.who = "keyresp-verifier";  // a migration it makes on starting
    // A request that waited this long for a worker would only wait again.
    http.queue_timeout = settings.store.timeout;

    std::cerr << version_line("keyresp-verifier") << "\n";
    std::unique_ptr<api> service;
    try {
        std::vector<fleet_source> keys;
        for (const std::string& k : fleet_keys) {
            keys.emplace_back(k);
        }
        service = std::make_unique<api>(store_url, std::move(keys), settings);
    } catch (const admin_error& e) {
        std::cerr << "keyresp-verifier: " << e.message << "\n";
        return 2;
    }
    const http_handlers handlers{[&](const api_request& r) { return service->answer_at_once(r); },
                                 [&](const api_request& r) { return service->handle(r); }};
    const bool served = serve_http(http, handlers);
    if (!served) {
        return 2;
    }
    std::cerr << "keyresp-verifier: stopped\n";
    return 0;
}
