// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier: the checking side as a service. What it answers is the
// api unit's; http_server carries the bytes. Listens on loopback unless told
// otherwise; SIGTERM or SIGINT lets the requests in flight finish, then it
// exits; SIGHUP reloads its limits. Its settings: verifier/options.h.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "about/build_info.h"
#include "bytes/error.h"
#include "custody/fleet_source.h"
#include "verifier/api.h"
#include "verifier/http_server.h"
#include "verifier/options.h"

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

std::string host_name()
{
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string("localhost");
}

// SIGHUP: the words and the file read again. What a request reads as it
// runs changes from the next request on; anything else changed refuses
// the whole reload, which says why. One line either way.
void reload_config(int argc, const char* const* argv, verifier_config& running, api& service)
{
    verifier_config next;
    std::ostringstream out;
    std::ostringstream err;
    if (read_config(argc, argv, next, out, err) >= 0) {
        std::string reason = err.str();
        reason = reason.substr(0, reason.find('\n'));
        std::cerr << "keyresp-verifier: reload refused, nothing changed: " << reason.substr(reason.find(": ") + 2)
                  << "\n";
        return;
    }
    if (const std::vector<std::string> fixed = needs_restart(running, next); !fixed.empty()) {
        std::string names;
        for (const std::string& n : fixed) {
            names += (names.empty() ? "" : ", ") + n;
        }
        std::cerr << "keyresp-verifier: reload refused, nothing changed: " << names
                  << " changes only with a restart\n";
        return;
    }
    const std::vector<std::string> changes = reloaded(running.settings, next.settings);
    next.settings.instance = running.settings.instance;
    try {
        service.reload(next.settings);
    } catch (const admin_error& e) {
        std::cerr << "keyresp-verifier: reload refused, nothing changed: the new limit cannot be recorded in the "
                     "store: "
                  << e.message << "\n";
        return;
    }
    running = next;
    std::string list;
    for (const std::string& c : changes) {
        list += (list.empty() ? "" : ", ") + c;
    }
    std::cerr << "keyresp-verifier: reloaded: " << (list.empty() ? "nothing changed" : list) << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    // The process holds the fleet key: no core file, and no other process
    // of the same user may read its memory (/proc/PID/mem, ptrace).
    keep_memory_private();
    keep_heap_tops();
    // A log whose reader went away (a logger that died, a broken pipe)
    // fails its writes, and must not end the process and the answers of
    // verdicts already committed with them.
    std::signal(SIGPIPE, SIG_IGN);
    block_stop_signals();
    verifier_config config;
    if (const int status = read_config(argc, argv, config, std::cout, std::cerr); status >= 0) {
        return status;
    }
    http_settings http = config.http;
    http.max_connections = std::min(http.max_connections, descriptor_budget(http.workers));
    std::cerr << version_line("keyresp-verifier") << "\n";
    std::unique_ptr<api> service;
    config.settings.instance = host_name() + " " + config.listen;
    try {
        std::vector<fleet_source> keys;
        for (const std::string& k : config.fleet_keys) {
            keys.emplace_back(k);
        }
        service = std::make_unique<api>(config.store_url, std::move(keys), config.settings);
    } catch (const admin_error& e) {
        std::cerr << "keyresp-verifier: " << e.message << "\n";
        return 2;
    }
    const auto reload = [&] { reload_config(argc, argv, config, *service); };
    const http_handlers handlers{[&](const api_request& r) { return service->answer_at_once(r); },
                                 [&](const api_request& r) { return service->handle(r); }, reload};
    const bool served = serve_http(http, handlers);
    if (!served) {
        return 2;
    }
    std::cerr << "keyresp-verifier: stopped\n";
    return 0;
}
