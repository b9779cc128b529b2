// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Restores proven by random histories. Each seed makes a history of
// everything that changes a unit or a caller (provisioning, anew by
// force, imports, renewals replaced and cancelled, answers from every
// file right, wrong and replayed in both flows, locks and unlocks,
// retirements, tokens made, revoked and given an end, fleet keys added and
// compromised, the verifiers' limit raised and lowered), with copies of
// the store taken at random points and a random one restored and fenced
// (sometimes twice, sometimes an older copy after a newer one), the
// history going on after. A plain model of the world is the oracle, and
// the world does not forget what a restore makes the store forget: no
// record is judged valid twice (but the one exposure a restore keeps: a
// record that answered after the copy may answer an anonymous challenge
// once more; a unit's own challenges never name it again), no file replaced, renewed away or cancelled answers, no
// revoked token comes back and no end of a token is lost, no lock or
// retirement is lost, and each unit's current file still answers.
//
// KEYRESP_HISTORIES sets how many seeds each shard runs (default 12);
// KEYRESP_HISTORY_SEED runs one seed alone. A failure names its seed and
// the steps that led to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "support/store_fixture.h"

namespace {

constexpr unsigned MAX_FAILURES = 3;
constexpr uint32_t RECORDS = 1024;
const char* const SERIALS[] = {"SN-0", "SN-1", "SN-2", "SN-3"};
const char* const TOKEN_NAMES[] = {"backend", "partner", "ops"};

using record_key = std::pair<uint64_t, uint32_t>;  // a file's unit number, the record in it

struct file_m {
    uint64_t number = 0;
    uint32_t generation = 1;
    int64_t base = 0;
    std::vector<byte_string> imported;  // the records of a file made elsewhere
    int step = 0;                       // when it was made
    bool dead = false;       // replaced, renewed away, cancelled: never to answer again
    bool forgotten = false;  // imported after a copy that was restored: answers nothing until imported again
};

struct unit_m {
    size_t current = 0;
    std::optional<size_t> pending;
    bool locked = false;
    bool retired = false;
};

struct token_m {
    std::string id;
    std::string name;
    bool revoked = false;
    std::optional<int64_t> expires;
};

struct copy_m {
    std::string where;  // a file, or a database
    int step = 0;
    int64_t taken_ms = 0;
    std::set<size_t> imported_known;  // the imported files whose records it holds
};

struct seen_answer {
    issued_challenge challenge;
    f1_answer_fields answer;
};

class history {
public:
    history(sql_engine engine, uint64_t seed) : engine_(engine), rng_(seed)
    {
        for (uint32_t g = 1; g <= 3; g++) {
            fleets_.emplace_back(byte_string(FLEET_KEY_SIZE, static_cast<uint8_t>(0x10 + g)));
        }
        options_.changes = dir_.file("fleet.changes");
        if (engine_ == sql_engine::sqlite) {
            url_ = "sqlite:" + dir_.file("fleet.db");
        } else {
            url_ = shared_postgres().new_database();
            const size_t from = url_.find("@/") + 2;
            database_ = url_.substr(from, url_.find('?') - from);
            databases_.push_back(database_);
        }
        st_ = store::open(url_, true, options_);
        st_->bind_fleet(fleets_[0], true);
        per_minute_ = pick({4u, 10u, 30u});
        st_->record_unit_limit("verifier-1", per_minute_);
    }

    ~history()
    {
        st_.reset();
        if (engine_ == sql_engine::postgresql) {
            auto admin = open_postgres(shared_postgres().database_url("postgres"));
            for (const std::string& d : databases_) {
                admin->exec("DROP DATABASE IF EXISTS " + d + " WITH (FORCE)");
            }
        }
    }

    history(const history&) = delete;
    history& operator=(const history&) = delete;

    // The first violation, with the steps before it; "" when none.
    std::string run(int steps)
    {
        using op = void (history::*)();
        const std::pair<int, op> ops[] = {
            {8, &history::provision},      {4, &history::renew},           {2, &history::cancel},
            {2, &history::import},         {30, &history::identified},     {10, &history::anonymous},
            {6, &history::wrong},          {6, &history::replay},          {5, &history::forge},
            {2, &history::unlock},         {2, &history::retire},          {4, &history::token},
            {1, &history::rotate},         {2, &history::reload},          {5, &history::backup},
            {4, &history::restore},
        };
        int total = 0;
        for (const auto& [weight, f] : ops) {
            total += weight;
        }
        for (step_ = 1; step_ <= steps && violation_.empty(); step_++) {
            int roll = std::uniform_int_distribution<int>(0, total - 1)(rng_);
            for (const auto& [weight, f] : ops) {
                if (roll < weight) {
                    // What the store refuses (a renewal of a unit with
                    // records too few, a name taken) changes nothing, in
                    // the store or the model; a fence must not fail.
                    try {
                        (this->*f)();
                    } catch (const admin_error& e) {
                        note("refused: " + e.message);
                        if (f == &history::restore) {
                            fail("the fence failed: " + e.message);
                        }
                    }
                    break;
                }
                roll -= weight;
            }
        }
        if (violation_.empty()) {
            try {
                restore();  // every history ends restored, fenced and probed
            } catch (const admin_error& e) {
                fail("the fence failed: " + e.message);
            }
        }
        return violation_.empty() ? "" : violation_ + "\nsteps:\n" + log_.str();
    }

private:
    sql_engine engine_;
    std::mt19937_64 rng_;
    temp_dir dir_;
    store_options options_;
    std::string url_;
    std::string database_;
    std::vector<std::string> databases_;
    std::vector<fleet> fleets_;
    std::unique_ptr<store> st_;
    uint32_t generation_ = 1;
    std::set<uint32_t> compromised_;
    unsigned per_minute_ = 6;
    std::vector<file_m> files_;
    std::map<std::string, unit_m> units_;
    std::map<record_key, int> used_;  // the record's valid answer, at which step
    std::map<record_key, bool> anonymously_;  // whether the record's valid answer was to an anonymous challenge
    // Records that answered after a copy that was restored: each may answer
    // once more, an anonymous challenge, or any challenge when that answer
    // was to an anonymous one (the store forgot it was spent, and the
    // unit's counter may reach it).
    std::map<record_key, bool> exposed_;
    std::vector<token_m> tokens_;
    std::vector<copy_m> copies_;
    std::vector<seen_answer> seen_;
    std::ostringstream log_;
    std::string violation_;
    int step_ = 0;
    int made_ = 0;

    template <class T>
    T pick(std::initializer_list<T> choices)
    {
        return *(choices.begin() + std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng_));
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::string any_serial() { return SERIALS[std::uniform_int_distribution<size_t>(0, std::size(SERIALS) - 1)(rng_)]; }
    // The keys of the generations the store knows.
    fleet_keyset keys() const
    {
        std::vector<const fleet*> known;
        for (uint32_t g = 0; g < generation_; g++) {
            known.push_back(&fleets_[g]);
        }
        return fleet_keyset(known);
    }
    issue_limit unit_limit() const
    {
        issue_limit l;
        l.per_minute = per_minute_;
        return l;
    }

    void note(const std::string& what) { log_ << "  " << step_ << ": " << what << "\n"; }
    void fail(const std::string& what)
    {
        if (violation_.empty()) {
            violation_ = "step " + std::to_string(step_) + ": " + what;
            if (std::getenv("KEYRESP_HISTORY_CHANGES") != nullptr) {
                const bytes text = read_file(options_.changes);
                violation_ += "\nchanges file:\n" + std::string(text.begin(), text.end());
            }
        }
    }

    std::unique_ptr<sql_connection> raw() const
    {
        return engine_ == sql_engine::sqlite ? open_sqlite(url_.substr(7), false) : open_postgres(url_);
    }

    // A challenge for the unit, within the verifiers' limit; nullopt (and
    // a note) when the store refuses it.
    std::optional<issued_challenge> ask(const std::string& serial)
    {
        try {
            return st_->issue(serial, clock_ms(), TTL, unit_limit());
        } catch (const issue_refused&) {
            note("issue " + serial + ": refused");
            return std::nullopt;
        }
    }

    // A unit the model holds, at random.
    unit_m* any_unit(std::string& serial)
    {
        if (units_.empty()) {
            return nullptr;
        }
        auto it = units_.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, units_.size() - 1)(rng_));
        serial = it->first;
        return &it->second;
    }

    byte_string record_of(const file_m& f, uint32_t k) const
    {
        if (!f.imported.empty()) {
            return f.imported.at(k);
        }
        const fleet& keys = fleets_.at(f.generation - 1);
        const uint64_t id = keys.record_id({f.number, k});
        byte_string r(KEY_RECORD_SIZE);
        store64_be(r.data(), id);
        store16_be(r.data() + CRC_SEED_OFFSET, keys.crc_seed(id));
        return r;
    }
    static int64_t size_of(const file_m& f)
    {
        return static_cast<int64_t>(f.imported.empty() ? RECORDS : f.imported.size());
    }
    static uint32_t record_at(const file_m& f, int64_t asked)
    {
        const int64_t n = size_of(f);
        return static_cast<uint32_t>(((asked - f.base) % n + n) % n);
    }
    static bool holds(const file_m& f, int64_t asked) { return asked >= f.base && asked - f.base < size_of(f); }
    // The unit's file that holds the record asked, `file` if it does: a
    // unit whose own file ran out is asked from its renewal alone.
    size_t holding(const unit_m& u, size_t file, int64_t asked) const
    {
        if (!holds(files_[file], asked)) {
            for (const size_t other : {u.current, u.pending.value_or(u.current)}) {
                if (holds(files_[other], asked)) {
                    return other;
                }
            }
        }
        return file;
    }

    // Whether a file should answer at all now.
    bool serves(const unit_m& u, const file_m& f) const
    {
        return !f.dead && !f.forgotten && !u.locked && !u.retired && !compromised_.contains(f.generation);
    }

    // The one rule the whole history keeps, and what follows a valid answer.
    void judged(const std::string& what, const unit_m* u, size_t file, uint32_t k, const check_outcome& o,
                bool genuine_fresh, bool anonymous)
    {
        const file_m& f = files_[file];
        const record_key key{f.number, k};
        const bool valid = o.result == verdict::valid;
        note(what + " file " + std::to_string(f.number) + " record " + std::to_string(k) + ": " +
             verdict_name(o.result));
        if (!valid) {
            if (genuine_fresh && u != nullptr && serves(*u, f) && !used_.contains(key)) {
                fail(what + ": a genuine answer from a fresh record of a serving file was refused: " +
                     verdict_name(o.result));
            }
            return;
        }
        if (u == nullptr || !serves(*u, f)) {
            fail(what + ": a file that must not answer was judged valid (unit " + std::to_string(f.number) + ")");
        }
        const auto exposure = exposed_.find(key);
        if (used_.contains(key) && !(exposure != exposed_.end() && (anonymous || exposure->second))) {
            fail(what + ": record " + std::to_string(k) + " of unit " + std::to_string(f.number) +
                 " judged valid again (first at step " + std::to_string(used_[key]) + ")");
        }
        exposed_.erase(key);
        used_[key] = step_;
        anonymously_[key] = anonymous;
        if (o.renewed && u != nullptr && u->pending == file) {
            unit_m& m = const_cast<unit_m&>(*u);
            files_[m.current].dead = true;
            m.current = file;
            m.pending.reset();
        }
    }

    size_t add_file(uint64_t number, int64_t base, std::vector<byte_string> imported = {})
    {
        files_.push_back({number, generation_, base, std::move(imported), step_});
        return files_.size() - 1;
    }

    // A unit given a file anew: neither of its files answers again.
    void retire_files(const unit_m& u)
    {
        files_[u.current].dead = true;
        if (u.pending) {
            files_[*u.pending].dead = true;
        }
    }

    void provision()
    {
        const std::string serial = any_serial();
        const bool force = units_.contains(serial);
        const uint64_t n = st_->reserve_unit_number(serial, force);
        st_->register_unit(serial, n, RECORDS, force);
        // Sometimes a unit that has answered for years: its file runs out
        // within the history, and a renewal's counter moves on alone.
        const bool worn = chance(0.3);
        if (worn) {
            raw()->exec("UPDATE units SET next_index = records - 6 WHERE serial = $1", {serial});
        }
        note(std::string(force ? "provision --force " : "provision ") + serial + " as " + std::to_string(n) +
             (worn ? ", 6 records left" : ""));
        unit_m& u = units_[serial];
        if (force) {
            retire_files(u);
        }
        u = unit_m{add_file(n, 0), std::nullopt, false, u.retired};
    }

    void import()
    {
        const std::string serial = any_serial();
        const bool force = units_.contains(serial);
        std::vector<byte_string> records;
        byte_string file;
        for (uint32_t k = 0; k < RECORDS; k++) {
            byte_string r(KEY_RECORD_SIZE);
            store64_be(r.data(), rng_());
            store16_be(r.data() + CRC_SEED_OFFSET, static_cast<uint16_t>(rng_()));
            file.insert(file.end(), r.begin(), r.end());
            records.push_back(r);
        }
        const unit_status s = st_->import_unit(fleets_[generation_ - 1], serial, file, force, "ops");
        note(std::string(force ? "import --force " : "import ") + serial + " as " + std::to_string(s.unit_number));
        unit_m& u = units_[serial];
        if (force) {
            retire_files(u);
        }
        u = unit_m{add_file(s.unit_number, 0, std::move(records)), std::nullopt, false, u.retired};
    }

    void renew()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr) {
            return;
        }
        const bool replace = u->pending.has_value();
        const planned_renewal r = st_->plan_renewals({serial}, RECORDS, replace).at(0);
        st_->register_renewals({r}, "ops");
        note(std::string(replace ? "renew --replace " : "renew ") + serial + " as " + std::to_string(r.unit_number) +
             " from " + std::to_string(r.index_base));
        if (u->pending) {
            files_[*u->pending].dead = true;
        }
        u->pending = add_file(r.unit_number, r.index_base);
    }

    void cancel()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr || !u->pending) {
            return;
        }
        if (!st_->cancel_renewal(serial)) {
            fail("the renewal of " + serial + " the model has pending was not there to cancel");
        }
        note("renew --cancel " + serial);
        files_[*u->pending].dead = true;
        u->pending.reset();
    }

    // An identified challenge answered by the unit, from whichever file it
    // holds; sometimes a file it should no longer hold.
    void identified()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr) {
            return;
        }
        const std::optional<issued_challenge> asked = ask(serial);
        if (!asked) {
            return;
        }
        const issued_challenge& c = *asked;
        size_t file = u->current;
        if (u->pending && chance(0.5)) {
            file = *u->pending;
        }
        file = holding(*u, file, *c.index);
        if (chance(0.1)) {
            file = std::uniform_int_distribution<size_t>(0, files_.size() - 1)(rng_);
        }
        const uint32_t k = record_at(files_[file], *c.index);
        const f1_answer_fields a = model_answer(record_of(files_[file], k), c);
        const check_outcome o = st_->check(keys(), c.id, a, clock_ms(), MAX_FAILURES);
        const bool own = file == u->current || (u->pending && file == *u->pending);
        judged("identified " + serial + " index " + std::to_string(*c.index), own ? u : owner(file), file, k, o, own, false);
        seen_.push_back({c, a});
    }

    // The unit that holds the file, if any.
    unit_m* owner(size_t file)
    {
        for (auto& [serial, u] : units_) {
            if (u.current == file || (u.pending && *u.pending == file)) {
                return &u;
            }
        }
        return nullptr;
    }

    // An anonymous challenge answered from a record of some file: fresh, or
    // one that answered before (forged from what was seen of it).
    void anonymous()
    {
        if (files_.empty()) {
            return;
        }
        const size_t file = std::uniform_int_distribution<size_t>(0, files_.size() - 1)(rng_);
        const auto k = static_cast<uint32_t>(std::uniform_int_distribution<int64_t>(0, size_of(files_[file]) - 1)(rng_));
        const issued_challenge c = st_->issue(std::nullopt, clock_ms(), TTL);
        const f1_answer_fields a = model_answer(record_of(files_[file], k), c);
        judged("anonymous", owner(file), file, k, st_->check(keys(), c.id, a, clock_ms(), MAX_FAILURES), false, true);
        seen_.push_back({c, a});
    }

    void forge()
    {
        if (used_.empty()) {
            return;
        }
        auto it = used_.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, used_.size() - 1)(rng_));
        for (size_t file = 0; file < files_.size(); file++) {
            if (files_[file].number == it->first.first) {
                const issued_challenge c = st_->issue(std::nullopt, clock_ms(), TTL);
                const f1_answer_fields a = model_answer(record_of(files_[file], it->first.second), c);
                judged("forged anonymous", owner(file), file, it->first.second,
                       st_->check(keys(), c.id, a, clock_ms(), MAX_FAILURES), false, true);
                return;
            }
        }
    }

    void wrong()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr) {
            return;
        }
        const std::optional<issued_challenge> asked = ask(serial);
        if (!asked) {
            return;
        }
        const issued_challenge& c = *asked;
        const file_m& f = files_[u->current];
        const check_outcome o =
            st_->check(keys(), c.id, model_answer(record_of(f, record_at(f, *c.index)), c, false), clock_ms(),
                       MAX_FAILURES);
        note("wrong answer " + serial + ": " + verdict_name(o.result) + (o.locked ? ", locked" : ""));
        if (o.result == verdict::valid) {
            fail("a wrong answer was judged valid");
        }
        if (o.locked) {
            u->locked = true;
        }
    }

    void replay()
    {
        if (seen_.empty()) {
            return;
        }
        const seen_answer& s = seen_[std::uniform_int_distribution<size_t>(0, seen_.size() - 1)(rng_)];
        const check_outcome o = st_->check(keys(), s.challenge.id, s.answer, clock_ms(), MAX_FAILURES);
        note("replayed answer to " + s.challenge.id + ": " + verdict_name(o.result));
        if (o.result == verdict::valid) {
            fail("an answer seen before, sent again, was judged valid");
        }
    }

    void unlock()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr) {
            return;
        }
        st_->unlock(serial);
        note("unlock " + serial);
        u->locked = false;
    }

    void retire()
    {
        std::string serial;
        unit_m* u = any_unit(serial);
        if (u == nullptr) {
            return;
        }
        st_->retire(serial, u->retired ? std::nullopt : std::optional<std::string>("lost"));
        note(std::string(u->retired ? "return " : "retire ") + serial);
        u->retired = !u->retired;
    }

    void token()
    {
        const std::string name = TOKEN_NAMES[std::uniform_int_distribution<size_t>(0, 2)(rng_)];
        token_m* live = nullptr;
        for (token_m& t : tokens_) {
            if (t.name == name && !t.revoked) {
                live = &t;
            }
        }
        if (live == nullptr) {
            const std::string id = "tok-" + std::to_string(++made_);
            st_->add_token({id, name, "check", "hash-" + id, std::nullopt, 0}, clock_ms());
            tokens_.push_back({id, name, false, std::nullopt});
            note("token " + name + " made: " + id);
        } else if (chance(0.5)) {
            st_->revoke_token(name);
            live->revoked = true;
            note("token " + live->id + " revoked");
        } else {
            const std::optional<int64_t> end = pick<std::optional<int64_t>>({std::nullopt, clock_ms() - 1000,
                                                                             clock_ms() + 86'400'000});
            st_->set_token_expiry(name, end);
            live->expires = end;
            note("token " + live->id + " given an end");
        }
    }

    void rotate()
    {
        if (generation_ < fleets_.size() && chance(0.7)) {
            st_->add_generation(fleets_[generation_]);
            generation_++;
            st_->bind_fleets(keys());  // as verifiers restarted with the new key
            note("fleet key generation " + std::to_string(generation_) + " added");
        } else if (generation_ > 1 && !compromised_.contains(1)) {
            st_->compromise_generation(1, clock_ms());
            compromised_.insert(1);
            st_->bind_fleets(keys());  // read at once, not within the store's 10 s
            note("generation 1 compromised");
        }
    }

    void reload()
    {
        per_minute_ = pick({4u, 10u, 30u});
        st_->record_unit_limit("verifier-1", per_minute_);
        note("verifiers reloaded with " + std::to_string(per_minute_) + " a unit a minute");
    }

    void backup()
    {
        const std::string name = "copy" + std::to_string(copies_.size());
        const int64_t taken = clock_ms();
        std::set<size_t> known;
        for (size_t i = 0; i < files_.size(); i++) {
            if (!files_[i].imported.empty() && !files_[i].forgotten) {
                known.insert(i);
            }
        }
        if (engine_ == sql_engine::sqlite) {
            store::backup(url_, dir_.file(name + ".db"), options_);
            copies_.push_back({dir_.file(name + ".db"), step_, taken, known});
        } else {
            st_.reset();
            const std::string copy = database_ + "_" + name;
            open_postgres(shared_postgres().database_url("postgres"))
                ->exec("CREATE DATABASE " + copy + " TEMPLATE " + database_);
            databases_.push_back(copy);
            copies_.push_back({copy, step_, taken, known});
            st_ = store::open(url_, false, options_);
        }
        note("backup " + name);
    }

    void restore()
    {
        if (copies_.empty()) {
            return;
        }
        const size_t which = std::uniform_int_distribution<size_t>(0, copies_.size() - 1)(rng_);
        const copy_m& c = copies_[which];
        st_.reset();
        if (engine_ == sql_engine::sqlite) {
            for (const char* end : {"-wal", "-shm"}) {
                std::filesystem::remove(dir_.file("fleet.db") + end);
            }
            std::filesystem::copy_file(c.where, dir_.file("fleet.db"), std::filesystem::copy_options::overwrite_existing);
        } else {
            database_ = c.where + "_r" + std::to_string(step_);
            open_postgres(shared_postgres().database_url("postgres"))
                ->exec("CREATE DATABASE " + database_ + " TEMPLATE " + c.where);
            databases_.push_back(database_);
            url_ = shared_postgres().database_url(database_);
        }
        st_ = store::open(url_, false, options_);
        const bool sqlite = engine_ == sql_engine::sqlite;
        // Sometimes with every line twice, as when a copy of the changes
        // file is named with --replay beside it: a line replayed again
        // changes nothing.
        std::vector<journal_entry> lines = journal::read(options_.changes);
        if (chance(0.3)) {
            const std::vector<journal_entry> again = lines;
            lines.insert(lines.end(), again.begin(), again.end());
            note("the changes file given twice");
        }
        const fence_outcome out = st_->fence(sqlite ? std::nullopt : std::optional(c.taken_ms), clock_ms(), std::nullopt,
                                             {clock_ms(), "ops", "fence", "all units"}, lines);
        note("restore copy" + std::to_string(which) + " (step " + std::to_string(c.step) + "), fenced: " +
             std::to_string(out.replayed) + " replayed, moved " + std::to_string(out.records));
        if (chance(0.2)) {
            st_->fence(c.taken_ms, clock_ms(), std::nullopt, {clock_ms(), "ops", "fence", "all units"},
                       journal::read(options_.changes));
            note("fenced again");
        }
        // What the world did after the copy that the store cannot know: an
        // anonymous answer's record, and an imported file's records.
        for (const auto& [key, at] : used_) {
            if (at > c.step) {
                exposed_[key] = anonymously_[key];
            }
        }
        for (size_t i = 0; i < files_.size(); i++) {
            files_[i].forgotten = !files_[i].imported.empty() && !c.imported_known.contains(i);
        }
        probe();
    }

    // After a fence: every lock, retirement, token and end held, and each
    // unit's current file answers.
    void probe()
    {
        for (auto& [serial, u] : units_) {
            const std::optional<unit_status> s = st_->unit(serial);
            if (!s) {
                fail("unit " + serial + " is gone");
                continue;
            }
            if (s->unit_number != files_[u.current].number) {
                fail("unit " + serial + " is at number " + std::to_string(s->unit_number) + ", not " +
                     std::to_string(files_[u.current].number));
            }
            if (u.locked && !s->locked) {
                fail("the lock of " + serial + " was lost");
            }
            if (u.retired != s->retired_at_ms.has_value()) {
                fail("the retirement of " + serial + " was lost or made up");
            }
            const std::optional<uint64_t> pending = u.pending ? std::optional(files_[*u.pending].number) : std::nullopt;
            if ((s->pending ? std::optional(s->pending->unit_number) : std::nullopt) != pending) {
                fail("the renewal pending of " + serial + " is not the model's");
            }
        }
        for (const token_m& t : tokens_) {
            const std::optional<token_row> row = st_->token(t.id);
            if (t.revoked && row) {
                fail("revoked token " + t.id + " is back");
            }
            if (!t.revoked && (!row || row->expires_at_ms != t.expires)) {
                fail("token " + t.id + " is lost or its end changed");
            }
        }
        for (const auto& [serial, u] : units_) {
            if (violation_.empty() && serves(u, files_[u.current])) {
                step_++;
                identified_from(serial, u.current);
            }
        }
    }

    void identified_from(const std::string& serial, size_t file)
    {
        const std::optional<issued_challenge> asked = ask(serial);
        if (!asked) {
            return;
        }
        const issued_challenge& c = *asked;
        file = holding(units_[serial], file, *c.index);
        const uint32_t k = record_at(files_[file], *c.index);
        const check_outcome o = st_->check(keys(), c.id, model_answer(record_of(files_[file], k), c),
                                           clock_ms(), MAX_FAILURES);
        judged("after the fence, identified " + serial, &units_[serial], file, k, o, true, false);
    }
};

int histories_per_shard()
{
    const char* n = std::getenv("KEYRESP_HISTORIES");
    return n != nullptr ? std::max(1, std::atoi(n)) : 12;
}

struct shard {
    sql_engine engine;
    int number;
};

void PrintTo(const shard& s, std::ostream* os)
{
    *os << (s.engine == sql_engine::sqlite ? "sqlite_" : "postgresql_") << s.number;
}

class RestoreHistory : public ::testing::TestWithParam<shard> {};

TEST_P(RestoreHistory, NoRecordAnswersTwiceAndNothingChangedSinceACopyIsUndone)
{
    std::vector<uint64_t> seeds;
    if (const char* one = std::getenv("KEYRESP_HISTORY_SEED")) {
        seeds.push_back(std::strtoull(one, nullptr, 10));
    } else {
        const int n = histories_per_shard();
        for (int i = 0; i < n; i++) {
            seeds.push_back(static_cast<uint64_t>(GetParam().number * 100'000 + i));
        }
    }
    for (const uint64_t seed : seeds) {
        history h(GetParam().engine, seed);
        const std::string violation = h.run(100);
        ASSERT_EQ(violation, "") << "seed " << seed << " (KEYRESP_HISTORY_SEED=" << seed << " replays it)";
    }
}

std::vector<shard> shards()
{
    std::vector<shard> out;
    for (const sql_engine e : {sql_engine::sqlite, sql_engine::postgresql}) {
        for (int i = 0; i < 8; i++) {
            out.push_back({e, i});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, RestoreHistory, ::testing::ValuesIn(shards()),
                         [](const auto& p) {
                             std::ostringstream s;
                             PrintTo(p.param, &s);
                             return s.str();
                         });

}  // namespace
