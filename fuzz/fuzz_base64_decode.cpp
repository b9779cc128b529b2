// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The decoder against a second, deliberately plain model of what it is
// documented to do: the result, the reported count, every byte it stores
// (the started one included), the bytes behind them left alone, and the
// count untouched when a character is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/base64.h"

namespace {

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(uint8_t c)
{
    const char* p = c != 0 ? std::strchr(ALPHABET, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - ALPHABET) : -1;
}

struct expectation {
    int32_t result;
    int32_t count;               // meaningful for result 0
    std::vector<uint8_t> stored;  // every byte written, from the start
};

// Bits in, bytes out: complete bytes as the 6-bit values fill them, and a
// last partial byte holding the leftover bits on top. A correctly padded
// end (a length that is a multiple of 4, "=" right behind the last data
// character among the last two) leaves no partial byte.
expectation model(const uint8_t* text, size_t len)
{
    expectation e{0, 0, {}};
    size_t n = 0;
    std::vector<int> values;
    for (; n < len && text[n] != '='; n++) {
        const int v = value_of(text[n]);
        if (v < 0) {
            e.result = 1;
            break;
        }
        values.push_back(v);
    }
    uint32_t bits = 0;
    int nbits = 0;
    for (int v : values) {
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            e.stored.push_back(static_cast<uint8_t>(bits >> nbits));
        }
    }
    e.count = static_cast<int32_t>(e.stored.size());
    const size_t k = values.size();
    const bool padded_end = e.result == 0 && ((k % 4 == 2 && len == k + 2) || (k % 4 == 3 && len == k + 1));
    if (nbits > 0 && !padded_end) {
        e.stored.push_back(static_cast<uint8_t>((bits << (8 - nbits)) & 0xFF));
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const expectation e = model(data, size);
    const uint8_t fill = size > 0 ? static_cast<uint8_t>(data[0] ^ 0x5A) : 0xA5;
    std::vector<uint8_t> out(3 * ((size + 3) / 4) + 16, fill);
    int32_t count = -12345;
    const int32_t result = base64_decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                         out.data(), &count);
    if (result != e.result) {
        std::abort();
    }
    if (result == 0 ? count != e.count : count != -12345) {
        std::abort();
    }
    if (!e.stored.empty() && std::memcmp(out.data(), e.stored.data(), e.stored.size()) != 0) {
        std::abort();
    }
    for (size_t i = e.stored.size(); i < out.size(); i++) {
        if (out[i] != fill) {
            std::abort();
        }
    }
    // A null count changes nothing but the report.
    std::vector<uint8_t> again(out.size(), fill);
    if (base64_decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), again.data(), nullptr) !=
            result ||
        again != out) {
        std::abort();
    }
    return 0;
}
