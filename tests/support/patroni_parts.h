// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the files of the Patroni cluster's support share and no test needs.
#pragma once

#include <pwd.h>

#include <string>

namespace patroni_parts {

// The page whose blocks configure the cluster.
inline const std::string PAGE = "docs/operating.md";

// Aborts the test program, saying why: no test goes on without its cluster.
[[noreturn]] void give_up(const std::string& why);

// The user postgres, when this runs as root (Patroni and PostgreSQL then run
// as it); else none.
const passwd* postgres_user();

}  // namespace patroni_parts
