// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on SQLite: one file in WAL mode, synchronous=FULL so that a
// committed transaction survives the process and the machine, a busy
// timeout so that several processes share the file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/sql.h"

// store_failure(unavailable) when the file cannot be opened; without
// `create` a missing file is refused rather than made.
// `create` makes a missing file, mode 0600 (SQLite's journal files take
// the same). A file that exists is only written to once it holds the
// table `ours` (when given): a file of something else, or an empty one, is
// refused as input_error and left as it was. `busy_timeout` bounds the
// wait for another process's write lock.
std::unique_ptr<sql_connection> open_sqlite(const std::string& path, bool create, const char* ours = nullptr,
                                            std::chrono::milliseconds busy_timeout = std::chrono::seconds(30));

// Copies the store at `from` into a new file `to` (mode 0600; an existing
// one is refused) with SQLite's online backup: a consistent snapshot of
// one moment, taken while other processes go on writing. A copy that
// fails is removed.
void backup_sqlite(const std::string& from, const std::string& to,
                   std::chrono::milliseconds busy_timeout = std::chrono::seconds(30));
