// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/records.h"

#include <gtest/gtest.h>

#include <set>

#include "admin/error.h"
#include "support/fixtures.h"

namespace {

// Runs the provisioning and lookup of key records against files built in memory and on disk, with
// a record taken as 10 bytes whose first 8 are the id. The helper turns a thrown admin_error into
// true, so accepted and refused inputs can be compared as plain booleans; another exception type
// passes through it.
bool refused(const std::function<void()>& f)
{
    try {
        f();
    } catch (const admin_error&) {
        return true;
    }
    return false;
}

TEST(AdminRecords, ProvisionedRecordsHaveDistinctIds)
{
    for (uint32_t count : {1024u, 3000u}) {
        const byte_string file = make_records(count);
        ASSERT_EQ(file.size(), count * 10u);
        EXPECT_EQ(record_count(file), count);
        std::set<byte_string> ids;
        for (uint32_t i = 0; i < count; i++) {
            const byte_string r = record_of(file, i);
            EXPECT_TRUE(std::equal(r.begin(), r.end(), file.begin() + i * 10));
            ids.insert(byte_string(r.begin(), r.begin() + 8));
        }
        EXPECT_EQ(ids.size(), count);
    }
    // The bounds on both sides: 1023 is one record below the smallest count, 419431 one above the
    // 419430 that fill 4194300 bytes.
    EXPECT_TRUE(refused([] { make_records(1023); }));
    EXPECT_TRUE(refused([] { make_records(419431); }));
}

TEST(AdminRecords, KeyFilesAreCheckedAsKeyrespChecksThem)
{
    temp_dir dir;
    const struct {
        size_t size;
        bool usable;
    } cases[] = {{10230, false}, {10240, true}, {10241, false}, {4194300, true}, {4194310, false}};
    for (const auto& c : cases) {
        write_file(dir.file("k"), bytes(c.size, 1));
        EXPECT_EQ(!refused([&] { read_key_file(dir.file("k")); }), c.usable) << c.size;
    }
}

TEST(AdminRecords, RecordsAreFoundByTheirId)
{
    byte_string file = make_records(1024);
    // Only the 8 id bytes are copied, from offset 5 * 10 to offset 70 * 10, so record 70 keeps its
    // own last two bytes.
    std::copy(file.begin() + 50, file.begin() + 58, file.begin() + 700);  // record 70 takes record 5's id
    EXPECT_EQ(records_with_id(file, file.data() + 50), (std::vector<uint32_t>{5, 70}));
    EXPECT_EQ(records_with_id(file, file.data() + 10230), (std::vector<uint32_t>{1023}));
    byte_string other(file.begin() + 10230, file.begin() + 10238);
    // One flipped bit in the last id byte must be enough to miss, which shows that all 8 bytes are
    // compared.
    other[7] ^= 1;
    EXPECT_EQ(records_with_id(file, other.data()), std::vector<uint32_t>{});
}

}  // namespace
