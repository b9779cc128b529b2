// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The configuration file's mistakes, each told on its line: CLI11 reads the
// file, and its messages name an option but not where it stood.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

// The file --config names among the words (argv[0] first), "" for none.
std::string config_path(int argc, const char* const* argv);

// The files that configure the verifier, in the order they are read: the
// file itself, then the drop-ins of its folder FILE.d, *.conf, in the
// order of their names (10-local.conf before 20-keys.conf); a name ending
// otherwise (.dpkg-old, an editor's backup) is no drop-in.
std::vector<std::string> config_files(const std::string& path);

// The options of all those files as one list, what CLI11 then applies: an
// option given in several places, or on lines apart in one file, is one
// item; one of `repeatable` (fleet-key, trusted-proxy) holds every value
// given, in order, but those before an empty value ("fleet-key =", which
// a drop-in gives to replace the shipped file's), and any other the last
// one given (a drop-in overrides the shipped file).
std::vector<CLI::ConfigItem> merged_config(const std::vector<std::vector<CLI::ConfigItem>>& files,
                                           const std::set<std::string>& repeatable);

// CLI11's reader of the file --config names, which reads the file's
// drop-ins after it and merges them all (merged_config).
std::shared_ptr<CLI::Config> layered_config(const std::string& path, const std::set<std::string>& repeatable);

// A value whose quote is not closed, which CLI11 would take with the quote
// in it ("127.0.0.1:8460 is then no address, and no line is named):
// FILE:LINE: and what is wrong, or "" when every quote is closed; in the
// file and each of its drop-ins.
std::string unclosed_quote(const std::string& path);

// A setting that may not repeat (any but `repeatable`), set on two lines
// of one file: FILE:LINE: of the second, naming the first; else "". In
// the file and each of its drop-ins (a drop-in's value replacing the
// file's is what drop-ins are for).
std::string set_twice(const std::string& path, const std::set<std::string>& repeatable);

// A parse error's message, on the line of the file that made it
// (FILE:LINE: ...) where the option it names stands in the file or a
// drop-in and not among the words; a name that is no option told as such.
// Else the message, pointing to --help.
std::string located(const std::string& message, int argc, const char* const* argv, const std::string& path);
