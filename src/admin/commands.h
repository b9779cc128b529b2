// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin's subcommands, each declared by the job it belongs to:
// given its CLI::App, a subcommand adds its own options and returns what
// runs it once they are parsed. main keeps the table of names.
//
// A run returns the exit code (admin/error.h); input it cannot use is an
// input_error, which main reports.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "store/types.h"

class progress;

using command_run = std::function<int()>;
using command_declaration = command_run (*)(CLI::App&);

// What the store's subcommands share: serials and token names refused
// unless plain (plain_name); the --store and --fleet-key options.
void check_serial(const std::string& serial);
// --store, and --changes and --operator, which store_settings() and
// operator_name() then hold.
void add_store(CLI::App& c, std::string& url);
// The same without --store, for a subcommand whose store is optional.
void add_store_settings(CLI::App& c);
const store_options& store_settings();
// Who this process's changes are audited as (admin/operator.h).
std::string operator_name();
// Serials given with --serial, then those of --serials FILE, one a line
// ("-": standard input), each checked; input_error for none ("no serial
// to WHAT").
std::vector<std::string> serials_given(const std::vector<std::string>& given, const std::string& list,
                                       const std::string& what);
// --serial, one serial each time it is given (again for more units): a
// word after it is the command's, never a second serial.
void add_serials(CLI::App& c, std::vector<std::string>& serials);
void add_fleet_key(CLI::App& c, std::string& path);
// Provisioning and renewal write this many units' files, then register
// them in one transaction and list them: a long run shows its lines as it
// goes, and a crash loses at most one batch's files.
inline constexpr size_t UNITS_A_TRANSACTION = 100;
// A batch of such work that failed: its `written` files removed (the
// store does not know them), the progress line wiped, and, past the first
// batch, a line saying which units are `done` and from which serial on
// none is. The caller throws on.
void undo_batch(const std::vector<std::string>& paths, size_t from, size_t written,
                const std::vector<std::string>& serials, const char* done, progress& shown);

// Where the key-record files of `serials` go: OUTPUT for one unit, or
// FOLDER/SERIAL.bin each; input_error for neither or both, for a count out
// of range, and (unless `force`) for a file that exists.
std::vector<std::string> key_file_paths(const std::vector<std::string>& serials, const std::string& output,
                                        const std::string& folder, uint32_t count, bool force);

// Device files and signatures (commands_device.cpp).
command_run declare_gen_records(CLI::App& c);
command_run declare_challenge(CLI::App& c);
command_run declare_check_f1(CLI::App& c);
command_run declare_keygen(CLI::App& c);
command_run declare_sign(CLI::App& c);
command_run declare_verify(CLI::App& c);
command_run declare_probe(CLI::App& c);

// The fleet key and its generations (commands_keys.cpp).
command_run declare_fleet_key(CLI::App& c);
// The fleet's units in the store (commands_fleet.cpp).
command_run declare_provision(CLI::App& c);
command_run declare_import(CLI::App& c);
command_run declare_prune(CLI::App& c);
// The fleet's units looked at, listed by state, unlocked
// (commands_units.cpp).
command_run declare_unit(CLI::App& c);
command_run declare_units(CLI::App& c);
command_run declare_unlock(CLI::App& c);
// A unit's life after its provisioning: renewal, retirement
// (commands_life.cpp).
command_run declare_renew(CLI::App& c);
command_run declare_retire(CLI::App& c);

// The service's callers: tokens and the audit trail (commands_callers.cpp).
command_run declare_token(CLI::App& c);
command_run declare_audit(CLI::App& c);

// Copies of the store and the fence after a restore (commands_backup.cpp).
command_run declare_backup(CLI::App& c);
command_run declare_migrate(CLI::App& c);
command_run declare_fence(CLI::App& c);
command_run declare_changes(CLI::App& c);

// Challenges and answers against the store (commands_checks.cpp).
command_run declare_issue(CLI::App& c);
command_run declare_check(CLI::App& c);
