// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The random source: the platform's srand/rand, reseeded before every draw
// from /dev/urandom and the monotonic clock.
#pragma once

#include <cstdint>

#include "codec/formats.h"

// CLOCK_MONOTONIC in whole milliseconds.
uint64_t monotonic_msec();

// Reseeds with 4 bytes of /dev/urandom times the low 32 bits of the
// millisecond clock (the clock alone when the device cannot be opened or
// read), then returns one rand() value, 0 to RAND_MAX.
int random_u32();

// The record index a request asked for, or a random one (random_u32) when
// it asked for none: a negative index. Inline: an index that was given costs
// a test, not a call.
inline uint32_t pick_record_index(int32_t index)
{
    return static_cast<uint32_t>(index < 0 ? random_u32() : index);
}

// Three rand() values after one reseeding, each most significant byte
// first. Always returns 0.
int make_nonce(uint8_t out[NONCE_SIZE]);
