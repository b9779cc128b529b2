// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Bytes that must not outlive their use nor leave the process: the fleet
// key and the keys derived from it. Each allocation takes pages of its own,
// locked in memory (never written to swap), left out of core dumps, and
// zeroed before they are given back. Pages of their own, because a lock is
// per page and not counted: unlocking one secret must not unlock another
// that shares its page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// `n` bytes on fresh pages; std::bad_alloc when there are none. The lock
// is asked for and not insisted on: past RLIMIT_MEMLOCK the bytes are
// still kept out of core dumps and zeroed on release.
void* secret_allocate(size_t n);
// Zeroes the `n` bytes at `p` (from secret_allocate(n)) and gives back
// their pages.
void secret_release(void* p, size_t n) noexcept;

template <typename T>
struct secret_allocator {
    using value_type = T;
    secret_allocator() = default;
    template <typename U>
    secret_allocator(const secret_allocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(secret_allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { secret_release(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const secret_allocator<U>&) const noexcept
    {
        return true;
    }
};

using secret_bytes = std::vector<uint8_t, secret_allocator<uint8_t>>;
