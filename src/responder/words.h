// Reading the command words that f1 and f2 take: bounded copies into the
// command's own buffers, and record indices read the way atoi reads them.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `word` with its NUL into `dst` of `cap` bytes. Returns false, with
// nothing copied, when the word does not fit.
bool copy_word(char* dst, size_t cap, const char* word);

// Reads a record index as atoi does: leading white space, an optional sign,
// then decimal digits up to the first other character; no digits give 0.
// Returns 0 with the value in `*index`, or -1, leaving `*index` alone, when
// the value lies outside the signed 32-bit range.
int parse_index(const char* word, int32_t* index);
