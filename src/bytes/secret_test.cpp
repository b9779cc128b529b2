// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "bytes/secret.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

// The kernel's count of this process's locked memory, in kB.
long locked_kb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool mapped(const void* p)
{
    unsigned char resident = 0;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) / page * page);
    return mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

// The kernel is the judge: a held secret counts as locked memory, and once
// released its pages are no longer in the address space for anything to
// read. Two secrets never share a page, so one's release leaves the other
// locked.
TEST(SecretBytes, LockedWhileHeldAndGoneAfter)
{
    const long before = locked_kb();
    ASSERT_GE(before, 0);
    const auto page_kb = sysconf(_SC_PAGESIZE) / 1024;
    const uint8_t* first_bytes = nullptr;
    {
        secret_bytes first(32, 0x5a);
        first_bytes = first.data();
        {
            const secret_bytes second(first);
            EXPECT_NE(second.data(), first.data());
            EXPECT_EQ(second, first);
            EXPECT_EQ(locked_kb() - before, 2 * page_kb);
        }
        EXPECT_EQ(locked_kb() - before, page_kb) << "the first secret's page stays locked";
        EXPECT_TRUE(mapped(first_bytes));
    }
    EXPECT_EQ(locked_kb(), before);
    EXPECT_FALSE(mapped(first_bytes));
}

TEST(SecretBytes, GrowsAcrossPagesAndMoves)
{
    secret_bytes s;
    for (int i = 0; i < 10000; i++) {
        s.push_back(static_cast<uint8_t>(i));
    }
    secret_bytes moved = std::move(s);
    ASSERT_EQ(moved.size(), 10000U);
    EXPECT_EQ(moved[9999], static_cast<uint8_t>(9999));
}

}  // namespace
