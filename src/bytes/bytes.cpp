// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "bytes/bytes.h"

#include <algorithm>

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/random.h>
// clang-format on

#include "bytes/error.h"
#include "codec/base64.h"
#include "codec/formats.h"

// wolfCrypt tests the seed of each start and each block it makes (a
// block that repeats the one before fails), and those tests fail by
// chance: preparing a bench's challenges met one in a few million starts.
// Each try starts the source anew; only three failures in a row are the
// source's own.
constexpr int RANDOM_TRIES = 3;

byte_string random_bytes(size_t n)
{
    byte_string out(n);
    bool started = false;
    for (int attempt = 0; attempt < RANDOM_TRIES; attempt++) {
        WC_RNG rng{};
        if (wc_InitRng(&rng) != 0) {
            continue;
        }
        started = true;
        // wolfCrypt hands out at most RNG_MAX_BLOCK_LEN bytes a call.
        bool ok = true;
        for (size_t done = 0; ok && done < n; done += RNG_MAX_BLOCK_LEN) {
            const size_t step = std::min<size_t>(RNG_MAX_BLOCK_LEN, n - done);
            ok = wc_RNG_GenerateBlock(&rng, out.data() + done, static_cast<word32>(step)) == 0;
        }
        wc_FreeRng(&rng);
        if (ok) {
            return out;
        }
    }
    input_error(started ? "the random source failed" : "the random source cannot be started");
}

uint32_t random_below(uint32_t n)
{
    // n must not be 0, as it is the divisor; n = 7 gives 0 to 6.
    return load32_be(random_bytes(4).data()) % n;
}

std::string to_base64(const byte_string& bytes)
{
    std::string text(base64_encoded_len(static_cast<uint32_t>(bytes.size())), '\0');
    base64_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data(), nullptr);
    return text;
}

std::optional<byte_string> decode_as_keyresp(const std::string& text)
{
    // Room for the started byte that an unpadded tail leaves behind.
    byte_string out(3 * ((text.size() + 3) / 4) + 1);
    int32_t n = 0;
    if (base64_decode(text.data(), static_cast<uint32_t>(text.size()), out.data(), &n) != 0) {
        return std::nullopt;
    }
    // The buffer was sized for the worst case; only the n complete bytes are kept, so "Zm9vYmE"
    // shrinks from 7 to 5.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<byte_string> decode_strict(const std::string& text)
{
    auto out = decode_as_keyresp(text);
    // The round trip catches what the codec lets pass: "Zm9vYmF=" decodes to the bytes of "fooba",
    // but those encode to "Zm9vYmE=", so it is refused.
    if (!out || to_base64(*out) != text) {
        return std::nullopt;
    }
    return out;
}

std::string to_hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string to_hex(const byte_string& bytes)
{
    return to_hex(bytes.data(), bytes.size());
}

std::optional<byte_string> from_hex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) {
        // Capital letters fall through to -1, which keeps one spelling for each byte string.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    byte_string out(text.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 165.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string escaped_line(std::string_view text, size_t limit)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            out += {'\\', 'x', HEX[u >> 4], HEX[u & 15]};
        } else {
            out += c;
        }
    }
    return out;
}
