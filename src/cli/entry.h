// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The process entry: echo of the argument vector, the version switch and
// the choice of one command handler by the command word.
#pragma once

// "-v" prints KEYRESP_VERSION, which the build defines from the project's
// version.

// Writes each of the first `count` words followed by one blank, with no
// line end, so that an answer line's leading newline follows directly.
void print_args(int count, char* const* words);

// The whole of `main`: echoes, dispatches, writes the output out, and
// returns the exit status: a handler's result, or -1 (exit status 255) when
// descriptor 1 is closed or the output could not be written.
int keyresp_main(int argc, char* const* argv);
