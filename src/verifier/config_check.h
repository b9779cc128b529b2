// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a configuration that reads well may still not be able to serve
// with: a key that cannot be used, a store that cannot be. A start stops
// at the first; --check-config (the dry run, as nginx -t) tells them all.
#pragma once

#include <string>
#include <vector>

#include "verifier/options.h"

// Each named key that is a file and cannot be used (missing, unreadable,
// of the wrong size or mode): why, a line each, the file named. A token's
// URI is opened only by a start.
std::vector<std::string> unusable_key_files(const std::vector<std::string>& keys);

// Everything a start with `c` would refuse, a line each: every key (a file
// or a token), then the store: that it opens, is of the keys' fleet,
// takes a write and is of a schema this verifier serves. None: the
// verifier would start with it.
std::vector<std::string> config_problems(const verifier_config& c);
