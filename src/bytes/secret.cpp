// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "bytes/secret.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

size_t whole_pages(size_t n)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

void* secret_allocate(size_t n)
{
    const size_t size = whole_pages(n == 0 ? 1 : n);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // The system call itself: AddressSanitizer turns mlock() into a no-op,
    // and its build must hold the key as the release build does.
    (void)syscall(SYS_mlock, p, size);
    (void)madvise(p, size, MADV_DONTDUMP);
    return p;
}

void secret_release(void* p, size_t n) noexcept
{
    if (p == nullptr) {
        return;
    }
    const size_t size = whole_pages(n == 0 ? 1 : n);
    // explicit_bzero is not removed as a store to memory about to go.
    explicit_bzero(p, size);
    munmap(p, size);
}
