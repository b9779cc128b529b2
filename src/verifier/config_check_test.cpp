// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/config_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "files/fleet_key.h"
#include "store/store.h"
#include "support/fixtures.h"

namespace {

// A store of one fleet, its key, and another fleet's key; the problems of
// each configuration the dry run is given, as a start would meet them.
TEST(ConfigCheck, EveryKeyAndTheStoreAreToldAsAStartWouldMeetThem)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const std::string key = dir.file("fleet.key");
    const std::string other = dir.file("other.key");
    make_fleet_key(key, false);
    make_fleet_key(other, false);
    store::open(url, true)->bind_fleet(fleet(read_fleet_key(key)), true);
    const std::string loose = dir.file("loose.key");
    std::filesystem::copy_file(key, loose);
    chmod(loose.c_str(), 0644);

    const struct {
        std::vector<std::string> keys;
        std::string store;
        std::vector<std::string> problems;  // the start of each line, in order
    } rows[] = {
        {{key}, url, {}},
        {{key, dir.file("missing.key")}, url, {dir.file("missing.key")}},
        {{dir.file("missing.key"), loose}, url, {dir.file("missing.key"), loose}},  // every key, not the first
        {{other}, url, {""}},  // another fleet's key: the store refuses it
        // The fleet's own key missing: the store is not judged by the rest
        // (it would be called another fleet's).
        {{dir.file("missing.key"), other}, url, {dir.file("missing.key")}},
        {{key}, "sqlite:" + dir.file("none.db"), {""}},  // no store there
    };
    for (const auto& r : rows) {
        verifier_config c;
        c.fleet_keys = r.keys;
        c.store_url = r.store;
        const std::vector<std::string> said = config_problems(c);
        ASSERT_EQ(said.size(), r.problems.size()) << r.keys.back() << " " << r.store << ": "
                                                   << (said.empty() ? "" : said.front());
        for (size_t i = 0; i < said.size(); i++) {
            EXPECT_EQ(said[i].rfind(r.problems[i], 0), 0u) << said[i];
        }
    }
    // A reload opens the files only: a token's URI waits for a start.
    EXPECT_EQ(unusable_key_files({key, "pkcs11:token=x;object=y?module-path=/nonexistent.so"}),
              std::vector<std::string>{});
    EXPECT_EQ(unusable_key_files({key, loose}).size(), 1u);
}

}  // namespace
