// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The key-record file: a headerless run of key records (codec/formats.h).
#pragma once

#include <cstdint>

#include "codec/formats.h"

// Copies the record at `index` modulo the record count of the file at `path`
// into `out`. The size comes from fstat, and only the one record is read.
// Returns KEY_RECORD_SIZE, or -1 when the file cannot be opened read-write,
// is not a regular file, its size is not a whole number of records, at
// least KEY_RECORD_MIN_COUNT and at most KEY_RECORD_MAX_COUNT of them, or
// the record cannot be read whole. On failure `out` is untouched. The file
// is never written.
int load_key_record(const char* path, uint32_t index, uint8_t out[KEY_RECORD_SIZE]);
