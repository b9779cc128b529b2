// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/f1.h"

#include <cstring>

#include "cli/output.h"
#include "codec/base64.h"
#include "codec/crc16.h"
#include "responder/key_record_file.h"
#include "responder/random_source.h"
#include "responder/words.h"

static int fail()
{
    out_text("\nf1rsp:faild\n");
    return -1;
}

int cmd_f1(int count, char* const* words)
{
    char path[256];
    char text[64];         // word 1, then word 3, then the answer's text
    uint8_t challenge[64];  // 63 characters decode to at most 48 stored bytes
    uint8_t crc_in[64];     // the nonce, then the challenge behind it
    uint8_t answer[64];     // the record, then the f1 answer over it

    if (count < 2) {
        return -1;
    }
    // Words that do not fit their buffers are turned away before the key
    // file is read.
    if (copy_word(path, sizeof path, words[0]) < 0) {
        return fail();
    }
    const int32_t challenge_len = copy_word(text, sizeof text, words[1]);
    if (challenge_len < 0) {
        return fail();
    }
    if (count >= 4 && word_length(words[3], sizeof text) < 0) {
        return fail();
    }
    // A challenge that is no base64 has no decoded length to check it by.
    int32_t n = 0;
    if (base64_decode(text, static_cast<uint32_t>(challenge_len), challenge, &n) != 0) {
        return fail();
    }
    int32_t index = -1;
    if (count >= 3 && parse_index(words[2], &index) != 0) {
        return fail();
    }

    make_nonce(crc_in);
    if (count >= 4) {
        // Every byte the decoder stores, a started one included, takes the
        // place of the nonce byte at its position; a short word replaces only
        // the leading bytes. Bytes past the twelfth are overwritten below or
        // lie beyond what the CRC covers.
        const int32_t nonce_len = copy_word(text, sizeof text, words[3]);
        base64_decode(text, static_cast<uint32_t>(nonce_len), crc_in, nullptr);
    }

    if (load_key_record(path, index, answer) != static_cast<int>(KEY_RECORD_SIZE)) {
        return fail();
    }
    const auto start = static_cast<uint16_t>(answer[8] << 8 | answer[9]);
    memcpy(crc_in + NONCE_SIZE, challenge, static_cast<size_t>(n));
    const uint16_t crc = crc16_update(crc_in, NONCE_SIZE + static_cast<uint32_t>(n), start);
    answer[8] = static_cast<uint8_t>(crc >> 8);
    answer[9] = static_cast<uint8_t>(crc);
    memcpy(answer + 10, crc_in, NONCE_SIZE);

    int32_t len = 0;
    base64_encode(answer, F1_ANSWER_SIZE, text, &len);
    out_text("\nf1rsp:");
    out_bytes(text, static_cast<uint32_t>(len));
    out_text("\n");
    return 0;
}
