// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/fleet_key.h"

#include "bytes/error.h"
#include "files/files.h"
#include "fleet/keys.h"

void make_fleet_key(const std::string& path, bool force)
{
    write_new_file(path, random_bytes(FLEET_KEY_SIZE), force);
}

byte_string read_fleet_key(const std::string& path)
{
    byte_string key = read_file(path, FLEET_KEY_SIZE);
    if (key.size() != FLEET_KEY_SIZE) {
        input_error(path + ": " + std::to_string(key.size()) + " bytes is not a fleet key (" +
                    std::to_string(FLEET_KEY_SIZE) + " bytes, made by keyresp-admin fleet-key)");
    }
    return key;
}
