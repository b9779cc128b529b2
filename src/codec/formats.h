// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The byte formats that keyresp and its checking side share: the key
// record and its file, the nonce, the f1 answer, and the limits on the
// words that carry them. Every number of the protocol is spelled here and
// nowhere else. Multi-byte values in these formats are big-endian; the
// load and store helpers below are the only place that says so.
#pragma once

#include <cstdint>

// A key record: the opaque record_id, then the crc_seed that starts the f1
// CRC.
inline constexpr uint32_t RECORD_ID_OFFSET = 0;
inline constexpr uint32_t RECORD_ID_SIZE = 8;
inline constexpr uint32_t CRC_SEED_OFFSET = RECORD_ID_OFFSET + RECORD_ID_SIZE;
inline constexpr uint32_t CRC_SEED_SIZE = 2;
inline constexpr uint32_t KEY_RECORD_SIZE = CRC_SEED_OFFSET + CRC_SEED_SIZE;

// A key-record file is a headerless run of whole records, this many of
// them. The upper bound is what a 4 MiB whole-file buffer once held
// (4,194,300 bytes); files provisioned for it stay the files keyresp takes.
inline constexpr uint32_t KEY_RECORD_MIN_COUNT = 1024;
inline constexpr uint32_t KEY_RECORD_MAX_COUNT = 419430;
inline constexpr uint32_t KEY_FILE_MAX_SIZE = KEY_RECORD_MAX_COUNT * KEY_RECORD_SIZE;

// The nonce: three rand() values, each most significant byte first.
inline constexpr uint32_t NONCE_SIZE = 12;

// The f1 answer: the record's record_id, the CRC, then the nonce.
inline constexpr uint32_t F1_ANSWER_ID_OFFSET = 0;
inline constexpr uint32_t F1_ANSWER_CRC_OFFSET = F1_ANSWER_ID_OFFSET + RECORD_ID_SIZE;
inline constexpr uint32_t F1_ANSWER_NONCE_OFFSET = F1_ANSWER_CRC_OFFSET + 2;
inline constexpr uint32_t F1_ANSWER_SIZE = F1_ANSWER_NONCE_OFFSET + NONCE_SIZE;

// The longest words the commands take: a key-file path, and an f1
// challenge or nonce in base64. Each fits a buffer one byte longer, with
// its NUL.
inline constexpr uint32_t KEY_PATH_MAX = 255;
inline constexpr uint32_t F1_WORD_MAX = 63;
// The most challenge bytes whose padded base64 text fits F1_WORD_MAX.
inline constexpr uint32_t F1_CHALLENGE_MAX = F1_WORD_MAX / 4 * 3;

static_assert(KEY_RECORD_SIZE == 10 && F1_ANSWER_SIZE == 22, "the wire formats are fixed");
static_assert(F1_CHALLENGE_MAX == 45, "45 bytes are 60 characters of base64");

// Big-endian loads and stores of the formats' 16-, 32- and 64-bit fields
// (the last for a record_id taken as one number by the checking side).
constexpr uint16_t load16_be(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr void store16_be(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

constexpr uint32_t load32_be(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr void store32_be(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint64_t load64_be(const uint8_t* p)
{
    return static_cast<uint64_t>(load32_be(p)) << 32 | load32_be(p + 4);
}

constexpr void store64_be(uint8_t* p, uint64_t v)
{
    store32_be(p, static_cast<uint32_t>(v >> 32));
    store32_be(p + 4, static_cast<uint32_t>(v));
}
