// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/fixtures.h"

#include "codec/formats.h"

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives tests scratch folders, files of reproducible key records, and ways to look at the process
// and the file system around them. temp_dir owns a folder from construction to destruction;
// write_file and read_file move whole files through bytes, which make_records fills and record_at
// cuts up again. Setup that cannot work, such as a file that cannot be written or a port that
// cannot be had, aborts the test program rather than reporting to the caller. free_loopback_port
// tries random ports with bindable before it asks the kernel for one.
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
    // A test may have taken permissions away from the folder, and removal needs them back. The
    // error_code overloads keep a failure from throwing out of the destructor.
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
    // One generator runs through the records in order, so a seed gives the same bytes each time
    // and a smaller count gives a prefix of a larger one.
    std::mt19937 rng(seed);
    bytes out(static_cast<size_t>(count) * KEY_RECORD_SIZE);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* r = out.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE;
        // The record number in the last four id bytes keeps the ids distinct.
        for (uint32_t k = 0; k < RECORD_ID_SIZE - 4; k++) {
            r[RECORD_ID_OFFSET + k] = static_cast<uint8_t>(rng());
        }
        store32_be(r + RECORD_ID_OFFSET + RECORD_ID_SIZE - 4, i);
        for (uint32_t k = 0; k < CRC_SEED_SIZE; k++) {
            r[CRC_SEED_OFFSET + k] = static_cast<uint8_t>(rng());
        }
    }
    return out;
}

// i must name a whole record in file, as the range is not checked.
bytes record_at(const bytes& file, uint32_t i)
{
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(i) * KEY_RECORD_SIZE;
    return bytes(at, at + KEY_RECORD_SIZE);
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

namespace {

// The first port of the kernel's ephemeral range, from which it picks the
// ports of outgoing connections.
int ephemeral_start()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in force when the file cannot be opened.
    int low = 32768;
    range >> low;
    return low;
}

// The probe's socket is closed at once, so the port is free but not reserved for the caller.
bool bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound;
}

}  // namespace

int free_loopback_port()
{
    // Below the ephemeral range: a port the kernel chose for us would be
    // one it may give next to any test's outgoing connection (thousands of
    // them, when tests run side by side) before the server binds it.
    static std::mt19937 pick{std::random_device{}()};
    const int end = ephemeral_start();
    // Asks for at least 1,001 candidates: an end of 32768 gives 10000 to 32767.
    if (end > 11000) {
        std::uniform_int_distribution<int> port(10000, end - 1);
        for (int i = 0; i < 1000; i++) {
            if (const int p = port(pick); bindable(p)) {
                return p;
            }
        }
    }
    // Port 0 lets the kernel choose, and getsockname tells which it chose.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!bound) {
        std::cerr << "no free loopback port\n";
        std::abort();
    }
    return ntohs(a.sin_port);
}
