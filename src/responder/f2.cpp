// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/f2.h"

#include <cstdint>

#include "codec/base64.h"
#include "codec/formats.h"
#include "output/output.h"
#include "responder/key_record_file.h"
#include "responder/random_source.h"
#include "responder/words.h"

static int fail()
{
    out_text("\nf2rsp:faild\n");
    return -1;
}

int cmd_f2(int count, char* const* words)
{
    uint8_t record[KEY_RECORD_SIZE];
    char text[base64_encoded_len(KEY_RECORD_SIZE)];

    if (count <= 0) {
        return -1;
    }
    // The path needs no buffer: it is opened where it stands, once its
    // length is known to be within bounds.
    const char* path = words[0];
    if (word_length(path, KEY_PATH_MAX + 1) < 0) {
        return fail();
    }
    int32_t index = -1;
    if (count >= 2 && parse_index(words[1], &index) != 0) {
        return fail();
    }
    if (load_key_record(path, pick_record_index(index), record) != static_cast<int>(KEY_RECORD_SIZE)) {
        return fail();
    }
    int32_t len = 0;
    base64_encode(record, KEY_RECORD_SIZE, text, &len);
    out_text("\nf2rsp:");
    out_bytes(text, static_cast<uint32_t>(len));
    out_text("\n");
    return 0;
}
