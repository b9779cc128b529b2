// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/fleet_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bytes/error.h"
#include "files/files.h"
#include "fleet/keys.h"

void make_fleet_key(const std::string& path, bool force)
{
    write_new_file(path, random_bytes(FLEET_KEY_SIZE), force);
}

secret_bytes read_secret_file(const std::string& path, size_t limit, const std::string& what)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        input_error(cannot_use(path, errno, false));
    }
    // Read straight into locked memory: a buffer on the way would be one
    // more copy of the secret to wipe. One byte more than the limit tells
    // a longer file.
    secret_bytes secret(limit + 1);
    size_t got = 0;
    struct stat st{};
    bool failed = fstat(fd, &st) != 0;
    while (!failed && got < secret.size()) {
        const ssize_t n = read(fd, secret.data() + got, secret.size() - got);
        if (n == 0) {
            break;
        }
        if (n < 0 && errno != EINTR) {
            failed = true;
        }
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    const int error = errno;
    close(fd);
    if (failed) {
        input_error(path + ": " + std::strerror(error));
    }
    // As ssh does with a private key: a secret others may read may already
    // be someone else's, and one that others or its group may write may
    // have been replaced by theirs; either is refused before it is used.
    // Its group may read it (the service's own, say).
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if ((st.st_mode & S_IRWXO) != 0) {
        input_error(path + ": others may read or write " + what + " (mode " + mode + "); chmod o= " + path +
                    ", and make a new one if it may have been read");
    }
    if ((st.st_mode & S_IWGRP) != 0) {
        input_error(path + ": its group may write " + what + " (mode " + mode + "); chmod g-w " + path +
                    ", and make a new one if it may have been replaced");
    }
    secret.resize(got);
    return secret;
}

secret_bytes read_fleet_key(const std::string& path)
{
    secret_bytes key = read_secret_file(path, FLEET_KEY_SIZE, "the fleet key");
    const size_t got = key.size();
    if (got != FLEET_KEY_SIZE) {
        input_error(path + ": " + (got > FLEET_KEY_SIZE ? "more than " : "") + std::to_string(std::min(got, FLEET_KEY_SIZE)) +
                    " bytes is not a fleet key (" + std::to_string(FLEET_KEY_SIZE) +
                    " bytes, made by keyresp-admin fleet-key)");
    }
    return key;
}
