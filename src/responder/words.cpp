#include "responder/words.h"

#include <cstring>

bool copy_word(char* dst, size_t cap, const char* word)
{
    const size_t len = strlen(word);
    if (len >= cap) {
        return false;
    }
    memcpy(dst, word, len + 1);
    return true;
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
