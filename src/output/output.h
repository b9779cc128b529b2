// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Standard output of keyresp. Everything the program prints (the echo, the
// version line, every answer and failure line) goes through this one small
// writer: a fixed buffer, handed to write(2) when it is full and once when
// the request ends. No formatter is involved, so the bytes are exactly the
// ones given, in order.
#pragma once

#include <cstdint>

// One write carries the whole output, echo included, of an f1 or f2
// request with its longest words, or of an f3 request with a 4096-bit
// signature and a message of up to about 1,200 bytes. The size also keeps
// all of the program's writable data on one page: a second one would cost
// a page fault and a zeroed page on every request, more than the extra
// writes of a longer echo.
inline constexpr uint32_t OUTPUT_BUFFER_SIZE = 2048;

// Whether descriptor 1 is open. With it closed, the next file the program
// opens would become descriptor 1 and receive the answer, so a request
// that finds it closed opens nothing and ends at once.
bool output_is_open();

// Appends `len` bytes, writing the buffer out whenever it fills.
void out_bytes(const char* bytes, uint32_t len);

// Appends the characters of a NUL-terminated text, without the NUL.
void out_text(const char* text);

// Appends the characters of a NUL-terminated word and one blank: the echo.
void out_word(const char* word);

// Writes out what is buffered, across partial writes and interrupted ones.
// Returns 0 when every byte given since the last flush reached descriptor
// 1, or -1 when a write failed (a closed descriptor, a full device); bytes
// given after such a failure are dropped, and the next flush starts clean.
// A reader that has gone away raises SIGPIPE, which ends the process.
int out_flush();
