// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/patroni_parts.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace patroni_parts {

void give_up(const std::string& why)
{
    std::cerr << "patroni_cluster: " << why << "\n";
    std::abort();
}

const passwd* postgres_user()
{
    return geteuid() == 0 ? getpwnam("postgres") : nullptr;
}

}  // namespace patroni_parts
