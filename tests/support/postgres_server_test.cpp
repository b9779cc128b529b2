// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The test support's own server: one that will not stop in time must not
// end a test program whose tests passed.
#include "support/postgres_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>

namespace {

TEST(PostgresServer, AFrozenServerStillStopsWithinItsBoundsAndNothingAborts)
{
    postgres_options options;
    options.stop_wait_s = 2;
    postgres_server pg(options);
    std::ifstream pid_file(pg.dir() + "/data/postmaster.pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    pg.freeze(true);  // no signal is acted on: each stop waits its bound out
    const auto started = std::chrono::steady_clock::now();
    pg.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_NE(kill(pid, 0), 0) << "the postmaster is still there";
}

}  // namespace
