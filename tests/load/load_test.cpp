// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f1 and f2 10,000 times, 8 at a time, against one key file: every answer
// checked against the file, and the file never changed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/model.h"
#include "support/run_program.h"

namespace {

// Worker threads draw run numbers from one atomic counter, so each number is handled once
// whichever thread gets it. The run number alone fixes the record and the mode, so a reported
// failure can be traced to its input. Each answer is held against the records in memory, and the
// totals are read after all threads are joined.
constexpr int RUNS = 10000;
constexpr int WORKERS = 8;

TEST(Load, TenThousandRequestsEightAtATime)
{
    temp_dir dir;
    const bytes records = make_records(4096, 21);
    const std::string key = dir.file("keys");
    write_file(key, records);
    const int64_t mtime = mtime_ns(key);
    const std::string challenge = "bG9hZCB0ZXN0IGNoYWxsZW5nZQ==";
    const bytes challenge_bytes = *model_base64_decode(challenge);

    std::atomic<int> next{0};
    std::atomic<int> bad{0};
    std::vector<std::string> first_failure(WORKERS);
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; w++) {
        workers.emplace_back([&, w] {
            for (int i = next++; i < RUNS; i = next++) {
                // 7919 is odd, so any 4096 runs in a row reach every record once: run 1 takes
                // 3823, run 2 takes 3550. Even runs land on even records, so f1 and f2 never share
                // one. The product stays below 80 million and fits an int.
                const uint32_t index = static_cast<uint32_t>(i * 7919) % 4096;
                const bytes record = record_at(records, index);
                const bool f1 = i % 2 == 0;
                const std::vector<std::string> words =
                    f1 ? std::vector<std::string>{"f1", key, challenge, std::to_string(index)}
                       : std::vector<std::string>{"f2", key, std::to_string(index)};
                const program_result r = run_keyresp(words);
                const std::string head = echo_of(keyresp_path(), words) + (f1 ? "\nf1rsp:" : "\nf2rsp:");
                // The prefix is compared first: a match means the output is not empty, which
                // back() needs.
                bool ok = r.exit_code == 0 && r.out.compare(0, head.size(), head) == 0 && r.out.back() == '\n';
                if (ok) {
                    const std::string text = r.out.substr(head.size(), r.out.size() - head.size() - 1);
                    const auto answer = model_base64_decode(text);
                    if (!f1) {
                        ok = answer && *answer == record;
                    } else if (!answer || answer->size() != 22) {
                        ok = false;
                    } else {
                        // The answer's last 12 bytes can't be predicted here, so the checksum is
                        // recomputed over them as received, followed by the challenge.
                        bytes crc_in(answer->begin() + 10, answer->end());
                        crc_in.insert(crc_in.end(), challenge_bytes.begin(), challenge_bytes.end());
                        // Record bytes 8 and 9 go in as one number, high byte first: 0x12, 0x34
                        // gives 0x1234.
                        const uint16_t crc = model_crc16(crc_in, static_cast<uint16_t>(record[8] << 8 | record[9]));
                        ok = std::equal(record.begin(), record.begin() + 8, answer->begin()) &&
                             (*answer)[8] == (crc >> 8) && (*answer)[9] == (crc & 0xFF);
                    }
                }
                // Only the failure that finds the counter at zero stores its text, in its own
                // worker's slot, so no lock is needed.
                if (!ok && bad++ == 0) {
                    first_failure[static_cast<size_t>(w)] = "run " + std::to_string(i) + ": " + r.out;
                }
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    for (const std::string& f : first_failure) {
        EXPECT_EQ(f, "");
    }
    EXPECT_EQ(read_file(key), records);
    EXPECT_EQ(mtime_ns(key), mtime);
}

}  // namespace
