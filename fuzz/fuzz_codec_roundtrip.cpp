// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Encoding then decoding gives the bytes back, padded or not, and the CRC
// chains: two calls over a split input equal one call over the whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/base64.h"
#include "codec/crc16.h"

// Encodes the input, checks the text's length and characters, decodes it with and without padding,
// then compares the CRC of the whole input with one carried across two pieces. Any mismatch
// aborts, which the fuzzer reports as a crash. A filler byte behind each output shows a write just
// past its end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto n = static_cast<uint32_t>(size);
    std::vector<char> text(base64_encoded_len(n) + 1, '#');
    int32_t text_len = -1;
    base64_encode(data, n, text.data(), &text_len);
    if (text_len != static_cast<int32_t>(base64_encoded_len(n)) || text[static_cast<size_t>(text_len)] != '#') {
        std::abort();
    }
    for (int32_t i = 0; i < text_len; i++) {
        const char c = text[static_cast<size_t>(i)];
        // Padding may stand only in the last two places: one input byte gives four characters,
        // with "=" at 2 and 3.
        const bool pad = c == '=' && i >= text_len - 2;
        if (!pad && std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c) == nullptr) {
            std::abort();
        }
    }

    std::vector<uint8_t> back(size + 4, 0xEE);
    int32_t count = -1;
    if (base64_decode(text.data(), static_cast<uint32_t>(text_len), back.data(), &count) != 0 ||
        count != static_cast<int32_t>(size) || (size > 0 && std::memcmp(back.data(), data, size) != 0) ||
        back[size] != 0xEE) {
        std::abort();
    }
    // The second decode stops before the padding, so the length alone must tell how many bytes the
    // last group holds.
    uint32_t bare = static_cast<uint32_t>(text_len);
    while (bare > 0 && text[bare - 1] == '=') {
        bare--;
    }
    count = -1;
    if (base64_decode(text.data(), bare, back.data(), &count) != 0 || count != static_cast<int32_t>(size) ||
        (size > 0 && std::memcmp(back.data(), data, size) != 0)) {
        std::abort();
    }

    const uint16_t start = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0xFFFF;
    // The remainder by n + 1 lets the split fall anywhere from 0 to n, so either piece may be
    // empty: with n = 3 and a last byte of 7, it is 3.
    const uint32_t split = size > 0 ? data[size - 1] % (n + 1) : 0;
    const uint16_t whole = crc16_update(data, n, start);
    const uint16_t chained = crc16_update(data + split, n - split, crc16_update(data, split, start));
    if (whole != chained) {
        std::abort();
    }
    return 0;
}
