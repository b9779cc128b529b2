// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/fixtures.h"

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>

temp_dir::temp_dir()
{
    char name[] = "/tmp/keyresp-test-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::abort();
    }
    path_ = name;
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const bytes& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!f) {
        std::abort();
    }
}

bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes make_records(uint32_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes out(static_cast<size_t>(count) * 10);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* r = out.data() + static_cast<size_t>(i) * 10;
        // The record number in the last four id bytes keeps the ids distinct.
        for (int k = 0; k < 4; k++) {
            r[k] = static_cast<uint8_t>(rng());
        }
        r[4] = static_cast<uint8_t>(i >> 24);
        r[5] = static_cast<uint8_t>(i >> 16);
        r[6] = static_cast<uint8_t>(i >> 8);
        r[7] = static_cast<uint8_t>(i);
        r[8] = static_cast<uint8_t>(rng());
        r[9] = static_cast<uint8_t>(rng());
    }
    return out;
}

bytes record_at(const bytes& file, uint32_t i)
{
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(i) * 10;
    return bytes(at, at + 10);
}

int64_t mtime_ns(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}
