// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A key-record file of 1,024 records in a fresh folder, for end-to-end
// tests. Whatever the test ran, the file must be as it was when the test
// ends: no request may change a key file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/formats.h"
#include "support/fixtures.h"

class key_file_test : public ::testing::Test {
protected:
    explicit key_file_test(uint32_t seed) : records_(make_records(KEY_RECORD_MIN_COUNT, seed)), key_(dir_.file("keys")) {}

    void SetUp() override
    {
        write_file(key_, records_);
        mtime_ = mtime_ns(key_);
    }
    void TearDown() override
    {
        EXPECT_EQ(read_file(key_), records_);
        EXPECT_EQ(mtime_ns(key_), mtime_);
    }

    temp_dir dir_;
    bytes records_;
    std::string key_;
    int64_t mtime_ = 0;
};
