// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier: the checking side as a service. What it answers is the
// api unit's; http_server carries the bytes. Listens on loopback unless told
// otherwise; SIGTERM or SIGINT lets the requests in flight finish, then it
// exits; SIGHUP reloads its limits. Its settings: verifier/options.h.
#include <algorithm>
#include <chrono>
#include <functional>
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
#include "verifier/config_check.h"
#include "verifier/log.h"
#include "verifier/options.h"
#include "verifier/reload.h"

namespace {

// What a reload may take beyond its waits on the store: reading the
// files, opening the keys.
constexpr std::chrono::seconds RELOAD_SLACK{5};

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

// --check-config: what a start would refuse, a line each.
int check_config(const verifier_config& config)
{
    const std::vector<std::string> problems = config_problems(config);
    for (const std::string& p : problems) {
        std::cerr << "keyresp-verifier: " << p << "\n";
    }
    if (!problems.empty()) {
        return 2;
    }
    std::cout << "keyresp-verifier: the configuration is good: " << config.files.size() << " file"
              << (config.files.size() == 1 ? "" : "s") << ", " << config.fleet_keys.size() << " fleet key"
              << (config.fleet_keys.size() == 1 ? "" : "s") << ", the store of their fleet and taking writes\n";
    return 0;
}

// The reload's outcome reaches whoever waits for it (reload.h) and the
// metrics, not only the log.
class reloads {
public:
    reloads(int argc, const char* const* argv, verifier_config& running, api& service)
        : argc_(argc), argv_(argv), running_(running), service_(service), status_(reload_status_path())
    {
        service_.counters().note_reload(true, unix_seconds());
    }

    void operator()()
    {
        const reload_outcome o = reload_config(argc_, argv_, running_, service_);
        log_event(o.taken ? log_priority::notice : log_priority::warning, o.said);
        service_.counters().note_reload(o.taken, unix_seconds());
        if (!status_.empty()) {
            publish_reload(status_, {static_cast<long>(::getpid()), ++count_, o});
        }
    }

private:
    static double unix_seconds()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    int argc_;
    const char* const* argv_;
    verifier_config& running_;
    api& service_;
    std::string status_;
    uint64_t count_ = 0;
};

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
    if (config.mode == verifier_mode::check) {
        return check_config(config);
    }
    if (config.mode == verifier_mode::reload) {
        // The reload reads the key files and may record a limit in the
        // store: each of its waits is bounded by --store-timeout.
        return ask_reload(config.reload_pid, reload_status_path(), 3 * config.settings.store.timeout + RELOAD_SLACK,
                          std::cerr);
    }
    set_log_style({config.log, stderr_is_journal()});
    http_settings http = config.http;
    http.max_connections = std::min(http.max_connections, descriptor_budget(http.workers));
    log_event(log_priority::info, "starting " + version_line("keyresp-verifier"));
    std::unique_ptr<api> service;
    config.settings.instance = host_name() + " " + config.listen;
    try {
        std::vector<fleet_source> keys;
        for (const std::string& k : config.fleet_keys) {
            keys.emplace_back(k);
        }
        service = std::make_unique<api>(config.store_url, std::move(keys), config.settings);
    } catch (const admin_error& e) {
        log_event(log_priority::err, e.message);
        return 2;
    }
    reloads reload(argc, argv, config, *service);
    const http_handlers handlers{[&](const api_request& r) { return service->answer_at_once(r); },
                                 [&](const api_request& r) { return service->handle(r); }, std::ref(reload),
                                 &service->counters().load()};
    const bool served = serve_http(http, handlers);
    if (!served) {
        return 2;
    }
    log_event(log_priority::info, "stopped");
    return 0;
}
