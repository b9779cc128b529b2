// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the verifier benchmark needs besides the verifier (bench/verifier.py,
// bench/store_scale.py):
//   prepare STORE KEY UNITS CHALLENGES OUT [STRIDE]
//                                           units 0, STRIDE, 2 STRIDE, ...
//                                           (UNITS of them; serials SN and ten
//                                           digits) registered where
//                                           missing, challenges issued and
//                                           answered as a unit would, one
//                                           "challenge_id answer" line each
//   floor STORE KEY ANSWERS                 the store's own speed: the same
//                                           checks, one transaction each, back
//                                           to back on one connection
//   units STORE KEY COUNT THREADS [BATCH]   COUNT units registered, timed; on
//                                           THREADS connections at once, as
//                                           several provisioning stations
//                                           would, BATCH units a call (1: a
//                                           unit at a time)
//   changes STORE KEY COUNT                 COUNT changes of each kind that a
//                                           fleet's year writes in its changes
//                                           file (bench/changes_file.py)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bytes/bytes.h"
#include "codec/formats.h"
#include "files/fleet_key.h"
#include "fleet/answer.h"
#include "fleet/fleet.h"
#include "store/store.h"

namespace {

constexpr uint32_t RECORDS_PER_UNIT = 100000;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Serials as a factory line gives them: one width, in order. Serials that
// do not arrive in their sort order ("bench-9" after "bench-10") fill
// PostgreSQL's serial index about half (bench/store_scale_results.md).
std::string serial_of(uint64_t n)
{
    const std::string digits = std::to_string(n);
    return "SN" + std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits;
}

// Units first to first + count (by serial), `batch` a call: each call's
// numbers reserved in one transaction and its units registered in one, as
// keyresp-admin provision --folder does.
void register_units(store& st, uint64_t first, uint64_t count, uint64_t batch, const std::string& who = "bench")
{
    for (uint64_t from = first; from < first + count; from += batch) {
        std::vector<std::string> serials;
        for (uint64_t n = from; n < std::min(first + count, from + batch); n++) {
            serials.push_back(serial_of(n));
        }
        const std::vector<uint64_t> numbers = st.reserve_unit_numbers(serials, false);
        std::vector<new_unit> units;
        for (size_t i = 0; i < serials.size(); i++) {
            units.push_back({serials[i], numbers[i], RECORDS_PER_UNIT});
        }
        st.register_units(units, false, who);
    }
}

// The answer keyresp f1 would print from record `k` of unit `unit_number`'s
// file (a wrong one: its CRC off by one).
std::string answer_at(const fleet& f, const issued_challenge& c, uint64_t unit_number, uint32_t k, bool right = true)
{
    const uint64_t id = f.record_id({unit_number, k});
    const byte_string nonce = random_bytes(NONCE_SIZE);
    const auto crc = static_cast<uint16_t>(f1_expected_crc(f.crc_seed(id), nonce, *f1_challenge_bytes(c.challenge)) ^
                                           (right ? 0 : 1));
    byte_string answer(F1_ANSWER_SIZE, 0);
    store64_be(answer.data() + F1_ANSWER_ID_OFFSET, id);
    store16_be(answer.data() + F1_ANSWER_CRC_OFFSET, crc);
    std::copy(nonce.begin(), nonce.end(), answer.begin() + F1_ANSWER_NONCE_OFFSET);
    return to_base64(answer);
}

// The answer keyresp f1 would print for the record the challenge names.
std::string answer_for(const fleet& f, const issued_challenge& c, uint64_t unit_number)
{
    return answer_at(f, c, unit_number, *c.index);
}

int prepare(const std::string& url, const std::string& key, uint64_t units, uint64_t challenges,
            const std::string& out_path, uint64_t stride)
{
    const fleet f(read_fleet_key(key));
    auto st = store::open(url, true);
    st->bind_fleet(f, true);
    for (uint64_t k = 0; k < units; k++) {
        if (!st->unit(serial_of(k * stride))) {
            register_units(*st, k * stride, 1, 1);
        }
    }
    std::ofstream out(out_path);
    for (uint64_t i = 0; i < challenges; i++) {
        const std::string serial = serial_of(i % units * stride);
        const issued_challenge c = st->issue(serial, clock_ms(), 3600);
        out << c.id << " " << answer_for(f, c, st->unit(serial)->unit_number) << "\n";
    }
    return out.good() ? 0 : 1;
}

int floor(const std::string& url, const std::string& key, const std::string& answers_path)
{
    const fleet f(read_fleet_key(key));
    auto st = store::open(url, false);
    std::ifstream in(answers_path);
    std::vector<std::pair<std::string, std::string>> answers;
    for (std::string id, answer; in >> id >> answer;) {
        answers.emplace_back(id, answer);
    }
    uint64_t valid = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [id, answer] : answers) {
        valid += st->check(f, id, *parse_f1_answer(answer), clock_ms(), DEFAULT_MAX_FAILURES).result == verdict::valid;
    }
    const double s = seconds_since(start);
    std::cout << "checks " << answers.size() << " valid " << valid << " seconds " << s << "\n";
    return valid == answers.size() ? 0 : 1;
}

int units(const std::string& url, const std::string& key, uint64_t count, unsigned threads, uint64_t batch)
{
    store::open(url, true)->bind_fleet(fleet(read_fleet_key(key)), true);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> stations;
    std::atomic<bool> failed{false};
    for (unsigned t = 0; t < threads; t++) {
        stations.emplace_back([&, t] {
            try {
                const uint64_t share = count / threads + (t < count % threads ? 1 : 0);
                const uint64_t first = t * (count / threads) + std::min<uint64_t>(t, count % threads);
                register_units(*store::open(url, false), first, share, batch);
            } catch (const admin_error& e) {
                std::cerr << "keyresp_verifier_bench: " << e.message << "\n";
                failed = true;
            }
        });
    }
    for (auto& s : stations) {
        s.join();
    }
    std::cout << "units " << count << " seconds " << seconds_since(start) << "\n";
    return failed ? 1 : 0;
}

// `count` changes of each kind a fleet makes in a year of ordinary work,
// made through the store as keyresp-admin and the verifier make them, so
// that the store's changes file holds their lines as a fleet's would.
int changes(const std::string& url, const std::string& key, uint64_t count)
{
    const fleet f(read_fleet_key(key));
    auto st = store::open(url, true);
    st->bind_fleet(f, true);
    const std::string admin = "keyresp-admin:operator";
    const std::string caller = "backend@192.168.10.27";
    const auto said = [&](const char* action, const std::string& subject) {
        return audit_entry{clock_ms(), admin, action, subject};
    };
    register_units(*st, 0, count, 500, admin);
    std::vector<std::string> serials;
    for (uint64_t n = 0; n < count; n++) {
        serials.push_back(serial_of(n));
    }
    for (size_t from = 0; from < serials.size(); from += 500) {
        const auto first = serials.begin() + static_cast<std::ptrdiff_t>(from);
        const std::vector<std::string> some(first, first + static_cast<std::ptrdiff_t>(std::min<size_t>(500, serials.size() - from)));
        st->register_renewals(st->plan_renewals(some, RECORDS_PER_UNIT, false), admin);
    }
    uint64_t renewed = 0;
    uint64_t locked = 0;
    for (const std::string& serial : serials) {
        // The renewal's first answer makes it the unit's own.
        const unit_status u = *st->unit(serial);
        const issued_challenge c = st->issue(serial, clock_ms(), 3600);
        const auto k = static_cast<uint32_t>(int64_t{*c.index} - u.pending->index_base);
        renewed += st->check(f, c.id, *parse_f1_answer(answer_at(f, c, u.pending->unit_number, k)), clock_ms(),
                             DEFAULT_MAX_FAILURES, caller)
                       .renewed.has_value();
        // Wrong answers until it locks, and an operator's unlock.
        const unit_status now = *st->unit(serial);
        for (unsigned i = 0; i < DEFAULT_MAX_FAILURES; i++) {
            const issued_challenge w = st->issue(serial, clock_ms(), 3600);
            const auto at = static_cast<uint32_t>(int64_t{*w.index} - now.index_base);
            locked += st->check(f, w.id, *parse_f1_answer(answer_at(f, w, now.unit_number, at, false)), clock_ms(),
                                DEFAULT_MAX_FAILURES, caller)
                          .locked.has_value();
        }
        st->unlock(serial, said("unlock", serial));
        st->retire(serial, std::string("stolen"), said("retire", serial + ": stolen"));
        st->retire(serial, std::nullopt, said("return", serial));
    }
    for (uint64_t n = 0; n < count; n++) {
        const std::string name = "partner-" + std::to_string(n);
        const int64_t now = clock_ms();
        st->add_token({to_hex(random_bytes(8)), name, "check", to_hex(random_bytes(32)), now + 365 * 86'400'000LL, now},
                      now, said("token", name + " (check)"));
        st->set_token_expiry(name, now + 86'400'000, said("token-expires", name));
        st->revoke_token(name, said("token-revoke", name));
        st->record_unit_limit("verifier-" + std::to_string(n) + " [::]:8443", 6);
    }
    std::cout << "renewed " << renewed << " locked " << locked << "\n";
    return renewed == count && locked == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if ((a.size() == 6 || a.size() == 7) && a[0] == "prepare") {
            return prepare(a[1], a[2], std::stoull(a[3]), std::stoull(a[4]), a[5], a.size() == 7 ? std::stoull(a[6]) : 1);
        }
        if (a.size() == 4 && a[0] == "floor") {
            return floor(a[1], a[2], a[3]);
        }
        if (a.size() == 4 && a[0] == "changes") {
            return changes(a[1], a[2], std::stoull(a[3]));
        }
        if ((a.size() == 5 || a.size() == 6) && a[0] == "units") {
            return units(a[1], a[2], std::stoull(a[3]), static_cast<unsigned>(std::stoul(a[4])),
                         a.size() == 6 ? std::stoull(a[5]) : 1);
        }
    } catch (const admin_error& e) {
        std::cerr << "keyresp_verifier_bench: " << e.message << "\n";
        return 1;
    }
    std::cerr << "usage: keyresp_verifier_bench prepare|floor|units|changes ...\n";
    return 2;
}
