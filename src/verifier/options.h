// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier's settings: from its words and a configuration file
// (--config, NAME = VALUE lines, NAME an option's long name; the command
// line's words win), read at start and again on SIGHUP.
//
// A reload takes what a request reads as it runs: the limits in the
// table RELOADABLE. Everything else (where it listens, the store and its
// bounds, the keys, workers and connections, the census, pruning) is set
// up once; a reload that would change any of it changes nothing, and says
// which option it was.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "verifier/api.h"
#include "verifier/http_server.h"
#include "verifier/log.h"

// What the program is asked to do with the configuration.
enum class verifier_mode {
    serve,
    check,   // --check-config: what a start would refuse, without serving
    reload,  // --reload PID: a running verifier's reload, and its outcome
};

struct verifier_config {
    std::string store_url;
    std::vector<std::string> fleet_keys;
    std::string listen = "127.0.0.1:8460";
    bool threads_given = false;  // else as many as the store suits
    http_settings http;
    api_settings settings;
    log_format log = log_format::text;
    verifier_mode mode = verifier_mode::serve;
    int reload_pid = 0;
    std::vector<std::string> files;  // the configuration file and its drop-ins, as read
};

// Reads the words (argv[0] first). -1 with `config` filled in to go on;
// else the exit status, with what to say written to `out` (--help,
// --version) or `err` (a mistake: one line, which for a line of the
// configuration file begins FILE:LINE:).
int read_config(int argc, const char* const* argv, verifier_config& config, std::ostream& out, std::ostream& err);

// The options a reload may change: its long name, and its value read from
// the settings.
struct reloadable_option {
    const char* name;
    int64_t (*value)(const api_settings&);
};
extern const std::vector<reloadable_option> RELOADABLE;

// A reload from `was` to `now`: the options that differ and would need a
// restart (their long names, as --NAME), else nothing.
std::vector<std::string> needs_restart(const verifier_config& was, const verifier_config& now);
// What a reload changes: NAME OLD -> NEW for each reloadable option that
// differs.
std::vector<std::string> reloaded(const api_settings& was, const api_settings& now);
