// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a program of the checking side was built as: its version, the
// commit of its sources, and the libraries it runs with, for --version, its
// first log line and /metrics.
#pragma once

#include <string>
#include <vector>

struct library_version {
    const char* name;  // as --version and build_info's labels name it: openssl, sqlite, ...
    std::string version;
};

const char* keyresp_version();  // the project's: 1.2
const char* keyresp_commit();   // 12 hex digits, -modified for a tree with changes; or unknown

// The libraries it was built with, as they report themselves at run time
// where they can (OpenSSL, SQLite and libpq are shared; the others are
// headers, compiled in).
std::vector<library_version> libraries();

// What --version prints: the program, its version and commit, then a line
// of its libraries.
std::string version_text(const std::string& program);
// The same on one line, for a log.
std::string version_line(const std::string& program);
