// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on SQLite: one file in WAL mode, synchronous=FULL so that a
// committed transaction survives the process and the machine, a busy
// timeout so that several processes share the file.
#pragma once

#include <memory>
#include <string>

#include "store/sql.h"

// store_failure(unavailable) when the file cannot be opened; without
// `create` a missing file is refused rather than made.
std::unique_ptr<sql_connection> open_sqlite(const std::string& path, bool create);
