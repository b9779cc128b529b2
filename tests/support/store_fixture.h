// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store's tests on both engines, each on a fresh store: a SQLite file
// in a temporary folder, or a new database on the test program's own
// PostgreSQL server. A fleet whose records the plain model answers from,
// its keys derived from the fleet key here or kept in a SoftHSM2 token.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "codec/formats.h"
#include "custody/token_keyring.h"
#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/postgres_server.h"
#include "support/softhsm_token.h"

struct store_case {
    sql_engine engine;
    bool in_token;  // the fleet's keys in a token rather than from the key file
};

// Test names and messages say which engine and which keys.
inline void PrintTo(const store_case& c, std::ostream* os)
{
    *os << (c.engine == sql_engine::sqlite ? "sqlite" : "postgresql") << (c.in_token ? "_token" : "_file");
}

inline const byte_string FLEET_KEY(FLEET_KEY_SIZE, 0x11);

// The fleet of FLEET_KEY: from the key, or from the token after the key
// ceremony put it there.
inline fleet open_test_fleet(const softhsm_token* hsm)
{
    if (hsm == nullptr) {
        return fleet(FLEET_KEY);
    }
    const pkcs11_token token(hsm->uri());
    put_fleet_keys(token, FLEET_KEY);
    return fleet(token_keyring(token));
}
inline constexpr int64_t NOW = 1'800'000'000'000;

// What keyresp answers from `record` to the challenge, computed by the
// plain model; a wrong seed makes a wrong CRC.
inline f1_answer_fields model_answer(byte_string record, const issued_challenge& c, bool right_crc = true)
{
    if (!right_crc) {
        record[CRC_SEED_OFFSET] ^= 0x40;
    }
    const byte_string nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    return *parse_f1_answer(model_base64_encode(model_f1_answer(record, nonce, *model_base64_decode(c.challenge))));
}
inline constexpr int64_t TTL = 60;

class StoreTest : public ::testing::TestWithParam<store_case> {
protected:
    temp_dir dir;
    std::string url;
    std::unique_ptr<softhsm_token> hsm = GetParam().in_token ? std::make_unique<softhsm_token>() : nullptr;
    fleet f = open_test_fleet(hsm.get());
    std::unique_ptr<store> st;

    void SetUp() override
    {
        url = GetParam().engine == sql_engine::sqlite ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        st = store::open(url, true);
        st->bind_fleet(f, true);
    }

    std::unique_ptr<sql_connection> raw()
    {
        return GetParam().engine == sql_engine::sqlite ? open_sqlite(dir.file("fleet.db"), false) : open_postgres(url);
    }

    // Takes the store's tables back to before the renewals' schema step:
    // what an older release left (the steps before are each test's own).
    void undo_renewals_step(sql_connection& db)
    {
        for (const char* undo : {"DROP TABLE fleet_keys", "ALTER TABLE fleet DROP COLUMN generation",
                                 "ALTER TABLE units DROP COLUMN generation",
                                 "ALTER TABLE units DROP COLUMN pending_generation","DROP INDEX units_pending", "ALTER TABLE units DROP COLUMN pending_next",
                                 "ALTER TABLE units DROP COLUMN pending_records",
                                 "ALTER TABLE units DROP COLUMN pending_number",
                                 "ALTER TABLE units DROP COLUMN pending_base", "ALTER TABLE units DROP COLUMN pending_at",
                                 "ALTER TABLE units DROP COLUMN index_base",
                                 "ALTER TABLE challenges DROP COLUMN renewal_number"}) {
            db.exec(undo);
        }
    }

    unit_status provision(const std::string& serial, uint32_t records = 1024, bool force = false)
    {
        const uint64_t n = st->reserve_unit_number(serial, force);
        return st->register_unit(serial, n, records, force);
    }

    // A renewal of the unit, left pending: the new file's number and base.
    planned_renewal renew(const std::string& serial, uint32_t records = 1024, bool replace = false)
    {
        const planned_renewal r = st->plan_renewals({serial}, records, replace).at(0);
        st->register_renewals({r}, "ops");
        return r;
    }

    // The record that the file of a renewal answers index `asked` from:
    // its record k stands where index base + k reads it, and the device
    // reads an index modulo the file's count.
    byte_string renewed_record(const planned_renewal& r, int64_t asked) const
    {
        const int64_t k = ((asked - r.index_base) % r.records + r.records) % r.records;
        return record(unit_status{.serial = r.serial, .unit_number = r.unit_number}, static_cast<uint32_t>(k));
    }

    // A copy of the store as it stands: SQLite's own backup, into `name`
    // beside the store, or on PostgreSQL a database made from it as a
    // template (what a base backup restored without the archive's end
    // gives). restore_copy puts it back in the store's place.
    struct store_copy {
        std::string file;
        std::string url;
    };
    store_copy copy_store(const std::string& name, const store_options& options)
    {
        if (GetParam().engine == sql_engine::sqlite) {
            store::backup(url, dir.file(name), options);
            return {dir.file(name), url};
        }
        st.reset();
        const size_t from = url.find("@/") + 2;
        const std::string database = url.substr(from, url.find('?') - from);
        open_postgres(shared_postgres().database_url("postgres"))
            ->exec("CREATE DATABASE " + database + "_" + name + " TEMPLATE " + database);
        st = store::open(url, false, options);
        return {"", shared_postgres().database_url(database + "_" + name)};
    }
    void restore_copy(const store_copy& c, const store_options& options)
    {
        st.reset();
        if (!c.file.empty()) {
            for (const char* end : {"-wal", "-shm"}) {
                std::filesystem::remove(dir.file("fleet.db") + end);
            }
            std::filesystem::copy_file(c.file, dir.file("fleet.db"), std::filesystem::copy_options::overwrite_existing);
        }
        url = c.url;
        st = store::open(url, false, options);
    }

    // The unit's record as its key-record file holds it.
    byte_string record(const unit_status& u, uint32_t index) const
    {
        const uint64_t id = f.record_id({u.unit_number, index});
        byte_string r(KEY_RECORD_SIZE);
        store64_be(r.data(), id);
        store16_be(r.data() + CRC_SEED_OFFSET, f.crc_seed(id));
        return r;
    }

    static f1_answer_fields answer(const byte_string& record, const issued_challenge& c, bool right_crc = true)
    {
        return model_answer(record, c, right_crc);
    }

    check_outcome check(const issued_challenge& c, const f1_answer_fields& a, int64_t at = NOW, unsigned k = 5)
    {
        return st->check(f, c.id, a, at, k);
    }
};
