// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The reflected CRC-16 with polynomial 0x8005 (the CRC-16/ARC table),
// continued from a start value that the caller supplies, no final XOR.
// The register is the whole state, so calls chain.
#pragma once

#include <cstdint>

// Entry i is i after eight right shifts, each XORing 0xA001 in when the bit
// shifted out was 1.
extern const uint16_t CRC16_TABLE[256];

uint16_t crc16_update(const uint8_t* data, uint32_t count, uint16_t start);
