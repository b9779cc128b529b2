// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store's one face: each operation opens a transaction and hands the
// connection to the unit whose job it is.
#include "store/store.h"

#include <cctype>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "store/callers.h"
#include "store/check_batch.h"
#include "store/checks.h"
#include "store/limits.h"
#include "store/postgres_engine.h"
#include "store/schema.h"
#include "store/sqlite_engine.h"
#include "codec/formats.h"
#include "store/units.h"

// Opens a store on either engine and runs its operations, so that a change and its audit line
// commit together, with a line in the changes file written before that commit. store::open()
// settles the engine, the schema version and the changes file, which journal() then goes by. A
// change calls journal() inside its own transaction, because the counter row it raises has to stay
// held until the commit. Checks first turn the fleet keys into generations through resolve(),
// whose cached rows bind_fleets() also reads, and then use the hook from lock_changes() to journal
// locks and renewals. Backup, fencing and migration planning build on the same pieces.
int64_t clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool plain_name(const std::string& name)
{
    // One to 64 bytes, each from this list. A space, a slash, a quote or any byte outside ASCII
    // refuses the whole name, and so does an empty one.
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-") ==
               std::string::npos;
}

std::string utc_time(int64_t ms)
{
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    // Continues at the terminator strftime left, n characters in. For 1500 ms the seconds part is
    // 1970-01-01T00:00:01 and this adds .500Z. parse_utc_time() compares its input with the text
    // made here, so the two formats have to change together.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

// Takes what utc_time() writes, with the fraction optional: date, T, time, then nothing or a dot
// and exactly three digits, then Z. Anything else gives nullopt rather than an error, so the
// caller decides what a bad time means.
std::optional<int64_t> parse_utc_time(const std::string& text)
{
    std::tm t{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (rest == nullptr) {
        return std::nullopt;
    }
    int64_t ms = 0;
    // The tests run left to right and stop at the first character that is no digit, so a short
    // text is not read past its terminator. With ".25Z" the third test meets the Z, rest stays on
    // the dot, and the comparison with "Z" below refuses the text.
    if (rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1])) &&
        std::isdigit(static_cast<unsigned char>(rest[2])) && std::isdigit(static_cast<unsigned char>(rest[3]))) {
        ms = (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
        rest += 4;
    }
    if (std::string(rest) != "Z") {
        return std::nullopt;
    }
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    const int64_t seconds = timegm(&t);
    // strptime takes 2027-02-31 and timegm moves it on: only a time that
    // comes back as it was written is one.
    const int64_t at = seconds * 1000 + ms;
    // The first 19 characters run from the year through the seconds, which leaves the fraction out
    // of the comparison. 2027-02-31 comes back as 2027-03-03 and is refused; so is a month written
    // with one digit, which strptime accepts.
    if (utc_time(at).substr(0, 19) != text.substr(0, 19)) {
        return std::nullopt;
    }
    return at;
}

namespace {

// A new SQLite store is made whole under a name of its own and linked into
// place: a process that opens the path meanwhile (stations starting at
// once) finds either no file or a whole store, never an empty file that
// it would have to take for someone else's. A path that exists is left to
// be opened and judged as it is.
void make_sqlite_store(const std::string& path, const store_options& options)
{
    if (::access(path.c_str(), F_OK) == 0) {
        return;
    }
    std::string temp = path + ".XXXXXX";
    // mkstemp writes the name it chose into temp, so every later use of temp means the real file.
    // The name begins with the store's own path, which puts both in one folder and so on one file
    // system, as link needs.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return;  // opening the path says why
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    try {
        // Closed: the WAL is checkpointed.
        schema::migrate(*open_sqlite(temp, false, nullptr, options.timeout), true, options.who, false);
        // The connection that migrated the file was a temporary and is closed by now. link, unlike
        // rename, does not replace a path that exists: on EEXIST another process made its store
        // first, that one stays, and this one is dropped with its temporary name. After a link
        // that worked, removing the temporary name leaves the file under its path.
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            input_error(path + ": " + std::strerror(errno));
        }
    } catch (...) {
        // A failure may come while SQLite's side files still exist, so they go with the database
        // file. Removing one that is not there does no harm, and the original exception goes on to
        // the caller.
        for (const char* end : {"", "-wal", "-shm"}) {
            ::unlink((temp + end).c_str());
        }
        throw;
    }
    ::unlink(temp.c_str());
}

}  // namespace

// Chooses the engine by the URL's prefix, brings the schema up to date as the options allow, and
// gives the store its connection, its changes file and its schema version. A path or URL it cannot
// use ends in an exception, so a store that is returned is open and has its version set.
std::unique_ptr<store> store::open(const std::string& url, bool create, const store_options& options)
{
    std::unique_ptr<sql_connection> db;
    std::string changes = options.changes;
    if (url.rfind("sqlite:", 0) == 0) {
        const std::string path = url.substr(7);
        if (path.empty()) {
            input_error("the store URL sqlite: names no file (sqlite:PATH)");
        }
        if (create) {
            make_sqlite_store(path, options);
        }
        // Opened without create even when the caller asked for it: make_sqlite_store() has made a
        // missing file by now. A file that was there already, whoever made it, must hold the
        // keyresp_schema table before anything is written to it.
        db = open_sqlite(path, false, "keyresp_schema", options.timeout);
        // For sqlite:/data/k.db the changes go to /data/k.db.changes. PostgreSQL has no such
        // default: with no file named in the options, changes_ stays empty and journal() writes
        // nothing.
        if (changes.empty()) {
            changes = path + ".changes";
        }
    } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        db = open_postgres(url, options.timeout);
        // The longer connection is opened just when there is work for it: the schema is behind,
        // and either a migration was asked for or the version is 0, which plan_migration() treats
        // as a store with no tables to count.
        if (schema::behind(*db, create) && (options.migrate || schema::version(*db) == 0)) {
            // Its own connection: a request's bounds would cut a migration
            // of a large fleet off at every start.
            schema::migrate(*open_postgres(url, std::max(options.timeout, MIGRATION_TIMEOUT)), create, options.who,
                            options.migrate);
        }
    } else {
        // Not repeated: a mistyped URL may still carry a password.
        input_error("the store URL is neither sqlite:PATH nor postgresql://...");
    }
    // Runs for both engines on the connection that the store keeps. The version it returns is what
    // journal() and record_unit_limit() test later, to leave alone tables that an older schema
    // lacks.
    const int64_t version = schema::migrate(*db, create, options.who, options.migrate, options.oldest_schema);
    auto opened = std::make_unique<store>(std::move(db), changes);
    opened->schema_ = version;
    return opened;
}

// Appends the entries to the changes file under one number. It has to be called inside the
// transaction that makes the change. An audit entry passed in goes on the last entry alone;
// callers with a line for each entry, such as register_units(), set those themselves and pass
// none.
void store::journal(std::vector<journal_entry> entries, const std::optional<audit_entry>& audit)
{
    // Leaves before the counter is touched, so a store without a changes file, or an operation
    // that changed nothing, takes no number and does not hold the row that other changes wait for.
    if (changes_.empty() || entries.empty()) {
        return;
    }
    if (audit) {
        entries.back().audit = audit;
    }
    // The change's number: the row stays held until the commit, so that
    // changes commit in the order of their numbers. A store of the schema
    // before the count began numbers none: a fence replays such lines.
    if (schema_ < SCHEMA_CHANGES_COUNTED) {
        journal::append(changes_, entries);
        return;
    }
    // Raising and reading the count is one statement, so two connections cannot get the same
    // number. With last at 41, all the entries of this call get 42: they belong to one transaction
    // and share its number.
    const auto seq = static_cast<uint64_t>(
        as_int(db_->exec("UPDATE changes_counted SET last = last + 1 WHERE id = 1 RETURNING last").rows.at(0).at(0)));
    for (journal_entry& e : entries) {
        e.seq = seq;
    }
    // The file is written last, with the number in hand, and still before the caller commits. If
    // the append throws, the exception leaves the transaction's body and the rollback undoes the
    // change and the raised count together.
    journal::append(changes_, entries);
}

namespace {

// The units that the outcomes locked or renewed, as changes.
std::vector<journal_entry> locks_of(const std::vector<batch_outcome>& outcomes, int64_t now_ms)
{
    std::vector<journal_entry> out;
    for (const batch_outcome& o : outcomes) {
        // An outcome that is an error holds no check_outcome, gives a null pointer here and adds
        // no entry. One that both locked and renewed adds two, the lock first.
        const auto* c = std::get_if<check_outcome>(&o);
        if (c != nullptr && c->locked) {
            // The entry names the unit by number and leaves its serial empty; the serial stands in
            // the audit line attached below. A renewal's entry carries both.
            out.push_back({.at_ms = now_ms, .change = journal_change::locked, .serial = {},
                           .unit_number = c->locked->unit_number, .records = 0, .token = {}, .reason = {}});
            out.back().audit = audit_entry{now_ms, c->locked->by, "lock", c->locked->serial};
        }
        if (c != nullptr && c->renewed) {
            out.push_back({.at_ms = now_ms, .change = journal_change::renewed, .serial = c->renewed->serial,
                           .unit_number = c->renewed->unit_number, .records = c->renewed->records, .token = {},
                           .reason = {}, .index_base = static_cast<uint64_t>(c->renewed->index_base),
                           .generation = c->renewed->generation});
            out.back().audit = audit_entry{now_ms, c->renewed->by, "renewed", c->renewed->serial};
        }
    }
    return out;
}

}  // namespace

namespace {

std::optional<std::string> token_id_named(sql_connection& db, const std::string& name)
{
    const sql_result r = db.exec("SELECT id FROM tokens WHERE name = $1", {name});
    // No row means no token of that name. The column value is itself an optional string, so it is
    // returned as it came.
    return r.rows.empty() ? std::nullopt : r.rows[0].at(0);
}

// A change to the store and its audit line, whole or not at all; nothing
// is audited when nothing changed.
template <class Change>
bool audited(sql_connection& db, const std::optional<audit_entry>& audit, Change change)
{
    // The change runs first, and its answer decides whether the audit line is written; false still
    // commits. in_transaction() may run the body again after a lost race, so a change that hands
    // results out through captured variables has to assign them afresh, as add_generation() does,
    // and not add to them.
    return in_transaction(db, [&] {
        const bool changed = change();
        if (changed && audit) {
            callers::write_audit(db, *audit);
        }
        return changed;
    });
}

}  // namespace

void store::bind_fleet(const fleet& f, bool create)
{
    transaction([&] {
        units::bind_fleet(*db_, f, create);
        // in_transaction() keeps what the body returns in a variable, so a body with nothing to
        // report still has to return some value.
        return 0;
    });
}

// Returns the generations in the order the keys were given. It refuses a key the store does not
// know (through resolve()), two keys of one generation, and a key whose generation is retired.
std::vector<uint32_t> store::bind_fleets(const fleet_keyset& keys)
{
    generations_read_ = {};  // read afresh
    std::vector<uint32_t> out;
    for (const key_generation& k : resolve(keys, clock_ms())) {
        if (std::find(out.begin(), out.end(), k.generation) != out.end()) {
            input_error("two fleet keys given are generation " + std::to_string(k.generation));
        }
        const std::string id(k.keys->key_id().begin(), k.keys->key_id().end());
        // at() finds the row, because resolve() has just thrown for any key that is not in this
        // map. resolve() itself tests whether a key is known and compromised, not whether it is
        // retired, so that is judged here.
        if (generations_.at(id).retired_at_ms) {
            input_error("the fleet key of generation " + std::to_string(k.generation) +
                        " is retired: no unit uses it (leave it out)");
        }
        out.push_back(k.generation);
    }
    return out;
}

namespace {

// How long a connection trusts what it read of the generations: an
// operator's mark of a compromised one reaches every verifier within it.
constexpr std::chrono::seconds GENERATIONS_KEPT{10};

}  // namespace

key_generations store::resolve(const fleet_keyset& keys, int64_t now_ms)
{
    // The age of the cached rows is measured on the steady clock, so setting the system's time
    // does not stretch or shorten it. now_ms is wall-clock time and serves just for the comparison
    // with compromised_from_ms below.
    const auto now = std::chrono::steady_clock::now();
    if (now - generations_read_ >= GENERATIONS_KEPT) {
        // Read into a map of its own and moved into place when complete: a query that throws
        // halfway leaves the earlier rows and the time they were read as they were, and the next
        // call tries again.
        std::map<std::string, key_generation_row> read;
        for (const key_generation_row& g : units::generations(*db_)) {
            const auto bytes = from_hex(g.key_id);
            read.emplace(std::string(bytes->begin(), bytes->end()), g);
        }
        generations_ = std::move(read);
        generations_read_ = now;
    }
    key_generations out;
    for (const fleet* f : keys.fleets) {
        const auto it = generations_.find(std::string(f->key_id().begin(), f->key_id().end()));
        // An unknown key ends the whole call, so the result has one entry for each key given, in
        // the same order.
        if (it == generations_.end()) {
            input_error("the fleet key is not this store's: its records were made with another key");
        }
        const auto& from = it->second.compromised_from_ms;
        // The mark counts from its own millisecond: with a mark at 1000, a check at 999 is still
        // before it and one at 1000 is not. As the cached row holds the time and not a verdict, a
        // mark set for later takes effect without a new read. The entry keeps the caller's fleet
        // pointer, so the fleet must outlive the result.
        out.push_back({it->second.generation, f, from && *from <= now_ms});
    }
    return out;
}

void store::retire_generation(uint32_t generation, const std::optional<audit_entry>& audit)
{
    audited(*db_, audit, [&] {
        // Read once, so that the table and the changes file give the same time for the retirement.
        const int64_t now = clock_ms();
        units::retire_generation(*db_, generation, now);
        journal({{.at_ms = now, .change = journal_change::generation_retired, .serial = {}, .unit_number = 0,
                  .records = 0, .token = {}, .reason = {}, .index_base = 0, .generation = generation, .from_ms = 0}},
                audit);
        return true;
    });
}

int64_t store::compromise_generation(uint32_t generation, int64_t from_ms, const std::optional<audit_entry>& audit)
{
    int64_t units_left = 0;
    audited(*db_, audit, [&] {
        // Assigned inside the body, so a run repeated after a lost race replaces the number of the
        // undone one. The body returns true whatever the number is, so the audit line is written
        // for 0 as well.
        units_left = units::compromise_generation(*db_, generation, from_ms);
        journal({{.at_ms = clock_ms(), .change = journal_change::generation_compromised, .serial = {},
                  .unit_number = 0, .records = 0, .token = {}, .reason = {}, .index_base = 0,
                  .generation = generation, .from_ms = from_ms}},
                audit);
        return true;
    });
    return units_left;
}

uint32_t store::add_generation(const fleet& f, const std::optional<audit_entry>& audit)
{
    uint32_t added = 0;
    audited(*db_, audit, [&] {
        // The number of the new generation is settled inside the transaction, and the changes line
        // repeats it. That line carries the key's id in hexadecimal in its reason field, which
        // tells a reader of the file which key the number stands for without giving the key.
        added = units::add_generation(*db_, f, clock_ms());
        journal({{.at_ms = clock_ms(), .change = journal_change::generation, .serial = {}, .unit_number = 0,
                  .records = 0, .token = {}, .reason = to_hex(f.key_id()), .index_base = 0, .generation = added}},
                audit);
        return true;
    });
    return added;
}

std::vector<key_generation_row> store::generations()
{
    return units::generations(*db_);
}

uint64_t store::reserve_unit_number(const std::string& serial, bool force)
{
    return reserve_unit_numbers({serial}, force).at(0);
}

unit_status store::register_unit(const std::string& serial, uint64_t unit_number, uint32_t records, bool force)
{
    register_units({{serial, unit_number, records}}, force, "keyresp");
    // Read back in a query of its own after the commit, so the caller gets the unit as the store
    // holds it.
    return *unit(serial);
}

std::vector<uint64_t> store::reserve_unit_numbers(const std::vector<std::string>& serials, bool force)
{
    return transaction([&] {
        std::vector<uint64_t> numbers = units::reserve_unit_numbers(*db_, serials, force);
        // An empty batch reserves nothing and has no largest element to read.
        if (!numbers.empty()) {
            // One entry covers the batch by naming the number after the highest: for 7, 8 and 9 it
            // says 10. import_unit() writes its reserved entry the same way.
            journal({{.at_ms = clock_ms(), .change = journal_change::reserved, .serial = {},
                      .unit_number = *std::max_element(numbers.begin(), numbers.end()) + 1, .records = 0,
                      .token = {}, .reason = {}}});
        }
        return numbers;
    });
}

void store::register_units(const std::vector<new_unit>& batch, bool force, const std::string& who)
{
    // The batch is one transaction: if any unit is refused or any line cannot be written, none of
    // the units is registered. The units share one time and one generation, read from the fleet
    // row within the same transaction.
    transaction([&] {
        units::register_units(*db_, batch, force);
        std::vector<journal_entry> changes;
        const int64_t now = clock_ms();
        const auto generation =
            static_cast<uint32_t>(as_int(db_->exec("SELECT generation FROM fleet WHERE id = 1").rows.at(0).at(0)));
        for (const new_unit& u : batch) {
            const audit_entry line{now, who, force ? "provision-force" : "provision", u.serial};
            changes.push_back({.at_ms = now, .change = journal_change::unit, .serial = u.serial,
                               .unit_number = u.unit_number, .records = u.records, .token = {}, .reason = {},
                               .index_base = 0, .generation = generation});
            // The same line goes into the changes entry and into the audit table, so the file can
            // give back who provisioned each unit. journal() is therefore called without an audit
            // entry of its own.
            changes.back().audit = line;
            callers::write_audit(*db_, line);
        }
        journal(changes);
        return 0;
    });
}


std::vector<planned_renewal> store::plan_renewals(const std::vector<std::string>& serials, uint32_t records,
                                                  bool replace)
{
    // The indexes come first, in their own transaction: if that throws, for one serial or another,
    // no unit numbers have been taken. The two results are matched to the serials by position, so
    // both calls must get the same list in the same order.
    const std::vector<int64_t> bases = transaction([&] { return renewals::next_indexes(*db_, serials, replace); });
    const std::vector<uint64_t> numbers = reserve_unit_numbers(serials, true);
    std::vector<planned_renewal> out;
    for (size_t i = 0; i < serials.size(); i++) {
        out.push_back({serials[i], numbers[i], records, bases[i]});
    }
    // The plan is just returned; register_renewals() is what records it as begun, with these
    // numbers and indexes.
    return out;
}

void store::register_renewals(const std::vector<planned_renewal>& batch, const std::string& who)
{
    // The renewals of a batch begin together or not at all. The generation is the fleet row's at
    // this moment and not at the time of planning, and each entry carries the index base from its
    // plan, where a newly provisioned unit has 0.
    transaction([&] {
        const int64_t now = clock_ms();
        renewals::begin(*db_, batch, now);
        const auto generation =
            static_cast<uint32_t>(as_int(db_->exec("SELECT generation FROM fleet WHERE id = 1").rows.at(0).at(0)));
        std::vector<journal_entry> changes;
        for (const planned_renewal& r : batch) {
            const audit_entry line{now, who, "renew", r.serial};
            changes.push_back({.at_ms = now, .change = journal_change::renewal, .serial = r.serial,
                               .unit_number = r.unit_number, .records = r.records, .token = {}, .reason = {},
                               .index_base = static_cast<uint64_t>(r.index_base), .generation = generation});
            changes.back().audit = line;
            callers::write_audit(*db_, line);
        }
        journal(changes);
        return 0;
    });
}

bool store::cancel_renewal(const std::string& serial, const std::optional<audit_entry>& audit)
{
    return audited(*db_, audit, [&] {
        const std::optional<uint64_t> dropped = renewals::cancel(*db_, serial);
        // Tests whether a renewal was dropped, not whether its number is nonzero. Without one,
        // nothing is journalled, audited() writes no line, and the caller gets false.
        if (dropped) {
            journal({{.at_ms = clock_ms(), .change = journal_change::renewal_cancelled, .serial = serial,
                      .unit_number = *dropped, .records = 0, .token = {}, .reason = {}, .index_base = 0}},
                    audit);
        }
        return dropped.has_value();
    });
}

unit_status store::import_unit(const fleet& f, const std::string& serial, const byte_string& key_file, bool force,
                                const std::string& who, const std::function<void(uint32_t)>& imported)
{
    transaction([&] {
        units::import_unit(*db_, f, serial, key_file, force, imported);
        // The number, records and generation are read back from the row just written, inside the
        // same transaction, so the changes lines say what the store now holds.
        const sql_row row =
            db_->exec("SELECT unit_number, records, generation FROM units WHERE serial = $1", {serial}).rows.at(0);
        const auto n = static_cast<uint64_t>(as_int(row.at(0)));
        const int64_t now = clock_ms();
        const audit_entry line{now, who, force ? "import-force" : "import", serial};
        // For a unit numbered 12 this writes reserved with 13, then imported with 12, both under
        // one change number. The order matters for the audit line too: journal() puts it on the
        // last entry, which is the import.
        journal({{.at_ms = now, .change = journal_change::reserved, .serial = {}, .unit_number = n + 1, .records = 0,
                  .token = {}, .reason = {}},
                 {.at_ms = now, .change = journal_change::imported, .serial = serial, .unit_number = n,
                  .records = static_cast<uint32_t>(as_int(row.at(1))), .token = {}, .reason = {}, .index_base = 0,
                  .generation = static_cast<uint32_t>(as_int(row.at(2)))}},
                line);
        callers::write_audit(*db_, line);
        return 0;
    });
    return *unit(serial);
}

issued_challenge store::issue(const std::optional<std::string>& serial, int64_t now_ms, int64_t ttl_s,
                              const issue_limit& limit, const keyed_issue& keyed)
{
    // Nothing is journalled here. For the time since a copy was taken, fence() goes by the highest
    // limit on a unit's challenges instead of a list of those issued.
    return transaction([&] { return checks::issue_once(*db_, serial, now_ms, ttl_s, limit, keyed); });
}

// Builds the hook that a check runs after judging and before the commit. It keeps a pointer to
// this store and its own copy of now_ms, so it must not be kept longer than the store.
check_batch::before_commit store::lock_changes(int64_t now_ms)
{
    // A unit locked leaves its change for a restore and a line in the
    // audit trail naming whose wrong answer locked it.
    return [this, now_ms](const std::vector<batch_outcome>& outcomes) {
        // Comes before the audit writes, so a changes file that refuses the line stops the hook
        // first. When no unit was locked or renewed the list is empty and journal() returns at
        // once: ordinary checks do not queue for the counter row.
        journal(locks_of(outcomes, now_ms));
        for (const batch_outcome& o : outcomes) {
            const auto* c = std::get_if<check_outcome>(&o);
            if (c != nullptr && c->locked) {
                callers::write_audit_at_commit(*db_, {now_ms, c->locked->by, "lock", c->locked->serial});
            }
            if (c != nullptr && c->renewed) {
                callers::write_audit_at_commit(*db_, {now_ms, c->renewed->by, "renewed", c->renewed->serial});
            }
        }
    };
}

check_outcome store::check(const fleet_keyset& keys, const std::string& challenge_id, const f1_answer_fields& answer,
                           int64_t now_ms, const failure_rules& rules, const std::string& who)
{
    const check_item item{challenge_id, answer, "", who};
    // Outside the transaction, so a key that is not this store's is refused before the answer is
    // judged and the challenge is left as it was.
    const key_generations gens = resolve(keys, now_ms);
    if (db_->engine() == sql_engine::postgresql) {
        // Two round trips instead of one for each statement.
        batch_outcome out = check_batch::judge_together(*db_, gens, {item}, now_ms, rules, lock_changes(now_ms)).at(0);
        // judge_together() reports a failed item as a value in its result. It is thrown here, so
        // that a caller sees an exception on both engines.
        if (const auto* e = std::get_if<store_error>(&out)) {
            throw *e;
        }
        return std::get<check_outcome>(out);
    }
    const auto hook = lock_changes(now_ms);
    try {
        return transaction([&] {
            check_outcome out = checks::answer_once(*db_, gens, item, now_ms, rules);
            hook({out});
            return out;
        });
    } catch (const changes_file_error&) {
        // The changes file refused the line, and the rollback has undone the judging with
        // everything else. Left so, the challenge would be as it was before the answer, so it is
        // closed in a second transaction before the caller hears of the failure.
        transaction([&] {
            checks::close(*db_, challenge_id);
            return 0;
        });
        throw;
    }
}

std::vector<batch_outcome> store::check_batch(const fleet_keyset& keys, const std::vector<check_item>& items,
                                              int64_t now_ms, const failure_rules& rules)
{
    const auto hook = lock_changes(now_ms);
    const key_generations gens = resolve(keys, now_ms);
    if (db_->engine() == sql_engine::postgresql) {
        return check_batch::judge_together(*db_, gens, items, now_ms, rules, hook);
    }
    // One transaction holds the whole batch, with a savepoint around each item. If the second of
    // three breaks a constraint, its own work is undone and the result is outcome, error, outcome,
    // in the order of the items. The list is made inside the body, so a batch that is run again
    // starts with an empty one.
    return transaction([&] {
        std::vector<batch_outcome> out;
        out.reserve(items.size());
        for (const check_item& item : items) {
            db_->exec("SAVEPOINT one_check");
            try {
                // A lock's line is written before the next answer is
                // judged: one the changes file refuses fails its own
                // check alone.
                check_outcome o = checks::answer_once(*db_, gens, item, now_ms, rules);
                // The hook gets this one outcome, so each lock or renewal takes its own change
                // number, and a refusal falls inside this item's savepoint.
                hook({o});
                db_->exec("RELEASE one_check");
                out.emplace_back(std::move(o));
            } catch (const changes_file_error& e) {
                // ROLLBACK TO undoes the item's work, a raised change count included, but leaves
                // the savepoint open, so RELEASE has to follow. The challenge is closed after
                // both, in the batch's own transaction, where the rollback cannot undo it.
                db_->exec("ROLLBACK TO one_check");
                db_->exec("RELEASE one_check");
                checks::close(*db_, item.challenge_id);
                out.emplace_back(e);
            } catch (const store_error& e) {
                // These two concern the connection or the whole transaction, not the item. They
                // leave the body, so the batch is rolled back; a busy one can then be tried again
                // from its first item.
                if (e.fault == store_fault::unavailable || e.fault == store_fault::busy) {
                    throw;
                }
                db_->exec("ROLLBACK TO one_check");
                db_->exec("RELEASE one_check");
                out.emplace_back(e);
            }
        }
        return out;
    });
}

int64_t store::prune_challenges(int64_t before_ms, int64_t limit, const std::optional<std::string>& who)
{
    return transaction([&] {
        const int64_t gone = checks::prune(*db_, before_ms, limit);
        // Audited when the caller names who asked and something was removed: a regular run that
        // finds nothing adds no line. The subject reads like "12 challenges expired before" and
        // the time.
        if (who && gone > 0) {
            callers::write_audit(*db_, {clock_ms(), *who, "prune",
                                        std::to_string(gone) + " challenges expired before " + utc_time(before_ms)});
        }
        return gone;
    });
}

// Reports what a migration would do, without migrating the store: it opens the connection
// directly, because store::open() would call schema::migrate(). The version and the counts
// therefore describe the store as it stands.
store::migration_plan store::plan_migration(const std::string& url, bool time_it, const store_options& options)
{
    const bool sqlite = url.rfind("sqlite:", 0) == 0;
    if (!sqlite && url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0) {
        input_error("the store URL is neither sqlite:PATH nor postgresql://...");
    }
    const std::string path = sqlite ? url.substr(7) : "";
    const auto db = sqlite ? open_sqlite(path, false, "keyresp_schema", options.timeout)
                           : open_postgres(url, options.timeout);
    migration_plan plan;
    plan.from = schema::version(*db);
    plan.to = STORE_SCHEMA_VERSION;
    // At version 0 the tables counted here are not expected to exist, so both numbers keep their
    // initial values.
    if (plan.from > 0) {
        plan.units = as_int(db->exec("SELECT count(*) FROM units").rows.at(0).at(0));
        plan.challenges = as_int(db->exec("SELECT count(*) FROM challenges").rows.at(0).at(0));
    }
    // The trial is made for SQLite alone, and just when it was asked for and the schema is older
    // than this program's. In every other case seconds_on_a_copy is left as it was.
    if (time_it && sqlite && plan.from > 0 && plan.from < plan.to) {
        // Beside the store, on its own disk: a copy as large as it.
        const std::string copy = path + ".migrate-dry-run-" + std::to_string(::getpid());
        const auto remove_copy = [&copy] {
            // Besides the copy, this removes the side files SQLite may keep next to it and the
            // changes file named for the trial below.
            for (const char* end : {"", "-wal", "-shm", "-journal", ".changes"}) {
                ::unlink((copy + end).c_str());
            }
        };
        try {
            backup_sqlite(path, copy, options.timeout);
            store_options on_copy = options;
            // The trial migrates even if the caller's options do not ask for it. Its changes file
            // is set too, because the options may name the real store's file, and nothing of a
            // trial belongs there.
            on_copy.migrate = true;
            on_copy.changes = copy + ".changes";
            const auto began = std::chrono::steady_clock::now();
            // The store returned is not kept, so it is closed within this statement and the time
            // measured includes the closing. The clock starts after the copy is made, so copying
            // does not count.
            store::open("sqlite:" + copy, false, on_copy);
            plan.seconds_on_a_copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        } catch (...) {
            remove_copy();
            throw;
        }
        remove_copy();
    }
    return plan;
}

uint64_t store::backup(const std::string& url, const std::string& file, const store_options& options)
{
    if (url.rfind("sqlite:", 0) != 0) {
        input_error("backup copies a SQLite store; a PostgreSQL store is kept by the server's continuous archiving "
                    "and base backups (docs/operating.md)");
    }
    const std::string path = url.substr(7);
    // Ours, and migrated, before it is copied; the line that says who took
    // the copy, in the store and so in the copy too.
    store::open(url, false, options)->record_audit({clock_ms(), options.who, "backup", file});
    // The copy holds at least what the store held now, and maybe what
    // came while the copy began: a fence counts from now.
    const int64_t began = clock_ms();
    // The order before this matters: the audit line is committed first and so is in the copy, then
    // the time is taken, then the copying begins.
    backup_sqlite(path, file, options.timeout);
    try {
        const auto copy = store::open("sqlite:" + file, false, options);
        return copy->transaction([&] {
            // Written into the copy and not into the store it came from: a restored file thus says
            // from when it lacks changes, and fence() reads that time when it is given none.
            backup::mark_restore_point(*copy->db_, began);
            // The number of the last change that the copy holds; later changes have higher ones.
            return backup::count_of(*copy->db_).last;
        });
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
}

fence_outcome store::fence(std::optional<int64_t> since_ms, int64_t now_ms, std::optional<unsigned> per_minute,
                           const audit_entry& audit, const std::vector<journal_entry>& changes, bool changes_lost)
{
    // Replay, fence, audit line and changes line are one transaction. Any refusal below, even one
    // that comes after the replay, leaves the store as it was restored, so the command can be
    // given again with what was missing.
    return transaction([&] {
        // A time given by the caller wins over the one recorded in the copy.
        const std::optional<int64_t> since = since_ms ? since_ms : backup::restore_point(*db_);
        if (!since) {
            // The fence clears the copy's time: a second fence finds none.
            const std::vector<audit_entry> fenced = callers::audit_trail(*db_, {.action = "fence"});
            // Both branches refuse. The audit trail just decides which message fits: a copy that
            // was fenced before, or a store that did not come from a backup.
            if (!fenced.empty()) {
                input_error("the store was fenced already, at " + utc_time(fenced.back().at_ms) + " by " +
                            fenced.back().who + ", and holds no time of a copy since: a store is fenced once after "
                            "each restore; to fence it again, give --since the time of the copy it came from");
            }
            input_error("the store holds no time of a copy (it was not made by keyresp-admin backup): "
                        "give --since the time the copy was taken");
        }
        // The limit in force since the copy: the highest of what each
        // verifier had said when it was taken, what they said since, and
        // the operator's.
        const auto [in_copy, said_by] = limits::highest_unit_limit(*db_);
        const backup::replayed r = backup::replay(*db_, changes, *since);
        uint64_t highest = 0;
        std::string from;
        const auto consider = [&](uint64_t value, const std::string& what) {
            // Strictly greater, so that on a tie the source considered first is the one named.
            // With 30 in the copy, 30 in the changes and 60 from the operator the result is 60
            // from the option; with 60 in all three, the copy's verifier is named.
            if (value > highest) {
                highest = value;
                from = what;
            }
        };
        consider(in_copy, "the limit of verifier " + said_by + " in the copy");
        consider(r.highest_limit, "a verifier's limit in the changes since the copy");
        // An option that was not given counts as 0, which cannot raise the highest.
        consider(per_minute.value_or(0), "--unit-challenges-per-minute");
        if (highest == 0) {
            input_error("neither the store nor its changes file says what limit the verifiers had on a unit's "
                        "challenges (a copy from before they recorded it): give --unit-challenges-per-minute "
                        "their value, or more");
        }
        // With the changes gone, the replay cannot tell which unit numbers were given out after
        // the copy, so this step comes in before the fence.
        if (changes_lost) {
            backup::pass_unit_numbers_over(*db_);
        }
        fence_outcome out = backup::fence(*db_, *since, now_ms, highest);
        out.replayed = r.applied;
        out.per_minute_from = from;
        // Adds to the caller's audit entry what the fence was based on: the changes replayed, the
        // limit, and where that limit came from.
        const audit_entry line{audit.at_ms, audit.who, audit.action,
                               audit.subject + ": " + std::to_string(r.applied) + " changes replayed, " +
                                   std::to_string(highest) + " challenges a unit a minute (" + from + ")"};
        callers::write_audit(*db_, line);
        // What it passed over, for a restore of an older copy after this.
        journal_entry fenced;
        fenced.at_ms = now_ms;
        fenced.change = journal_change::fenced;
        fenced.records = out.records;
        fenced.per_minute = highest;
        journal({fenced}, line);
        return out;
    });
}

void store::record_unit_limit(const std::string& verifier, unsigned per_minute)
{
    if (schema_ < SCHEMA_CHANGES_COUNTED) {
        return;  // no table for it yet: a fence then asks for the limit
    }
    transaction([&] {
        const int64_t now = clock_ms();
        // The line is written just when the limits unit reports true. Its serial field holds the
        // verifier's name, not a unit's serial. fence() takes the highest limit found in such
        // lines into account, since the copy's own table cannot know what was said after it was
        // taken.
        if (limits::record_unit_limit(*db_, verifier, per_minute, now)) {
            journal({{.at_ms = now, .change = journal_change::limits, .serial = verifier, .unit_number = 0,
                      .records = 0, .token = {}, .reason = {}, .index_base = 0, .generation = 0, .from_ms = 0,
                      .per_minute = per_minute}});
        }
        return 0;
    });
}

uint64_t store::changes_counted()
{
    return backup::count_of(*db_).last;
}

uint64_t store::changes_counted_in_copy(const std::string& file, const store_options& options)
{
    // Opened directly and not through store::open(), so the copy's schema is not migrated by
    // asking for its count. The units table serves as the sign that the file is a store.
    const auto copy = open_sqlite(file, false, "units", options.timeout);
    // A copy from a schema without the counter has no such table, and 0 stands for that.
    if (copy->exec("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'changes_counted'").rows.empty()) {
        return 0;
    }
    return backup::count_of(*copy).last;
}

void store::ready()
{
    // A write that must reach the disk: an UPDATE that leaves the row as it
    // was writes nothing in SQLite (a full disk would look ready), so the
    // counter goes up and back down in one transaction, which commits a
    // changed page (and in PostgreSQL two row versions) and leaves the
    // value as it was.
    transaction([&] {
        // Other than one row affected means there is no fleet row, and the store is reported as
        // not ready although the statement itself worked.
        if (db_->exec("UPDATE fleet SET next_unit_number = next_unit_number + 1 WHERE id = 1").affected != 1) {
            store_failure(store_fault::failed, "the store holds no keyresp fleet");
        }
        // Before the commit, so no other connection sees the raised number.
        db_->exec("UPDATE fleet SET next_unit_number = next_unit_number - 1 WHERE id = 1");
        return 0;
    });
}

std::optional<unit_status> store::unit(const std::string& serial)
{
    return units::find(*db_, serial);
}

// Two answers in one: the outer value is missing when there is no such challenge, and the inner
// one when the challenge exists but no unit matches it.
std::optional<std::optional<std::string>> store::challenge_serial(const std::string& challenge_id)
{
    // A challenge may carry a unit's present number and that of its renewal, and either may find
    // the unit. LIMIT 1 keeps the inner query to the single value it may return; with no match it
    // gives NULL, so the row still shows that the challenge exists.
    const sql_result r = db_->exec(
        "SELECT (SELECT serial FROM units u WHERE u.unit_number IN (c.unit_number, c.renewal_number) LIMIT 1)"
        " FROM challenges c WHERE c.id = $1",
        {challenge_id});
    if (r.rows.empty()) {
        return std::nullopt;
    }
    return r.rows[0].at(0);
}

std::vector<unit_status> store::units_after(const std::string& after, int64_t limit)
{
    return units::page(*db_, after, limit);
}




void store::add_token(const token_row& t, int64_t now_ms, const std::optional<audit_entry>& audit)
{
    audited(*db_, audit, [&] {
        callers::add_token(*db_, t, now_ms);
        // The caller's token does not carry the time used here, so a copy is given now_ms and the
        // changes line agrees with what callers::add_token() was told.
        token_row added = t;
        added.created_at_ms = now_ms;
        journal({{.at_ms = now_ms, .change = journal_change::token_added, .serial = {}, .unit_number = 0,
                  .records = 0, .token = added, .reason = {}}},
                audit);
        return true;
    });
}

std::optional<token_row> store::token(const std::string& id)
{
    return callers::token(*db_, id);
}

bool store::unlock(const std::string& serial, const std::optional<audit_entry>& audit)
{
    return audited(*db_, audit, [&] {
        const bool changed = units::unlock(*db_, serial);
        // A unit that needed no unlocking gives false, and then neither a changes line nor an
        // audit line is written.
        if (changed) {
            journal({{.at_ms = clock_ms(), .change = journal_change::unlocked, .serial = serial, .unit_number = 0,
                      .records = 0, .token = {}, .reason = {}}},
                    audit);
        }
        return changed;
    });
}

bool store::retire(const std::string& serial, const std::optional<std::string>& reason,
                   const std::optional<audit_entry>& audit)
{
    return audited(*db_, audit, [&] {
        // Tells an unknown serial, which is an error, from a known unit whose state did not
        // change, which gives false.
        if (!units::find(*db_, serial)) {
            input_error("unit " + serial + " is not in the store");
        }
        const int64_t now = clock_ms();
        // The presence of a reason chooses the direction: with one the unit is retired, without
        // one it returns to service. An empty reason is still a reason and retires the unit. The
        // changes line below makes the same choice, so the two tests must stay alike.
        const bool changed = reason ? units::retire(*db_, serial, now, *reason) : units::return_to_service(*db_, serial);
        if (changed) {
            journal({{.at_ms = now, .change = reason ? journal_change::retired : journal_change::returned,
                      .serial = serial, .unit_number = 0, .records = 0, .token = {}, .reason = reason.value_or("")}},
                    audit);
        }
        return changed;
    });
}

std::vector<token_row> store::tokens()
{
    return callers::tokens(*db_);
}

bool store::revoke_token(const std::string& name, const std::optional<audit_entry>& audit)
{
    return audited(*db_, audit, [&] {
        // Looked up before the revocation, so the id does not depend on what revoking does to the
        // row.
        const std::optional<std::string> id = token_id_named(*db_, name);
        const bool changed = callers::revoke_token(*db_, name);
        if (changed) {
            // The line identifies the token by id and name; the other fields keep their defaults
            // and say nothing about it.
            token_row t;
            t.id = id.value_or("");
            t.name = name;
            journal({{.at_ms = clock_ms(), .change = journal_change::token_revoked, .serial = {}, .unit_number = 0,
                      .records = 0, .token = t, .reason = {}}},
                    audit);
        }
        return changed;
    });
}

bool store::set_token_expiry(const std::string& name, std::optional<int64_t> expires_at_ms,
                             const std::optional<audit_entry>& audit)
{
    return audited(*db_, audit, [&] {
        const bool changed = callers::set_token_expiry(*db_, name, expires_at_ms);
        if (changed) {
            token_row t;
            t.id = token_id_named(*db_, name).value_or("");
            t.name = name;
            // No value here is passed on as no value, both to the store and to the changes line,
            // and not turned into some time.
            t.expires_at_ms = expires_at_ms;
            journal({{.at_ms = clock_ms(), .change = journal_change::token_expires, .serial = {}, .unit_number = 0,
                      .records = 0, .token = t, .reason = {}}},
                    audit);
        }
        return changed;
    });
}

void store::record_audit(const audit_entry& e)
{
    // For an event that changes nothing else in the store, such as a backup being taken. The line
    // goes to the audit table alone, not to the changes file.
    transaction([&] {
        callers::write_audit(*db_, e);
        return 0;
    });
}

std::vector<audit_entry> store::audit_trail(const audit_filter& filter)
{
    return callers::audit_trail(*db_, filter);
}
