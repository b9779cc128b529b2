// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/words.h"

// Four bytes a step, like copy_word: the key-file path is measured on
// every f1 and f2 request.
int32_t word_length(const char* word, uint32_t cap)
{
    uint32_t i = 0;
    for (; cap - i >= 4; i += 4) {
        if (word[i] == '\0') {
            return static_cast<int32_t>(i);
        }
        if (word[i + 1] == '\0') {
            return static_cast<int32_t>(i + 1);
        }
        if (word[i + 2] == '\0') {
            return static_cast<int32_t>(i + 2);
        }
        if (word[i + 3] == '\0') {
            return static_cast<int32_t>(i + 3);
        }
    }
    for (; i < cap; i++) {
        if (word[i] == '\0') {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// One pass that copies and looks for the NUL at once, four bytes a step:
// paths are copied on every f1 and f2 request.
int32_t copy_word(char* dst, uint32_t cap, const char* word)
{
    uint32_t i = 0;
    for (; cap - i >= 4; i += 4) {
        if ((dst[i] = word[i]) == '\0') {
            return static_cast<int32_t>(i);
        }
        if ((dst[i + 1] = word[i + 1]) == '\0') {
            return static_cast<int32_t>(i + 1);
        }
        if ((dst[i + 2] = word[i + 2]) == '\0') {
            return static_cast<int32_t>(i + 2);
        }
        if ((dst[i + 3] = word[i + 3]) == '\0') {
            return static_cast<int32_t>(i + 3);
        }
    }
    for (; i < cap; i++) {
        if ((dst[i] = word[i]) == '\0') {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int parse_index(const char* word, int32_t* index)
{
    const char* p = word;
    while (is_space(*p)) {
        p++;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // The magnitude stops growing once it is out of range, so any number
    // of digits is read without overflow.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    bool out_of_range = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (!out_of_range) {
            magnitude = magnitude * 10 + (*p - '0');
            out_of_range = magnitude > limit;
        }
    }
    if (out_of_range) {
        return -1;
    }
    *index = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return 0;
}
