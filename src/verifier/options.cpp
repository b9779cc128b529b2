// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "about/build_info.h"
#include "store/schema.h"
#include "verifier/config_file.h"

namespace {

// A request keeps its worker while its check waits for the batch that
// judges it, and a batch takes the checks that wait. SQLite's one writer
// commits for them all, so more workers make bigger batches and fewer
// commits (at 64 clients, 64 workers judged 1.9 times the checks of 8).
// On PostgreSQL each worker is a server process, and more than a few a
// core only fight over the cores.
unsigned default_workers(const std::string& store_url)
{
    // rfind from position 0 looks at the start of the URL alone, so this is a prefix test.
    if (store_url.rfind("sqlite:", 0) == 0) {
        return 64;
    }
    // hardware_concurrency() may return 0 when the count is unknown, and the floor of 8 covers
    // that too. 2 cores give 8 workers, 16 cores give 64.
    return std::max(8u, 4 * std::thread::hardware_concurrency());
}

// What the command line and the file may set, each option once.
struct declared {
    // The two timeouts are parsed as plain numbers, and read_config turns them into durations once
    // the parse has passed. The initial values here are the defaults when neither the command line
    // nor the file sets them.
    unsigned request_timeout_s = 5;
    unsigned store_timeout_ms = 5000;
    // The option pointers are kept so that read_config can ask count() after the parse, which
    // tells an option that was given from one left at its default. They belong to the CLI::App and
    // are good only while it lives.
    CLI::Option* threads = nullptr;
    CLI::Option* check = nullptr;
    bool checking = false;
    CLI::Option* reload = nullptr;
};

// What a request reads as it runs: the limits a reload may change
// (RELOADABLE).
void declare_limits(CLI::App& app, verifier_config& c)
{
    // Each option here writes straight into c.settings, so one that is not given leaves the value
    // the struct began with. An option added here also needs a row in RELOADABLE, or reloaded()
    // will not report its change.
    app.add_option("--ttl", c.settings.challenge_ttl_s, "Seconds a challenge may be answered in (default 60)")
        ->check(CLI::Range(int64_t{1}, int64_t{86400}));
    app.add_option("--max-failures", c.settings.max_failures, "Wrong answers in a row that lock a unit (default 5)")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--unit-challenges-per-minute", c.settings.unit_challenges_per_minute,
                   "Challenges one unit may be issued a minute, by every verifier of the store together (default 6)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--anonymous-challenges-per-minute", c.settings.anonymous_challenges_per_minute,
                   "Anonymous challenges one token may be issued a minute, by every verifier of the store together "
                   "(default 600000)")
        ->check(CLI::Range(1u, 100000000u));
    // The range bounds this number alone. That it may not exceed the unit's limit involves two
    // options, which may come in either order, so read_config compares them after the parse.
    app.add_option("--token-unit-challenges-per-minute", c.settings.token_unit_challenges_per_minute,
                   "Challenges one token may be issued for one unit a minute, by every verifier of the store "
                   "together, at most the unit's: keep it below, so that one token leaves the others room (default "
                   "half the unit's, rounded up)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--token-challenges-per-minute", c.settings.token_challenges_per_minute,
                   "Challenges for units one token may be issued a minute, all units together, by every verifier "
                   "of the store together (default 120000)")
        ->check(CLI::Range(1u, 100000000u));
    app.add_option("--token-unit-wrong-answers-per-hour", c.settings.token_unit_wrong_answers_per_hour,
                   "Wrong answers of one token about one unit an hour that count towards its lock, by every "
                   "verifier of the store together (default 5)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--token-wrong-answers-per-hour", c.settings.token_wrong_answers_per_hour,
                   "Wrong answers of one token about all units an hour that count towards their locks, by every "
                   "verifier of the store together (default 600)")
        ->check(CLI::Range(1u, 100000000u));
}

// How it logs, and what it is asked to do instead of serving.
void declare_modes(CLI::App& app, verifier_config& c, declared& d)
{
    // The transformer swaps the word for its log_format value before it is stored; a word that is
    // not in the map is a parse error, which ends in exit status 2.
    app.add_option("--log-format", c.log, "Each log line as text, or one JSON object a line (default text)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, log_format>{{"text", log_format::text},
                                                                               {"json", log_format::json}}));
    app.add_flag("--log-probes", c.http.log_probes,
                 "A log line also for each /healthz, /readyz and /metrics that answers 200 (default: only those "
                 "that fail)");
    d.check = app.add_flag("--check-config", d.checking,
                           "Check the configuration, every fleet key and the store as a start would, serve nothing, "
                           "and exit: 0 when the verifier would start with it, else 2, a line per problem");
    // Excluding --check-config makes giving both a parse error, so the order in which read_config
    // tests the two modes does not matter.
    d.reload = app.add_option("--reload", c.reload_pid,
                              "Reload the verifier of process PID (SIGHUP) and wait for its outcome: exit 0 when it "
                              "took the configuration, else 1 and why (under systemd: ExecReload)")
                   ->check(CLI::PositiveNumber)
                   ->excludes(d.check);
}

// CLI11 keeps references to the members of c and d and fills them during the parse, so both must
// outlive app.parse(). read_config holds all three as locals.
void declare(CLI::App& app, verifier_config& c, declared& d)
{
    // Required in every mode: the parse demands --store and --fleet-key also for --check-config
    // and --reload, as the mode is worked out only afterwards.
    app.add_option("--store", c.store_url, "The fleet's store: sqlite:PATH or postgresql://...")->required();
    // Each occurrence takes exactly one value and the values collect in order: --fleet-key a
    // --fleet-key b gives {a, b}. Without allow_extra_args(false), a word after the value could be
    // taken as another key. The TakeAll policy is also how read_config finds the options that may
    // repeat.
    app.add_option("--fleet-key", c.fleet_keys,
                   "The fleet key file, or the pkcs11: URI of the token that holds the fleet's keys; again for "
                   "each generation of the fleet key still in use (a unit's answers are judged under its own)")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--listen", c.listen, "ADDRESS:PORT to listen on (default 127.0.0.1:8460)");
    d.threads =
        app.add_option("--threads", c.http.workers,
                       "Requests handled at once, each on a store connection of its own (default 64 on SQLite; "
                       "on PostgreSQL 4 a core, at least 8)")
            ->check(CLI::Range(1u, 1024u));
    app.add_option("--max-connections", c.http.max_connections,
                   "Connections held open at once (default 4096, fewer if descriptors are short)")
        ->check(CLI::Range(size_t{1}, size_t{1000000}));
    app.add_option("--request-timeout", d.request_timeout_s,
                   "Seconds a client has to send a whole request, and may stay idle between them (default 5)")
        ->check(CLI::Range(1u, 3600u));
    declare_limits(app, c);
    app.add_option("--max-connections-per-client", c.http.max_per_client,
                   "Connections one client address may hold open at once (default 256)")
        ->check(CLI::Range(size_t{1}, size_t{1000000}));
    app.add_option("--trusted-proxy", c.http.trusted_proxies,
                   "The address of a proxy in front (repeat for each): its requests name their caller in "
                   "X-Forwarded-For, which is not read from anyone else, and its connections are not bounded per "
                   "address")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->check([](const std::string& text) {
            // CLI11 takes an empty string as accepted and any other as the error message. Having
            // passed here, an address can be dereferenced in read_config without another test.
            return canonical_address(text) ? std::string() : text + " is not an IP address";
        });
    app.add_option("--store-timeout", d.store_timeout_ms,
                   "Milliseconds any one wait on the store may take (connecting, a statement, a lock) before the "
                   "request is answered 503 (default 5000)")
        ->check(CLI::Range(100u, 600000u));
    app.add_option("--changes", c.settings.store.changes,
                   "The store's changes file, which the fence after a restore replays (default: the SQLite file's "
                   "name with .changes; none for PostgreSQL)");
    // The upper bound is 365 days, or 31,536,000 seconds; the multiplication is done in int64_t.
    app.add_option("--prune-after", c.settings.prune_after_s,
                   "Seconds after their expiry that challenges are deleted from the store; 0: never (default 3600)")
        ->check(CLI::Range(int64_t{0}, int64_t{365} * 86400));
    app.add_option("--census-units-per-second", c.settings.census_units_per_second,
                   "Units the fleet's gauges in /metrics are counted from a second, a page a second in the "
                   "background; a whole count takes the fleet's units divided by this; 0: no fleet gauges "
                   "(default 10000)")
        ->check(CLI::Range(int64_t{0}, int64_t{1000000}));
    declare_modes(app, c, d);
    // A service manager starts it with a file under /etc; a name there that
    // is no option is a mistake to report, not to skip.
    app.set_config("--config", "",
                   "Read options from FILE, then from its drop-ins FILE.d/*.conf in the order of their names: "
                   "NAME = VALUE lines, NAME an option's long name");
    // An unknown name in the file becomes a parse error, so read_config returns 2 instead of
    // starting with part of the file ignored.
    app.allow_config_extras(CLI::config_extras_mode::error);
}

// --listen's ADDRESS:PORT ([ADDRESS]:PORT for IPv6) into `http`; false
// for text that is none.
bool listen_at(const std::string& listen, http_settings& http)
{
    // The last colon parts address and port, since an IPv6 address has colons of its own:
    // [::1]:8460 splits into [::1] and 8460.
    const size_t colon = listen.rfind(':');
    int port = -1;
    try {
        // stoi throws when no number starts the text or when it does not fit an int. Either way
        // port stays -1, as it does without a colon, and the range test below refuses it.
        port = colon == std::string::npos ? -1 : std::stoi(listen.substr(colon + 1));
    } catch (const std::exception&) {
    }
    if (port < 0 || port > 65535) {
        return false;
    }
    http.host = listen.substr(0, colon);
    // The brackets come off, so [::1] is stored as ::1. The size test leaves a bare [] as it is.
    if (http.host.size() > 2 && http.host.front() == '[' && http.host.back() == ']') {
        http.host = http.host.substr(1, http.host.size() - 2);
    }
    http.port = static_cast<unsigned short>(port);
    return true;
}

}  // namespace

// Returns -1 when config has been filled, otherwise the status to exit with: 2 after a mistake,
// written to err, or CLI11's own status for help and version, which is 0. Work goes on in the
// local c and config is assigned last, so a caller's earlier configuration survives a failed read.
int read_config(int argc, const char* const* argv, verifier_config& config, std::ostream& out, std::ostream& err)
{
    verifier_config c;
    declared d;
    CLI::App app{"keyresp-verifier: checks f1 answers of a fleet's units over HTTP, each record once."};
    app.set_version_flag("--version", version_text("keyresp-verifier"));
    declare(app, c, d);
    // The file's path is needed before the parse, because the formatter that reads the file and
    // the checks of its text are both set up from it.
    const std::string path = config_path(argc, argv);
    // The file's drop-ins read after it, and an option on lines apart
    // still one option (CLI11 alone would keep its first line).
    std::set<std::string> repeatable;
    // Runs after declare(), when the policies are set. It picks out fleet-key and trusted-proxy,
    // by their long names without dashes, as the file writes them.
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll && !option->get_lnames().empty()) {
            repeatable.insert(option->get_lnames().front());
        }
    }
    app.config_formatter(layered_config(path, repeatable));
    if (!path.empty()) {
        // Both checks run before the loop looks at either result, and an unclosed quote is
        // reported ahead of an option set twice. They come before the parse, so the mistake is
        // reported in their words and not as whatever CLI11 would make of the text.
        for (const std::string& mistake : {unclosed_quote(path), set_twice(path, repeatable)}) {
            if (!mistake.empty()) {
                err << "keyresp-verifier: " << mistake << "\n";
                return 2;
            }
        }
    }
    // The three requests for help or version derive from ParseError in CLI11, so their handlers
    // must stand before it; otherwise --help would print an error and return 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        err << "keyresp-verifier: " << located(e.what(), argc, argv, path) << "\n";
        return 2;
    }
    // Decided by whether the option was given, not by its value. With neither given, the verifier
    // serves.
    c.mode = d.check->count() > 0    ? verifier_mode::check
             : d.reload->count() > 0 ? verifier_mode::reload
                                     : verifier_mode::serve;
    if (!path.empty()) {
        c.files = config_files(path);
    }
    // A token's share of a unit above the unit's own limit would let one
    // token take every challenge of a unit, which the share is there to
    // prevent.
    if (c.settings.token_unit_challenges_per_minute > c.settings.unit_challenges_per_minute) {
        err << "keyresp-verifier: --token-unit-challenges-per-minute " << c.settings.token_unit_challenges_per_minute
            << " is above --unit-challenges-per-minute " << c.settings.unit_challenges_per_minute
            << ": one token could take every challenge of a unit; give it at most the unit's (default: half, "
               "rounded up)\n";
        return 2;
    }
    // The default depends on the store's URL, so it can be chosen only after the parse. Because
    // the result goes into the same field, a reload that adds --threads 64 on SQLite differs in
    // nothing from the default.
    c.threads_given = d.threads->count() > 0;
    if (!c.threads_given) {
        c.http.workers = default_workers(c.store_url);
    }
    if (!listen_at(c.listen, c.http)) {
        err << "keyresp-verifier: --listen is ADDRESS:PORT\n";
        return 2;
    }
    for (std::string& proxy : c.http.trusted_proxies) {
        // Rewriting the addresses in one form also lets the trusted-proxy row of FIXED treat two
        // spellings of the same address as equal.
        proxy = *canonical_address(proxy);  // as the peer's address is written
    }
    c.http.request_timeout = std::chrono::seconds(d.request_timeout_s);
    c.settings.store.timeout = std::chrono::milliseconds(d.store_timeout_ms);
    c.settings.store.who = "keyresp-verifier";
    // The release before's schema served as it is, until the operator
    // migrates; none older.
    c.settings.store.oldest_schema = STORE_SCHEMA_SERVED_FROM;
    // A request that waited this long for a worker would only wait again.
    c.http.queue_timeout = c.settings.store.timeout;
    // The one place where the caller's object is written, after the last check that can return 2.
    config = std::move(c);
    return -1;
}

// Names stand without dashes, and the values are widened to int64_t so that reloaded() can compare
// and print them all alike. The rows match the options of declare_limits one for one; a changed
// option that is neither here nor in FIXED is reported by neither function.
const std::vector<reloadable_option> RELOADABLE = {
    {"ttl", [](const api_settings& s) { return s.challenge_ttl_s; }},
    {"max-failures", [](const api_settings& s) { return int64_t{s.max_failures}; }},
    {"unit-challenges-per-minute", [](const api_settings& s) { return int64_t{s.unit_challenges_per_minute}; }},
    {"anonymous-challenges-per-minute",
     [](const api_settings& s) { return int64_t{s.anonymous_challenges_per_minute}; }},
    {"token-unit-challenges-per-minute",
     [](const api_settings& s) { return int64_t{s.token_unit_challenges_per_minute}; }},
    {"token-challenges-per-minute", [](const api_settings& s) { return int64_t{s.token_challenges_per_minute}; }},
    {"token-unit-wrong-answers-per-hour",
     [](const api_settings& s) { return int64_t{s.token_unit_wrong_answers_per_hour}; }},
    {"token-wrong-answers-per-hour", [](const api_settings& s) { return int64_t{s.token_wrong_answers_per_hour}; }},
};

namespace {

// What is set up once, by option: whether two configurations differ in it.
struct fixed_option {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    bool (*differs)(const verifier_config&, const verifier_config&);
};

// The rows compare parsed settings after read_config has filled in defaults, not the text of the
// command line or file. For fleet-key that means the paths or URIs and their order, not what a key
// file holds.
const fixed_option FIXED[] = {
    {"store", [](const verifier_config& a, const verifier_config& b) { return a.store_url != b.store_url; }},
    {"fleet-key", [](const verifier_config& a, const verifier_config& b) { return a.fleet_keys != b.fleet_keys; }},
    {"listen",
     [](const verifier_config& a, const verifier_config& b) {
         // Comparing host and port instead of the text given makes [::1]:8460 and ::1:8460 the
         // same listener, as listen_at stores ::1 for both.
         return a.http.host != b.http.host || a.http.port != b.http.port;
     }},
    {"threads", [](const verifier_config& a, const verifier_config& b) { return a.http.workers != b.http.workers; }},
    {"max-connections",
     [](const verifier_config& a, const verifier_config& b) {
         return a.http.max_connections != b.http.max_connections;
     }},
    {"max-connections-per-client",
     [](const verifier_config& a, const verifier_config& b) { return a.http.max_per_client != b.http.max_per_client; }},
    {"request-timeout",
     [](const verifier_config& a, const verifier_config& b) {
         return a.http.request_timeout != b.http.request_timeout;
     }},
    {"trusted-proxy",
     [](const verifier_config& a, const verifier_config& b) {
         // The addresses are already in canonical form here, but their order counts: the same
         // proxies listed in another order are reported as a change.
         return a.http.trusted_proxies != b.http.trusted_proxies;
     }},
    {"store-timeout",
     [](const verifier_config& a, const verifier_config& b) {
         return a.settings.store.timeout != b.settings.store.timeout;
     }},
    {"changes",
     [](const verifier_config& a, const verifier_config& b) {
         return a.settings.store.changes != b.settings.store.changes;
     }},
    {"prune-after",
     [](const verifier_config& a, const verifier_config& b) {
         return a.settings.prune_after_s != b.settings.prune_after_s;
     }},
    {"census-units-per-second",
     [](const verifier_config& a, const verifier_config& b) {
         return a.settings.census_units_per_second != b.settings.census_units_per_second;
     }},
    {"log-format", [](const verifier_config& a, const verifier_config& b) { return a.log != b.log; }},
    {"log-probes",
     [](const verifier_config& a, const verifier_config& b) { return a.http.log_probes != b.http.log_probes; }},
};

}  // namespace

// Gives the changed options in the order of FIXED, with the dashes the table leaves out, for
// example --listen. An empty result means that the two configurations agree in every row.
std::vector<std::string> needs_restart(const verifier_config& was, const verifier_config& now)
{
    std::vector<std::string> out;
    for (const fixed_option& o : FIXED) {
        if (o.differs(was, now)) {
            out.push_back(std::string("--") + o.name);
        }
    }
    return out;
}

// One entry for each limit that changed, old value first: a ttl raised from 60 to 90 gives "ttl 60
// -> 90". The names carry no dashes, unlike those of needs_restart, and the result is empty when
// nothing changed.
std::vector<std::string> reloaded(const api_settings& was, const api_settings& now)
{
    std::vector<std::string> out;
    for (const reloadable_option& o : RELOADABLE) {
        if (o.value(was) != o.value(now)) {
            out.push_back(std::string(o.name) + " " + std::to_string(o.value(was)) + " -> " +
                          std::to_string(o.value(now)));
        }
    }
    return out;
}
