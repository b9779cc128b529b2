// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The key-record file: a headerless run of 10-byte records, bytes 0-7 the
// record_id, bytes 8-9 the big-endian crc_seed.
#pragma once

#include <cstdint>

inline constexpr uint32_t KEY_RECORD_SIZE = 10;
inline constexpr uint32_t KEY_RECORD_MIN_COUNT = 1024;
// Files are bounded by what a 4 MiB whole-file buffer holds: 419,430 whole
// records. The record is read on its own, but the bound stays.
inline constexpr uint32_t KEY_FILE_BUFFER_SIZE = 4 * 1024 * 1024;
inline constexpr uint32_t KEY_RECORD_MAX_COUNT = KEY_FILE_BUFFER_SIZE / KEY_RECORD_SIZE;

// Copies one record of the file at `path` into `out`: the one at `index`
// modulo the record count, or a random one when `index` is negative (drawn
// before the file is opened). The size comes from fstat, and only the one
// record is read. Returns KEY_RECORD_SIZE, or -1 when the file cannot be
// opened read-write, is not a regular file, its size is not a whole number
// of records, at least KEY_RECORD_MIN_COUNT and at most KEY_RECORD_MAX_COUNT
// of them, or the record cannot be read whole. On failure `out` is
// untouched. The file is never written.
int load_key_record(const char* path, int32_t index, uint8_t out[KEY_RECORD_SIZE]);
