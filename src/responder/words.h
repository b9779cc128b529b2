// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Reading the command words that f1 and f2 take: bounded copies into the
// command's own buffers, and record indices read the way atoi reads them.
#pragma once

#include <cstddef>
#include <cstdint>

// The length of `word` when it is shorter than `cap`, so that it fits a
// buffer of `cap` bytes with its NUL; -1 otherwise. Reads at most `cap`
// characters, however long the word is.
int32_t word_length(const char* word, uint32_t cap);

// Copies `word` with its NUL into `dst` of `cap` bytes and returns its
// length, or returns -1 when the word does not fit; `dst` then holds the
// first `cap` characters and no NUL, and no word. Reads and writes at most
// `cap` bytes.
int32_t copy_word(char* dst, uint32_t cap, const char* word);

// Reads a record index as atoi does: leading white space, an optional sign,
// then decimal digits up to the first other character; no digits give 0.
// Returns 0 with the value in `*index`, or -1, leaving `*index` alone, when
// the value lies outside the signed 32-bit range.
int parse_index(const char* word, int32_t* index);
