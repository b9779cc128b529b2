// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet that the service's fuzz targets ask: a real SQLite store in a
// fresh folder (below /dev/shm when there is one, so that commits cost no
// disk), one unit SN-1, a check token and an admin token, and the api on
// it. Made once a process, removed when it ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "access/token.h"
#include "bytes/bytes.h"
#include "fleet/keys.h"
#include "verifier/api.h"

struct fuzz_fleet {
    std::string dir;
    std::string check_authorization;  // "Bearer ..." of each role
    std::string admin_authorization;
    std::unique_ptr<api> service;
};

inline fuzz_fleet& the_fuzz_fleet()
{
    static fuzz_fleet* made = [] {
        auto* f = new fuzz_fleet;
        const std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = parent + "/keyresp-fuzz-XXXXXX";
        f->dir = mkdtemp(pattern.data());
        std::atexit([] { std::filesystem::remove_all(the_fuzz_fleet().dir); });
        const std::string url = "sqlite:" + f->dir + "/fleet.db";
        const byte_string key = random_bytes(FLEET_KEY_SIZE);
        {
            auto st = store::open(url, true);
            const fleet fl(key);
            st->bind_fleet(fl, true);
            st->register_unit("SN-1", st->reserve_unit_number("SN-1", false), 1024, false);
            for (const char* role : {"check", "admin"}) {
                const byte_string id = random_bytes(8);
                const byte_string secret = random_bytes(32);
                const std::string token = make_token(id, secret);
                st->add_token({to_hex(id), role, role, secret_hash(to_hex(secret)), std::nullopt, 0}, clock_ms());
                (std::string(role) == "check" ? f->check_authorization : f->admin_authorization) = "Bearer " + token;
            }
        }
        api_settings settings;
        settings.unit_challenges_per_minute = 100000;
        // No pruning thread: the targets prune now and then themselves, so
        // that the store stays small over millions of runs.
        settings.prune_after_s = 0;
        settings.challenge_ttl_s = 1;
        f->service = std::make_unique<api>(url, fleet_source(key), settings);
        return f;
    }();
    return *made;
}

// Every so many runs, the challenges that expired go.
inline void prune_now_and_then()
{
    static unsigned runs = 0;
    if (++runs % 256 == 0) {
        the_fuzz_fleet().service->prune_once();
    }
}
