// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin probe: checks an installed keyresp end to end, through any
// command that runs it (a local path, an emulator, a remote shell), against
// the provisioning copy of the unit's key-record file.
#pragma once

#include <string>
#include <vector>

#include "admin/probe_checks.h"

struct probe_options {
    std::string records;       // the provisioning copy of the key-record file, read here
    std::string unit_records;  // its path on the unit, sent in the requests
    std::string signing_key;   // private half of the unit's key, or empty
    std::vector<std::string> test_keys;  // the published test-only signing keys
    unsigned timeout_s = 10;
    std::vector<std::string> command;
};

// Runs every check in order. input_error for input it cannot use (a
// key-record file, a path that would not survive a shell, a command that
// cannot be started).
probe_report run_probe(const probe_options& options);

// The published test-only signing keys that travel with keyresp-admin:
// beside the installed program (../share/keyresp/test-keys), else in the
// source tree it was built from.
std::vector<std::string> published_test_keys();
