// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Files that tests make and look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// A fresh folder below /tmp, removed with everything in it when it goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);

// `count` records of pseudo-random bytes from `seed`, with distinct record_ids.
bytes make_records(uint32_t count, uint32_t seed);

// Record i of a key-record file's bytes.
bytes record_at(const bytes& file, uint32_t i);

// The number of descriptors this process has open.
size_t open_descriptors();

// A loopback TCP port that nothing listens on just now, outside the range
// the kernel takes outgoing connections' ports from; aborts the test
// program when there is none.
int free_loopback_port();

// The modification time in nanoseconds.
int64_t mtime_ns(const std::string& path);
