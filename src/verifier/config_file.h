// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The configuration file's mistakes, each told on its line: CLI11 reads the
// file, and its messages name an option but not where it stood.
#pragma once

#include <string>

// The file --config names among the words (argv[0] first), "" for none.
std::string config_path(int argc, const char* const* argv);

// A value whose quote is not closed, which CLI11 would take with the quote
// in it ("127.0.0.1:8460 is then no address, and no line is named):
// FILE:LINE: and what is wrong, or "" when every quote is closed.
std::string unclosed_quote(const std::string& path);

// A parse error's message, on the line of the file that made it
// (FILE:LINE: ...) where the option it names stands in the file and not
// among the words; a name that is no option told as such. Else the
// message, pointing to --help.
std::string located(const std::string& message, int argc, const char* const* argv, const std::string& path);
