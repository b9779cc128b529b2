// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/records.h"

#include <algorithm>
#include <set>

#include "admin/error.h"
#include "files/files.h"
#include "codec/formats.h"

// Reads, makes and searches key files: plain runs of 10-byte records without a header, so record 3
// starts at byte 30. read_key_file and make_records turn away files and counts outside their
// rules. The lookups take a well-formed file for granted and check no bounds, so an index given to
// record_of must be below record_count.
byte_string read_key_file(const std::string& path)
{
    const byte_string file = read_file(path, KEY_FILE_MAX_SIZE);
    if (file.size() % KEY_RECORD_SIZE != 0 || file.size() / KEY_RECORD_SIZE < KEY_RECORD_MIN_COUNT) {
        input_error(path + ": " + std::to_string(file.size()) +
                    " bytes is not a key-record file (10-byte records, 1,024 to 419,430 of them)");
    }
    return file;
}

byte_string make_records(uint32_t count)
{
    if (count < KEY_RECORD_MIN_COUNT || count > KEY_RECORD_MAX_COUNT) {
        input_error("--count must be 1,024 to 419,430");
    }
    byte_string file = random_bytes(static_cast<size_t>(count) * KEY_RECORD_SIZE);
    std::set<byte_string> seen;
    for (size_t i = 0; i < count; i++) {
        uint8_t* id = file.data() + i * KEY_RECORD_SIZE + RECORD_ID_OFFSET;
        // insert reports false for an id already seen, and the id is then drawn again in place. No
        // two records of a made file share an id, so records_with_id finds at most one.
        while (!seen.insert(byte_string(id, id + RECORD_ID_SIZE)).second) {
            const byte_string fresh = random_bytes(RECORD_ID_SIZE);
            std::copy(fresh.begin(), fresh.end(), id);
        }
    }
    return file;
}

uint32_t record_count(const byte_string& key_file)
{
    return static_cast<uint32_t>(key_file.size() / KEY_RECORD_SIZE);
}

byte_string record_of(const byte_string& key_file, uint32_t index)
{
    const auto* record = key_file.data() + static_cast<size_t>(index) * KEY_RECORD_SIZE;
    return byte_string(record, record + KEY_RECORD_SIZE);
}

// Goes through the whole file instead of stopping at the first hit, so that callers can tell a
// duplicate id from a unique one. `id` must point to RECORD_ID_SIZE readable bytes.
std::vector<uint32_t> records_with_id(const byte_string& key_file, const uint8_t* id)
{
    std::vector<uint32_t> matches;
    for (uint32_t i = 0; i < record_count(key_file); i++) {
        const uint8_t* at = key_file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE + RECORD_ID_OFFSET;
        if (std::equal(id, id + RECORD_ID_SIZE, at)) {
            matches.push_back(i);
        }
    }
    return matches;
}
