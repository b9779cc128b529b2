// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/fleet_key.h"

#include <sys/stat.h>

#include <cstdio>

#include "bytes/error.h"
#include "files/files.h"
#include "fleet/keys.h"

void make_fleet_key(const std::string& path, bool force)
{
    write_new_file(path, random_bytes(FLEET_KEY_SIZE), force);
}

byte_string read_fleet_key(const std::string& path)
{
    // As ssh does with a private key: a key others may read may already be
    // someone else's, and is refused before it is used. Its group may read
    // it (the service's own, say).
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        input_error(path + ": others may read or write the fleet key (mode " + mode + "); chmod o= " + path +
                    ", and make a new fleet if it may have been read");
    }
    byte_string key = read_file(path, FLEET_KEY_SIZE);
    if (key.size() != FLEET_KEY_SIZE) {
        input_error(path + ": " + std::to_string(key.size()) + " bytes is not a fleet key (" +
                    std::to_string(FLEET_KEY_SIZE) + " bytes, made by keyresp-admin fleet-key)");
    }
    return key;
}
