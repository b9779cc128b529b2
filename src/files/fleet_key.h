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

// input_error naming the file for one that cannot be read, is not a fleet
// key's size, or that others (neither its owner nor its group) may read
// or write.
secret_bytes read_fleet_key(const std::string& path);
