// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/f1.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/crc16.h"
#include "codec/formats.h"
#include "output/output.h"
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
    char text[F1_WORD_MAX + 1];         // word 1, then word 3, then the answer's text
    uint8_t challenge[F1_WORD_MAX + 1];  // 63 characters decode to at most 48 stored bytes
    uint8_t crc_in[F1_WORD_MAX + 1];     // the nonce, then the challenge behind it
    uint8_t answer[F1_ANSWER_SIZE];      // the record, then the f1 answer over it

    if (count < 2) {
        return -1;
    }
    // Words that do not fit their buffers are turned away before the key
    // file is read. The path needs no buffer: it is opened where it stands,
    // once its length is known to be within bounds.
    const char* path = words[0];
    if (word_length(path, KEY_PATH_MAX + 1) < 0) {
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

    // The answer is built over the record: its record_id stays in place, the
    // CRC takes the crc_seed's, and the nonce follows.
    if (load_key_record(path, pick_record_index(index), answer) != static_cast<int>(KEY_RECORD_SIZE)) {
        return fail();
    }
    const uint16_t start = load16_be(answer + CRC_SEED_OFFSET);
    memcpy(crc_in + NONCE_SIZE, challenge, static_cast<size_t>(n));
    const uint16_t crc = crc16_update(crc_in, NONCE_SIZE + static_cast<uint32_t>(n), start);
    store16_be(answer + F1_ANSWER_CRC_OFFSET, crc);
    memcpy(answer + F1_ANSWER_NONCE_OFFSET, crc_in, NONCE_SIZE);

    int32_t len = 0;
    base64_encode(answer, F1_ANSWER_SIZE, text, &len);
    out_text("\nf1rsp:");
    out_bytes(text, static_cast<uint32_t>(len));
    out_text("\n");
    return 0;
}
