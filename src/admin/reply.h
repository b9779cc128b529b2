// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Reading what a unit's keyresp printed for one of the probe's requests:
// its echo, its answer line, and why a reply is no answer at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/process.h"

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

// Output as it can be shown in one line of a reason: quoted, control and
// other bytes escaped, cut after 200 bytes.
std::string shown(const std::string& s);

// Whether the unit's command ended by itself with exit status 0.
bool ended_well(const process_result& u);

// Why a reply is no answer: the unit's command timed out, printed more than
// `limit` bytes or was ended by a signal; else its exit status and output.
std::string reply_failure(const process_result& u, unsigned timeout_s, size_t limit);
