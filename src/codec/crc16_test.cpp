// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "codec/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/model.h"

namespace {

uint16_t crc(const std::vector<uint8_t>& data, uint16_t start)
{
    return crc16_update(data.data(), static_cast<uint32_t>(data.size()), start);
}

TEST(Crc16, TableFollowsTheRule)
{
    for (int i = 0; i < 256; i++) {
        // From a zero register, one byte `i` goes through just the eight shifts that define entry
        // `i`, so the model's result is the table entry itself.
        EXPECT_EQ(CRC16_TABLE[i], model_crc16({static_cast<uint8_t>(i)}, 0)) << i;
    }
    // Fixed values that do not rest on the model. The single bit of 0x80 reaches the bottom after
    // seven shifts, and the eighth shifts it out and XORs 0xA001 into zero.
    EXPECT_EQ(CRC16_TABLE[0x80], 0xA001);
    EXPECT_EQ(CRC16_TABLE[0xFF], 0x4040);
}

TEST(Crc16, CatalogueCheckValues)
{
    const std::vector<uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc(digits, 0x0000), 0xBB3D);  // CRC-16/ARC
    EXPECT_EQ(crc(digits, 0xFFFF), 0x4B37);  // CRC-16/MODBUS
}

TEST(Crc16, SingleBytesAndStartValues)
{
    // Data meets the register's low byte, so byte 0x01 from 0x0000 and byte 0x00 from 0x0001
    // agree. With start 0x0100 the low byte is 0, and the high byte just moves down to 0x0001.
    const struct {
        std::vector<uint8_t> data;
        uint16_t start;
        uint16_t result;
    } cases[] = {
        {{0x00}, 0x0000, 0x0000},
        {{0x01}, 0x0000, 0xC0C1},
        {{0x80}, 0x0000, 0xA001},
        {{0xFF}, 0x0000, 0x4040},
        {std::vector<uint8_t>(100, 0), 0x0000, 0x0000},
        // The start value is taken as it is, never bit-reversed.
        {{0x00}, 0x0001, 0xC0C1},
        {{0x00}, 0x0100, 0x0001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc(c.data, c.start), c.result);
    }
}

TEST(Crc16, EmptyInputReturnsTheStartValueAndReadsNothing)
{
    for (int s : {0x0000, 0x0001, 0x1234, 0x8000, 0xFFFF}) {
        const auto start = static_cast<uint16_t>(s);
        // The null pointer makes any read of the data fail at once.
        EXPECT_EQ(crc16_update(nullptr, 0, start), start);
    }
}

TEST(Crc16, MatchesTheBitwiseModelAndChains)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 79, so empty input is drawn too.
        std::vector<uint8_t> data(rng() % 80);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        const auto start = static_cast<uint16_t>(rng());
        const uint16_t whole = crc(data, start);
        ASSERT_EQ(whole, model_crc16(data, start));
        // Both ends are included, so either half may be empty. The first half's result is the
        // second's start value, which must give the same register as one call.
        for (size_t split = 0; split <= data.size(); split++) {
            const uint16_t first = crc16_update(data.data(), static_cast<uint32_t>(split), start);
            const uint16_t second = crc16_update(data.data() + split,
                                                 static_cast<uint32_t>(data.size() - split), first);
            ASSERT_EQ(second, whole) << "split at " << split;
        }
    }
}

}  // namespace
