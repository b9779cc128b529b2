// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "codec/base64.h"

const char BASE64_ALPHABET[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
    'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
    'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

const uint8_t BASE64_DECODE_TABLE[80] = {
    0x3E, 0xFF, 0xFF, 0xFF, 0x3F, 0x34, 0x35, 0x36,  // + , - . / 0 1 2
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0xFF,  // 3 4 5 6 7 8 9 :
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01,  // ; < = > ? @ A B
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  // C D E F G H I J
    0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,  // K L M N O P Q R
    0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,  // S T U V W X Y Z
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1A, 0x1B,  // [ \ ] ^ _ ` a b
    0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23,  // c d e f g h i j
    0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B,  // k l m n o p q r
    0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33,  // s t u v w x y z
};

static char sextet(uint32_t v)
{
    return BASE64_ALPHABET[v & 0x3F];
}

int32_t base64_encode(const uint8_t* in, uint32_t count, char* text,
                      int32_t* text_len)
{
    uint32_t o = 0;
    uint32_t i = 0;
    // Each whole group of three bytes gives four characters.
    for (; count - i >= 3; i += 3) {
        const uint32_t b0 = in[i];
        const uint32_t b1 = in[i + 1];
        const uint32_t b2 = in[i + 2];
        text[o++] = sextet(b0 >> 2);
        text[o++] = sextet((b0 << 4) | (b1 >> 4));
        text[o++] = sextet((b1 << 2) | (b2 >> 6));
        text[o++] = sextet(b2);
    }
    // A last group of one or two bytes is padded to four characters; with
    // no bytes at all the text stays empty.
    switch (count - i) {
    case 1: {
        const uint32_t b0 = in[i];
        text[o++] = sextet(b0 >> 2);
        text[o++] = sextet(b0 << 4);
        text[o++] = '=';
        text[o++] = '=';
        break;
    }
    case 2: {
        const uint32_t b0 = in[i];
        const uint32_t b1 = in[i + 1];
        text[o++] = sextet(b0 >> 2);
        text[o++] = sextet((b0 << 4) | (b1 >> 4));
        text[o++] = sextet(b1 << 2);
        text[o++] = '=';
        break;
    }
    default:
        break;
    }
    if (text_len != nullptr) {
        *text_len = static_cast<int32_t>(o);
    }
    return 0;
}

// The 6-bit value of a character, or BASE64_INVALID for one outside the
// alphabet, "=" included.
static uint8_t sextet_value(char c)
{
    const uint32_t k = static_cast<uint8_t>(c) - uint32_t{BASE64_DECODE_FIRST};
    return k < sizeof BASE64_DECODE_TABLE ? BASE64_DECODE_TABLE[k] : BASE64_INVALID;
}

int32_t base64_decode(const char* text, uint32_t len, uint8_t* out,
                      int32_t* out_len)
{
    uint32_t j = 0;
    uint32_t i = 0;
    // Whole groups of four characters that end before the last character
    // are decoded four at a time: no padding test can apply to them (it
    // looks only at the group that the last four characters form). A group
    // with an "=" or a character outside the alphabet is left to the loop
    // below, which starts it afresh, character by character.
    for (; len - i > 4; i += 4, j += 3) {
        const uint8_t v0 = sextet_value(text[i]);
        const uint8_t v1 = sextet_value(text[i + 1]);
        const uint8_t v2 = sextet_value(text[i + 2]);
        const uint8_t v3 = sextet_value(text[i + 3]);
        if (((v0 | v1 | v2 | v3) & 0x80) != 0) {
            break;
        }
        out[j] = static_cast<uint8_t>(v0 << 2 | v1 >> 4);
        out[j + 1] = static_cast<uint8_t>(v1 << 4 | v2 >> 2);
        out[j + 2] = static_cast<uint8_t>(v2 << 6 | v3);
    }
    for (; i < len; i++) {
        const uint8_t ch = static_cast<uint8_t>(text[i]);
        if (ch == '=') {
            break;
        }
        if (ch < BASE64_DECODE_FIRST || ch > BASE64_DECODE_LAST) {
            return 1;
        }
        const uint8_t v = BASE64_DECODE_TABLE[ch - BASE64_DECODE_FIRST];
        if (v == BASE64_INVALID) {
            return 1;
        }
        // Each output byte is assembled in place: its high bits are stored
        // as soon as a character supplies them. A correctly padded tail
        // starts no byte that the following "=" would leave unfinished.
        switch (i & 3) {
        case 0:
            out[j] = static_cast<uint8_t>(v << 2);
            break;
        case 1:
            out[j] = static_cast<uint8_t>(out[j] | (v >> 4));
            j++;
            if (!(i == len - 3 && text[len - 2] == '=')) {
                out[j] = static_cast<uint8_t>(v << 4);
            }
            break;
        case 2:
            out[j] = static_cast<uint8_t>(out[j] | ((v >> 2) & 0x0F));
            j++;
            if (!(i == len - 2 && text[len - 1] == '=')) {
                out[j] = static_cast<uint8_t>(v << 6);
            }
            break;
        default:
            out[j] = static_cast<uint8_t>(out[j] | v);
            j++;
            break;
        }
    }
    if (out_len != nullptr) {
        *out_len = static_cast<int32_t>(j);
    }
    return 0;
}
