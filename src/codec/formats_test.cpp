// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "codec/formats.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Most significant byte first, whatever this machine's byte order.
TEST(Formats, BigEndianLoadsAndStores)
{
    const std::array<uint8_t, 4> bytes{0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(load16_be(bytes.data()), 0x1234);
    EXPECT_EQ(load16_be(bytes.data() + 2), 0xABCD);
    EXPECT_EQ(load32_be(bytes.data()), 0x1234ABCDu);

    std::array<uint8_t, 6> out{};
    out.fill(0xEE);
    store16_be(out.data() + 1, 0xA1B2);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{0xEE, 0xA1, 0xB2, 0xEE, 0xEE, 0xEE}));
    out.fill(0xEE);
    store32_be(out.data() + 1, 0x80FF0001u);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{0xEE, 0x80, 0xFF, 0x00, 0x01, 0xEE}));

    const std::array<uint8_t, 8> id{0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(load64_be(id.data()), 0x81020304050607F8u);
    std::array<uint8_t, 10> wide{};
    wide.fill(0xEE);
    store64_be(wide.data() + 1, 0x81020304050607F8u);
    EXPECT_EQ(wide, (std::array<uint8_t, 10>{0xEE, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8, 0xEE}));
}

// The answer is the record with its crc_seed's place taken by the CRC, and
// the nonce behind: the layouts must line up for f1 to build it in place.
TEST(Formats, TheAnswerOverlaysTheRecord)
{
    EXPECT_EQ(F1_ANSWER_ID_OFFSET, RECORD_ID_OFFSET);
    EXPECT_EQ(F1_ANSWER_CRC_OFFSET, CRC_SEED_OFFSET);
    EXPECT_EQ(F1_ANSWER_NONCE_OFFSET, KEY_RECORD_SIZE);
    EXPECT_EQ(KEY_FILE_MAX_SIZE, 4194300u);
}

}  // namespace
