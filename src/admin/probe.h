// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin probe: checks an installed keyresp end to end, through any
// command that runs it (a local path, an emulator, a remote shell), against
// the provisioning copy of the unit's key-record file.
#pragma once

#include <optional>
#include <string>
#include <vector>

// How one request to the unit ended.
struct unit_reply {
    bool timed_out = false;
    int exit_code = -1;  // 0-255 on a normal exit
    int signal = 0;      // the signal that ended it, or 0
    std::string out;     // standard output, byte for byte
};

// Runs `command` with `words` appended, standard input empty, and ends it
// (its whole process group) after `timeout_s` seconds. Throws admin_error
// with ADMIN_INPUT_ERROR when the command cannot be started.
unit_reply run_unit(const std::vector<std::string>& command, const std::vector<std::string>& words,
                    unsigned timeout_s);

// Whether a word reaches the unit unchanged when it is joined with blanks
// and split again by a POSIX shell, as a remote shell does.
bool shell_safe(const std::string& word);

// The output of a request split at the end of its echo, which must end with
// exactly the words sent, each followed by one blank, behind the program
// path that the unit reports and its blank. nullopt when it does not.
struct echo_split {
    std::string program_path;
    std::string after;  // what follows the echo
};
std::optional<echo_split> split_echo(const std::string& out, const std::vector<std::string>& words);

// The text of the answer line "\n<tag><text>\n" that ends the output, or
// nullopt when the output does not end with one.
std::optional<std::string> answer_text(const std::string& out, const std::string& tag);

struct probe_options {
    std::string records;       // the provisioning copy of the key-record file, read here
    std::string unit_records;  // its path on the unit, sent in the requests
    std::string signing_key;   // private half of the unit's key, or empty
    std::vector<std::string> test_keys;  // the published test-only signing keys
    unsigned timeout_s = 10;
    std::vector<std::string> command;
};

struct probe_check {
    std::string name;
    bool passed = false;
    std::string reason;
};

struct probe_report {
    std::string program_path;
    std::string version_line;
    std::vector<probe_check> checks;
    bool test_key_accepted = false;  // the unit took a signature anyone can make
    bool passed() const;
};

// Runs every check in order. Throws admin_error with ADMIN_INPUT_ERROR for
// input it cannot use (a key-record file, a path that would not survive a
// shell, a command that cannot be started).
probe_report run_probe(const probe_options& options);

// The published test-only signing keys that travel with keyresp-admin:
// beside the installed program (../share/keyresp/test-keys), else in the
// source tree it was built from.
std::vector<std::string> published_test_keys();
