// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Key-record files on the checking side: provisioned here, read back to
// check what a unit answers from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes/bytes.h"

// The file's bytes; input_error unless its size is a key-record file's as
// keyresp checks it.
byte_string read_key_file(const std::string& path);

// `count` records of random bytes with distinct record_ids; input_error
// for a count keyresp would not take.
byte_string make_records(uint32_t count);

uint32_t record_count(const byte_string& key_file);
byte_string record_of(const byte_string& key_file, uint32_t index);

// The records whose record_id is `id`, in order.
std::vector<uint32_t> records_with_id(const byte_string& key_file, const uint8_t* id);
