// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/fleet_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bytes/error.h"
#include "fleet/keys.h"
#include "support/fixtures.h"

namespace {

// Exercises the fleet key file against a real file system: making, reading back, replacing, and
// refusal by size or by mode. Each test works in its own temp_dir, and refusals are seen as an
// admin_error whose message is checked where the wording matters to the user.
TEST(AdminFleetKey, MadePrivateAndReadBack)
{
    temp_dir dir;
    const std::string path = dir.file("fleet.key");
    make_fleet_key(path, false);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const secret_bytes key = read_fleet_key(path);
    EXPECT_EQ(key.size(), FLEET_KEY_SIZE);
    EXPECT_THROW(make_fleet_key(path, false), admin_error);  // never replaced by accident
    // The refused call must also have left the first key's bytes untouched.
    EXPECT_EQ(read_fleet_key(path), key);
    make_fleet_key(path, true);
    EXPECT_NE(read_fleet_key(path), key);
}

TEST(AdminFleetKey, OnlyAFileOfTheKeysSizeIsOne)
{
    temp_dir dir;
    for (const size_t size : {size_t{0}, size_t{31}, size_t{33}, size_t{4096}}) {
        write_file(dir.file("k"), bytes(size, 7));
        try {
            read_fleet_key(dir.file("k"));
            // Reached only if the read returned, so it names the size that was wrongly taken.
            ADD_FAILURE() << size;
        } catch (const admin_error& e) {
            EXPECT_NE(e.message.find(dir.file("k")), std::string::npos) << e.message;
        }
    }
    // Fails at the open, before there is a size to check.
    EXPECT_THROW(read_fleet_key(dir.file("missing")), admin_error);
}

// Read by its group (the service's) is fine; read or written by others, or
// written by its group, is refused with what to do.
TEST(AdminFleetKey, AKeyOthersMayReadOrItsGroupWriteIsRefused)
{
    temp_dir dir;
    const std::string path = dir.file("fleet.key");
    make_fleet_key(path, false);
    const struct {
        mode_t mode;
        const char* refused;  // "" for taken
    } cases[] = {{0600, ""},
                 {0640, ""},
                 {0400, ""},
                 {0440, ""},
                 {0660, "its group may write the fleet key (mode 0660); chmod g-w "},
                 {0620, "its group may write the fleet key (mode 0620); chmod g-w "},
                 {0644, "others may read or write"},
                 {0604, "others may read or write"},
                 {0602, "others may read or write"},
                 {0601, "others may read or write"},
                 {0666, "others may read or write"}};
    // The same file goes through every mode, so the key's content stays constant and the mode
    // alone decides. 0666 breaks both rules and expects the message about others, since that check
    // comes first.
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        try {
            EXPECT_EQ(read_fleet_key(path).size(), FLEET_KEY_SIZE);
            EXPECT_STREQ(c.refused, "") << std::oct << c.mode;
        } catch (const admin_error& e) {
            // Must come before the search below: an empty string is found in any message, so a
            // mode that should be accepted would otherwise pass when refused.
            EXPECT_NE(std::string(c.refused), "") << std::oct << c.mode << ": " << e.message;
            EXPECT_NE(e.message.find(c.refused), std::string::npos) << e.message;
        }
    }
}

}  // namespace
