// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Files of the checking side: read whole up to a bound, and written so that
// no reader ever sees half a file.
#pragma once

#include <cstddef>
#include <string>

#include "bytes/bytes.h"

// The whole file; input_error when it cannot be read or holds more than
// `limit` bytes.
byte_string read_file(const std::string& path, size_t limit);

// Why `path` cannot be read (or written, `write`) after `error`, as a
// message that says what to do: for a folder that does not exist, that
// folder; for a permission denied, who owns the file or the folder in the
// way, its mode, and whom this process runs as.
std::string cannot_use(const std::string& path, int error, bool write);

// Whom this process runs as, and in which groups: "_keyresp (groups
// _keyresp,softhsm)".
std::string running_as();

// input_error when `path` exists: "use --force to replace it".
void refuse_existing(const std::string& path);

// Writes `content` beside `path` (mode 0600), flushes it to the device and
// puts it in place: with `force` by renaming over what is there, without
// by linking, which fails on a name that exists by then.
void write_new_file(const std::string& path, const byte_string& content, bool force);
