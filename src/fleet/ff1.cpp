// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/ff1.h"

#include <algorithm>
#include <array>
#include <bit>

#include "bytes/error.h"

namespace {

using block = std::array<uint8_t, AES_BLOCK_SIZE>;

// Keeps round_value within 64 bits: a remainder of at most 2^56 - 1, times 256 plus a byte of 255,
// is at most 2^64 - 1.
constexpr uint64_t LARGEST_HALF = uint64_t{1} << 56;
constexpr int ROUNDS = 10;

// radix^count, or 0 once it passes LARGEST_HALF.
uint64_t power_within_bound(uint32_t radix, size_t count)
{
    uint64_t p = 1;
    for (size_t i = 0; i < count; i++) {
        // Tested before multiplying, so p cannot overflow. With radix 10, a count of 16 gives
        // 10^16 and a count of 17 gives 0.
        if (p > LARGEST_HALF / radix) {
            return 0;
        }
        p *= radix;
    }
    return p;
}

// The first numeral weighs most: 1, 2, 3 in radix 10 is 123. The caller has already bounded
// radix^count, so v cannot overflow.
uint64_t number_of(const std::vector<uint32_t>& x, size_t from, size_t count, uint32_t radix)
{
    uint64_t v = 0;
    for (size_t i = from; i < from + count; i++) {
        v = v * radix + x[i];
    }
    return v;
}

// Appends exactly `count` numerals, filled from the back, so leading zeros survive: 7 with a count
// of 3 becomes 0, 0, 7.
void numerals_of(uint64_t v, uint32_t radix, size_t count, std::vector<uint32_t>& out)
{
    const size_t at = out.size();
    out.resize(at + count);
    for (size_t i = count; i > 0; i--) {
        out[at + i - 1] = static_cast<uint32_t>(v % radix);
        v /= radix;
    }
}

block encrypt_block(block_cipher& aes, const block& in)
{
    block out{};
    aes.encrypt(in.data(), out.data());
    return out;
}

// Ends the cipher's run however the run ends.
struct run_scope {
    block_cipher& aes;
    ~run_scope() { aes.end_run(); }
};

}  // namespace

std::vector<uint32_t> ff1::encrypt(const std::vector<uint32_t>& numerals, uint32_t radix,
                                   const byte_string& tweak) const
{
    return run(numerals, radix, tweak, true);
}

std::vector<uint32_t> ff1::decrypt(const std::vector<uint32_t>& numerals, uint32_t radix,
                                   const byte_string& tweak) const
{
    return run(numerals, radix, tweak, false);
}

// SP 800-38G, algorithms 7 and 8, with the numeral strings A and B held as
// their numbers: both halves are below radix^v <= 2^56.
std::vector<uint32_t> ff1::run(const std::vector<uint32_t>& x, uint32_t radix, const byte_string& tweak,
                               bool encrypting) const
{
    const size_t n = x.size();
    const size_t u = n / 2;
    const size_t v = n - u;
    if (radix < 2 || radix > 65536) {
        input_error("FF1 takes radixes 2 to 65536");
    }
    const uint64_t pow_u = power_within_bound(radix, u);
    const uint64_t pow_v = power_within_bound(radix, v);
    // radix^n >= 10^6: radix^u * radix^v, checked without overflow.
    const bool long_enough = n >= 2 && pow_v != 0 && pow_u >= (999999 + pow_v) / pow_v;
    // The quotient above is 10^6 / pow_v rounded up. In radix 10, six numerals give 1000 >= 1000
    // and pass; five give 100 >= 1000 and are refused. A zero pow_v is ruled out before the
    // division.
    if (!long_enough || pow_v == 0) {
        input_error("FF1 here takes strings with radix^n >= 10^6 and radix^ceil(n/2) <= 2^56");
    }
    if (std::any_of(x.begin(), x.end(), [radix](uint32_t d) { return d >= radix; })) {
        input_error("a numeral is not below the radix");
    }
    // b bytes hold any number below radix^v; ceil(v * log2(radix)) is the
    // bit length of radix^v - 1. d <= 12, so S is the first d bytes of R.
    const size_t b = (static_cast<size_t>(std::bit_width(pow_v - 1)) + 7) / 8;
    // For 16 decimal numerals v is 8, and 10^8 - 1 has 27 bits, so b is 4 and d is 8.
    const size_t d = 4 * ((b + 3) / 4) + 4;
    const size_t t = tweak.size();
    // Fills q to whole blocks: an empty tweak with b = 4 needs 11 zeros for 16 bytes. The outer
    // remainder turns a pad of 16 into 0.
    const size_t pad = (16 - (t + b + 1) % 16) % 16;

    // Radix takes three bytes because 65536 needs the third. u fits in one, as radix^v <= 2^56
    // holds v to 56 at most.
    block p{1, 2, 1, static_cast<uint8_t>(radix >> 16), static_cast<uint8_t>(radix >> 8), static_cast<uint8_t>(radix),
            10, static_cast<uint8_t>(u)};
    for (int i = 0; i < 4; i++) {
        p[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        p[static_cast<size_t>(12 + i)] = static_cast<uint8_t>(t >> (24 - 8 * i));
    }
    // Set up before the first block, so that an exception from the cipher still reaches end_run.
    const run_scope scope{*aes_};
    // P does not depend on the round, so it is encrypted once and each round's chain starts from a
    // copy.
    const block after_p = encrypt_block(*aes_, p);

    byte_string q(t + pad + 1 + b, 0);
    std::copy(tweak.begin(), tweak.end(), q.begin());
    const size_t round_at = t + pad;

    // y for round i over the half that enters the round function.
    const auto round_value = [&](int i, uint64_t half, uint64_t modulus) {
        // Only the round number and the half change between rounds; the tweak and zeros before
        // them stay.
        q[round_at] = static_cast<uint8_t>(i);
        for (size_t k = 0; k < b; k++) {
            q[round_at + 1 + k] = static_cast<uint8_t>(half >> (8 * (b - 1 - k)));
        }
        block r = after_p;
        for (size_t at = 0; at < q.size(); at += 16) {
            for (size_t k = 0; k < 16; k++) {
                r[k] ^= q[at + k];
            }
            r = encrypt_block(*aes_, r);
        }
        uint64_t y = 0;
        for (size_t k = 0; k < d; k++) {
            y = (y * 256 + r[k]) % modulus;
        }
        return y;
    };

    uint64_t a = number_of(x, 0, u, radix);
    uint64_t bv = number_of(x, u, v, radix);
    if (encrypting) {
        for (int i = 0; i < ROUNDS; i++) {
            // The halves swap places each round, so for odd n the modulus must alternate with
            // their lengths.
            const uint64_t modulus = i % 2 == 0 ? pow_u : pow_v;
            const uint64_t c = (a + round_value(i, bv, modulus)) % modulus;
            a = bv;
            bv = c;
        }
    } else {
        for (int i = ROUNDS - 1; i >= 0; i--) {
            const uint64_t modulus = i % 2 == 0 ? pow_u : pow_v;
            // Adding the modulus first keeps the unsigned difference from wrapping: 3 - 5 modulo
            // 1000 becomes 998.
            const uint64_t c = (bv + modulus - round_value(i, a, modulus)) % modulus;
            bv = a;
            a = c;
        }
    }
    std::vector<uint32_t> out;
    out.reserve(n);
    // After an even number of swaps `a` is again the half of u numerals.
    numerals_of(a, radix, u, out);
    numerals_of(bv, radix, v, out);
    return out;
}
