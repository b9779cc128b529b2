// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A reload (SIGHUP) and how its outcome reaches whoever asked for it.
//
// The verifier reads its words and files again and takes what a request
// reads as it runs, or refuses the whole reload and says why. Under
// systemd it also writes the outcome to the file "reload" in its runtime
// folder ($RUNTIME_DIRECTORY, from the unit's RuntimeDirectory=): the
// unit's ExecReload, `keyresp-verifier --reload $MAINPID`, sends the
// signal and waits for that file to name the reload, so that `systemctl
// reload` fails when the reload was refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "verifier/api.h"
#include "verifier/options.h"

struct reload_outcome {
    bool taken = false;
    std::string said;  // the log line, after "keyresp-verifier: "
};

// Reads the configuration again (argv as the process started), and on
// success makes `service` and `running` the new one.
reload_outcome reload_config(int argc, const char* const* argv, verifier_config& running, api& service);

// The outcome file: RUNTIME_DIRECTORY's first folder and "reload", or ""
// outside a unit with a runtime folder.
std::string reload_status_path();

// What the file says: whose reload (the process), which one (1 for its
// first), and the outcome.
struct reload_status {
    long pid = 0;
    uint64_t reloads = 0;
    reload_outcome outcome;
};

// Replaces the file at once (a rename): a reader sees the last outcome
// whole, or the one before.
void publish_reload(const std::string& path, const reload_status& status);
std::optional<reload_status> read_reload(const std::string& path);

// --reload PID: sends SIGHUP to PID and waits up to `bound` for the
// outcome file to name a reload of PID after the one it named before.
// 0 when it was taken; else 1, with why on `err`.
int ask_reload(long pid, const std::string& path, std::chrono::milliseconds bound, std::ostream& err);
