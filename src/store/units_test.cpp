// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Units: unit numbers, provisioning, imports that keep clear of the
// records the fleet knows.
#include "support/store_fixture.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

TEST_P(StoreTest, TheLargestUnitAndTheLastUnitNumber)
{
    const unit_status big = provision("BIG", 419'430);
    EXPECT_EQ(big.records_left, 419'430u);
    const issued_challenge last = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(last, answer(record(big, 419'429), last)).result, verdict::valid);
    const issued_challenge past = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(past, answer(record(big, 419'430), past)).result, verdict::unknown_record);
    EXPECT_THROW(provision("BIGGER", 419'431), admin_error);

    raw()->exec("UPDATE fleet SET next_unit_number = $1", {static_cast<int64_t>(UNIT_NUMBER_LIMIT - 1)});
    EXPECT_EQ(st->reserve_unit_number("LAST", false), UNIT_NUMBER_LIMIT - 1);
    try {
        st->reserve_unit_number("NONE", false);
        ADD_FAILURE() << "a unit number past 2^45";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("all 2^45 unit numbers"), std::string::npos) << e.message;
    }
}

TEST_P(StoreTest, AUnitWhoseRecordsAreUsedUpSaysSo)
{
    provision("SN-1");
    for (uint32_t i = 0; i < 1024; i++) {
        ASSERT_EQ(st->issue("SN-1", NOW, TTL).index, i);
    }
    EXPECT_EQ(st->unit("SN-1")->records_left, 0u);
    try {
        st->issue("SN-1", NOW, TTL);
        ADD_FAILURE() << "a challenge past the last record";
    } catch (const issue_refused& e) {
        EXPECT_EQ(e.reason, issue_refusal::records_used_up);
    }
    try {
        st->issue("SN-9", NOW, TTL);
        ADD_FAILURE() << "a challenge for no unit";
    } catch (const issue_refused& e) {
        EXPECT_EQ(e.reason, issue_refusal::unknown_unit);
    }
}

TEST_P(StoreTest, ProvisioningAnewRetiresTheOldRecords)
{
    const unit_status old = provision("SN-1");
    EXPECT_THROW(provision("SN-1"), admin_error);
    st->issue("SN-1", NOW, TTL);
    const unit_status now = provision("SN-1", 2048, true);
    EXPECT_NE(now.unit_number, old.unit_number);
    EXPECT_EQ(now.records, 2048u);
    EXPECT_EQ(now.records_left, 2048u);
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(c, answer(record(old, 1), c)).result, verdict::unknown_record);
    const issued_challenge d = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(d, answer(record(now, 2047), d)).result, verdict::valid);
    // Unit numbers are never given out twice.
    EXPECT_GT(provision("SN-2").unit_number, now.unit_number);
}

TEST_P(StoreTest, ImportRefusesARecordTheFleetKnows)
{
    const unit_status derived = provision("SN-1");
    const byte_string file = make_records(1024, 7);
    st->import_unit(f, "OLD-1", file, false, "test");

    const auto refusal = [&](const std::string& serial, const byte_string& content) {
        try {
            st->import_unit(f, serial, content, false, "test");
        } catch (const admin_error& e) {
            return e.message;
        }
        return std::string("imported");
    };
    // The same file again, under another serial.
    const std::string again = refusal("OLD-2", file);
    EXPECT_NE(again.find("record 0 of unit OLD-1"), std::string::npos) << again;
    // A record_id that a derived unit has.
    byte_string clash = make_records(1024, 8);
    std::copy_n(record(derived, 700).begin(), 8, clash.begin() + 6000);  // in the second batch
    const std::string derived_clash = refusal("OLD-3", clash);
    EXPECT_NE(derived_clash.find("(record 600) is known to the fleet: it is record 700 of unit SN-1"),
              std::string::npos)
        << derived_clash;
    // A record_id that an earlier import has, past the first batch.
    byte_string again_later = make_records(1024, 10);
    std::copy_n(file.begin() + 9000, 8, again_later.begin() + 8000);
    const std::string later = refusal("OLD-5", again_later);
    EXPECT_NE(later.find("(record 800) is known to the fleet: it is record 900 of unit OLD-1"), std::string::npos)
        << later;
    // A record_id twice in one file.
    byte_string twice = make_records(1024, 9);
    std::copy_n(twice.begin() + 40, 8, twice.begin() + 1000);
    const std::string twice_message = refusal("OLD-4", twice);
    EXPECT_NE(twice_message.find("records 4 and 100"), std::string::npos) << twice_message;
    // Nothing of the refused imports was written.
    for (const char* serial : {"OLD-2", "OLD-3", "OLD-4", "OLD-5"}) {
        EXPECT_FALSE(st->unit(serial)) << serial;
    }
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM imported_records").rows[0][0], "1024");
}

// The boundaries between imported and derived records: a unit imported
// anew forgets its old records; a derived record_id that falls in an
// imported unit's number is no record; an imported record_id that
// decrypts just past a derived unit's last record is no clash.
TEST_P(StoreTest, ImportedAndDerivedRecordsKeepApart)
{
    const byte_string first = make_records(1024, 21);
    const unit_status old = st->import_unit(f, "OLD-1", first, false, "test");
    const byte_string second = make_records(1024, 22);
    st->import_unit(f, "OLD-1", second, true, "test");
    const auto rec = [](const byte_string& file, uint32_t i) {
        return byte_string(file.begin() + i * 10, file.begin() + i * 10 + 10);
    };
    const issued_challenge a = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a, answer(rec(first, 3), a)).result, verdict::unknown_record);
    const issued_challenge b = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(b, answer(rec(second, 3), b)).result, verdict::valid);

    const unit_status now = *st->unit("OLD-1");
    for (const uint64_t number : {old.unit_number, now.unit_number}) {
        const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
        EXPECT_EQ(check(c, answer(record({"", number}, 3), c)).result, verdict::unknown_record) << number;
    }

    const unit_status derived = provision("SN-1");
    byte_string past_last = make_records(1024, 23);
    store64_be(past_last.data(), f.record_id({derived.unit_number, 1024}));
    EXPECT_NO_THROW(st->import_unit(f, "OLD-2", past_last, false, "test"));
    const issued_challenge d = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(d, answer(rec(past_last, 0), d)).unit, "OLD-2");
    byte_string at_last = make_records(1024, 24);
    store64_be(at_last.data(), f.record_id({derived.unit_number, 1023}));
    EXPECT_THROW(st->import_unit(f, "OLD-3", at_last, false, "test"), admin_error);
}

// An imported record_id may decrypt into a unit number that no unit has
// yet: no derived unit takes that number afterwards, so that the record_id
// stays one record's.
TEST_P(StoreTest, DerivedUnitsStayClearOfImportedRecordIds)
{
    const auto file_aliasing = [&](uint64_t unit_number, uint32_t seed) {
        byte_string file = make_records(1024, seed);
        store64_be(file.data(), f.record_id({unit_number, 5}));
        return file;
    };
    const unit_status imported = st->import_unit(f, "OLD-1", file_aliasing(1, 1), false, "test");
    EXPECT_EQ(imported.unit_number, 0u);
    EXPECT_EQ(provision("SN-1").unit_number, 2u);  // 1 is the imported record's
    // A number reserved before an import took it is refused at registration.
    const uint64_t reserved = st->reserve_unit_number("SN-2", false);
    st->import_unit(f, "OLD-2", file_aliasing(reserved, 2), false, "test");
    EXPECT_THROW(st->register_unit("SN-2", reserved, 1024, false), admin_error);
    EXPECT_FALSE(st->unit("SN-2"));
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    const byte_string aliasing = file_aliasing(reserved, 2);
    EXPECT_EQ(check(c, answer(byte_string(aliasing.begin(), aliasing.begin() + 10), c)).unit, "OLD-2");
}

// A block of numbers skips those imported records took, stops at 2^45,
// and registers all its units or none.
TEST_P(StoreTest, ABlockOfUnitNumbersSkipsImportedOnesAndRegistersWhole)
{
    byte_string file = make_records(1024, 9);
    store64_be(file.data(), f.record_id({3, 5}));
    st->import_unit(f, "OLD-1", file, false, "test");  // number 0; its record aliases 3
    const std::vector<uint64_t> block = st->reserve_unit_numbers({"B-0", "B-1", "B-2", "B-3"}, false);
    EXPECT_EQ(block, (std::vector<uint64_t>{1, 2, 4, 5}));
    provision("SN-0");
    std::vector<new_unit> units;
    for (size_t i = 0; i < block.size(); i++) {
        units.push_back({"B-" + std::to_string(i), block[i], 1024});
    }
    units.push_back({"SN-0", 7, 1024});  // exists: nothing of the block is registered
    try {
        st->register_units(units, false, "test");
        ADD_FAILURE() << "an existing serial registered again";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("SN-0"), std::string::npos) << e.message;
    }
    EXPECT_FALSE(st->unit("B-0"));
    units.pop_back();
    units.push_back(units.front());
    EXPECT_THROW(st->register_units(units, false, "test"), admin_error);  // a serial twice
    units.pop_back();
    st->register_units(units, false, "test");
    for (size_t i = 0; i < block.size(); i++) {
        EXPECT_EQ(st->unit("B-" + std::to_string(i))->unit_number, block[i]);
    }
    // Existing serials are refused before a number is spent on them.
    EXPECT_THROW(st->reserve_unit_numbers({"C-0", "B-2"}, false), admin_error);
    EXPECT_EQ(st->reserve_unit_numbers({"C-0"}, false), std::vector<uint64_t>{7});  // 6 is SN-0's
    raw()->exec("UPDATE fleet SET next_unit_number = $1", {static_cast<int64_t>(UNIT_NUMBER_LIMIT - 2)});
    EXPECT_THROW(st->reserve_unit_numbers({"D-0", "D-1", "D-2"}, false), admin_error);
    EXPECT_EQ(st->reserve_unit_numbers({"D-0", "D-1"}, false),
              (std::vector<uint64_t>{UNIT_NUMBER_LIMIT - 2, UNIT_NUMBER_LIMIT - 1}));
}

// Stations on connections of their own, reserving blocks and registering
// batches at once: every unit number is given out once, and none that an
// imported record took.
TEST_P(StoreTest, RacingStationsNeverShareAUnitNumber)
{
    if (GetParam().in_token) {
        GTEST_SKIP() << "the keys are not what races";
    }
    constexpr int STATIONS = 4;
    constexpr int BLOCKS = 5;
    constexpr uint64_t BLOCK = 50;
    // The import's record decrypts into a number the stations reach.
    byte_string file = make_records(1024, 4);
    store64_be(file.data(), f.record_id({500, 5}));
    const unit_status imported = st->import_unit(f, "OLD-1", file, false, "test");
    std::atomic<int> failures{0};
    std::vector<std::thread> stations;
    for (int s = 0; s < STATIONS; s++) {
        stations.emplace_back([&, s] {
            try {
                const auto mine = store::open(url, false);
                for (int b = 0; b < BLOCKS; b++) {
                    std::vector<std::string> serials;
                    for (uint64_t i = 0; i < BLOCK; i++) {
                        serials.push_back("S" + std::to_string(s) + "-" + std::to_string(b) + "-" + std::to_string(i));
                    }
                    const std::vector<uint64_t> numbers = mine->reserve_unit_numbers(serials, false);
                    std::vector<new_unit> units;
                    for (size_t i = 0; i < serials.size(); i++) {
                        units.push_back({serials[i], numbers.at(i), 1024});
                    }
                    mine->register_units(units, false, "test");
                }
            } catch (const admin_error&) {
                failures++;
            }
        });
    }
    for (std::thread& t : stations) {
        t.join();
    }
    ASSERT_EQ(failures, 0);
    const sql_result rows = raw()->exec("SELECT unit_number FROM units");
    std::set<uint64_t> numbers;
    for (const sql_row& r : rows.rows) {
        EXPECT_TRUE(numbers.insert(static_cast<uint64_t>(as_int(r.at(0)))).second) << *r.at(0);
    }
    EXPECT_EQ(numbers.size(), STATIONS * BLOCKS * BLOCK + 1);
    EXPECT_FALSE(numbers.contains(500));
    EXPECT_TRUE(numbers.contains(imported.unit_number));
}

}  // namespace
