// The key-record file: a headerless run of 10-byte records, bytes 0-7 the
// record_id, bytes 8-9 the big-endian crc_seed.
#pragma once

#include <cstdint>

inline constexpr uint32_t KEY_RECORD_SIZE = 10;
inline constexpr uint32_t KEY_RECORD_MIN_COUNT = 1024;
inline constexpr uint32_t KEY_FILE_BUFFER_SIZE = 4 * 1024 * 1024;
// The whole records that fit the buffer: 419,430 of them.
inline constexpr uint32_t KEY_RECORD_MAX_COUNT = KEY_FILE_BUFFER_SIZE / KEY_RECORD_SIZE;

// Reads the whole file at `path` and copies one record into `out`: the one
// at `index` modulo the record count, or a random one when `index` is
// negative (drawn before the file is opened). Returns KEY_RECORD_SIZE, or -1
// when the file cannot be opened read-write, is not a regular file, or its
// size is not a whole number of records, at least KEY_RECORD_MIN_COUNT and
// at most KEY_RECORD_MAX_COUNT of them. On failure `out` is untouched. The
// file is never written.
int load_key_record(const char* path, int32_t index, uint8_t out[KEY_RECORD_SIZE]);
