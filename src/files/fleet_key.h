// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet key file: FLEET_KEY_SIZE random bytes and nothing else, mode
// 0600, written as every file of the checking side is written (beside the
// name, then put in place). Neither function ever prints the key.
#pragma once

#include <string>

#include "bytes/bytes.h"
#include "bytes/secret.h"

void make_fleet_key(const std::string& path, bool force);

// A file that holds a secret (a fleet key, a token's PIN), read into locked
// memory: at most `limit` + 1 bytes, so that the caller can tell a longer
// file. input_error naming the file and `what` for one that cannot be read
// or that others (neither its owner nor its group) may read or write.
secret_bytes read_secret_file(const std::string& path, size_t limit, const std::string& what);

// input_error naming the file for one that cannot be read, is not a fleet
// key's size, or that others (neither its owner nor its group) may read
// or write.
secret_bytes read_fleet_key(const std::string& path);
