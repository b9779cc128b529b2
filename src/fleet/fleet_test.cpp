// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "bytes/error.h"
#include "codec/formats.h"
#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

// Exercises the fleet's public calls under one fixed key. The tests take record_ids there and
// back, compare a crc_seed with what the openssl command computes, read a key-record file back
// against the single-record calls, and try a sealed seed under changed conditions. Rejected
// arguments are probed just past their limits.
const byte_string FLEET_KEY(FLEET_KEY_SIZE, 0x5a);

TEST(Fleet, RecordIdsDecryptToTheirUnitAndIndex)
{
    const fleet f(FLEET_KEY);
    std::set<uint64_t> ids;
    // The corners of the packing: all bits zero, a step in the index alone, a step in the unit
    // alone, all 64 bits one, and the top unit bit with the largest index.
    const record_place places[] = {{0, 0},
                                   {0, 1},
                                   {1, 0},
                                   {UNIT_NUMBER_LIMIT - 1, RECORD_INDEX_LIMIT - 1},
                                   {123456789, 419429},
                                   {uint64_t{1} << 44, 524287}};
    for (const record_place p : places) {
        const uint64_t id = f.record_id(p);
        EXPECT_EQ(f.locate(id), p) << p.unit << " " << p.index;
        ids.insert(id);
    }
    // The set drops duplicates, so a full count means that no two places share a record_id.
    EXPECT_EQ(ids.size(), std::size(places));
    // Neighbouring records share nothing visible: the unit number is not in
    // the top bits, as it would be in a plain layout.
    EXPECT_NE(f.record_id({7, 0}) >> 19, f.record_id({7, 1}) >> 19);
    // 2^45 and 2^19 are the first values refused; the largest accepted ones are in the list above.
    EXPECT_THROW(f.record_id({UNIT_NUMBER_LIMIT, 0}), admin_error);
    EXPECT_THROW(f.record_id({0, RECORD_INDEX_LIMIT}), admin_error);
    // Another fleet key makes other record_ids for the same places.
    EXPECT_NE(fleet(byte_string(FLEET_KEY_SIZE, 1)).record_id({0, 0}), f.record_id({0, 0}));
}

// The crc_seed is HMAC-SHA256 of the record_id under the derived key, as
// the openssl command computes it.
TEST(Fleet, CrcSeedIsTheHmacOfTheRecordId)
{
    const fleet f(FLEET_KEY);
    // Derived a second time here, because the fleet does not give out its keys and the command
    // needs the crc_seed key in hex.
    const fleet_keys keys = derive_fleet_keys(FLEET_KEY);
    temp_dir dir;
    for (const record_place p : {record_place{0, 0}, record_place{99, 1023}}) {
        const uint64_t id = f.record_id(p);
        bytes id_bytes(8);
        // The MAC is taken over the 8 big-endian bytes, so the file must hold exactly those, not
        // the number as text.
        store64_be(id_bytes.data(), id);
        write_file(dir.file("id"), id_bytes);
        const program_result r = run_program(
            "openssl", {"openssl", "mac", "-digest", "SHA256", "-macopt", "hexkey:" + to_hex(keys.crc_seed_key.data(), keys.crc_seed_key.size()), "-in",
                        dir.file("id"), "HMAC"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        char expected[8];
        // Two bytes are four hex digits, with leading zeros kept: a seed of 0x00AF must read 00AF.
        // The command prints upper-case hex, hence the X.
        std::snprintf(expected, sizeof expected, "%04X", f.crc_seed(id));
        EXPECT_EQ(r.out.substr(0, 4), expected);
    }
}

TEST(Fleet, KeyFileHoldsTheDerivedRecords)
{
    const fleet f(FLEET_KEY);
    const byte_string file = f.key_file(42, 1024);
    // 1024 records of 10 bytes, with no header or trailer.
    ASSERT_EQ(file.size(), 10240u);
    // The first, a middle and the last record, so that a wrong stride or a short loop shows up.
    for (const uint32_t i : {0u, 511u, 1023u}) {
        const uint8_t* r = file.data() + i * KEY_RECORD_SIZE;
        EXPECT_EQ(load64_be(r), f.record_id({42, i}));
        EXPECT_EQ(load16_be(r + CRC_SEED_OFFSET), f.crc_seed(load64_be(r)));
    }
    // One below the smallest count and one above the largest.
    EXPECT_THROW(f.key_file(42, 1023), admin_error);
    EXPECT_THROW(f.key_file(42, 419431), admin_error);
}

TEST(Fleet, SealedSeedsOpenOnlyForTheirRecordAndKey)
{
    const fleet f(FLEET_KEY);
    // A fixed nonce keeps the test repeatable; real seals need a fresh one each time.
    const byte_string nonce(SEAL_NONCE_SIZE, 9);
    // Any number will do as the id: sealing only binds it and does not check that it belongs to
    // the place.
    const uint64_t id = 0x0123456789abcdefu;
    const byte_string sealed = f.seal_seed(id, {5, 6}, 0xbeef, nonce);
    ASSERT_EQ(sealed.size(), SEALED_SEED_SIZE);
    EXPECT_EQ(f.open_seed(id, {5, 6}, sealed), 0xbeef);
    // The seed's bytes are not in the sealed text.
    EXPECT_EQ(to_hex(sealed).find("beef"), std::string::npos);
    // One part of the context changes at a time, the record_id, the index, then the unit, so that
    // each is shown to be bound by itself.
    EXPECT_EQ(f.open_seed(id + 1, {5, 6}, sealed), std::nullopt);
    EXPECT_EQ(f.open_seed(id, {5, 7}, sealed), std::nullopt);
    EXPECT_EQ(f.open_seed(id, {4, 6}, sealed), std::nullopt);
    // Same record and same bytes, but another fleet key derives another seal key.
    EXPECT_EQ(fleet(byte_string(FLEET_KEY_SIZE, 1)).open_seed(id, {5, 6}, sealed), std::nullopt);
    // One flipped bit in every byte covers the nonce (0 to 11), the encrypted seed (12 and 13) and
    // the tag (14 to 29).
    for (size_t at = 0; at < sealed.size(); at++) {
        byte_string changed = sealed;
        changed[at] ^= 0x01;
        EXPECT_EQ(f.open_seed(id, {5, 6}, changed), std::nullopt) << at;
    }
    // 29 bytes: refused for its length, before the keyring is asked.
    EXPECT_EQ(f.open_seed(id, {5, 6}, byte_string(sealed.begin(), sealed.end() - 1)), std::nullopt);
}

}  // namespace
