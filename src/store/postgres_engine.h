// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on PostgreSQL through libpq: one connection, statements with
// bound parameters in text form, READ COMMITTED transactions whose rows
// are locked where two checks could meet.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/sql.h"

// `url` is a libpq connection URI (postgresql://...), several hosts
// included. store_failure(unavailable) when no server answers.
// Every wait on the server (connecting, each statement, a lock) ends
// after `timeout` as store_fault::unavailable; the connection is then
// given up. A server that takes writes on a lower timeline than this
// process reached before on the same cluster (a former leader leading
// again, what the later one committed gone) is refused as unavailable,
// until the process restarts.
// Whether a libpq connection string (a postgresql:// URL or keyword=value
// words) sets a password, which open_postgres refuses.
bool holds_password(const std::string& url);

std::unique_ptr<sql_connection> open_postgres(const std::string& url,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
