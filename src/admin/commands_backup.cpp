// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands for the store's life: a consistent copy of a SQLite store
// while verifiers serve, the fence a restored store needs before it judges
// again, and the migration of its schema to this release's, which no
// other command makes.
#include "admin/commands.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <string>

#include "admin/error.h"
#include "store/schema.h"
#include "store/store.h"

// Copies, migrates and fences a store, and trims its changes file. Each function binds its options
// to a struct held by shared_ptr and returns a lambda that shares it, so the options outlive the
// function and are filled in by the time the lambda runs. The commands meet in the numbering of
// changes: backup prints the number its copy holds, fence replays what a restored copy lacks
// beyond its own number, and changes --compact drops lines up to the number of the oldest copy
// kept. Compacting past that number would leave an older copy without the lines its fence needs.
command_run declare_backup(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string file;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("FILE", o->file, "The copy to make (a new file, mode 0600)")->required();
    return [o] {
        const uint64_t through = store::backup(o->store_url, o->file, store_settings());
        std::cout << "copy written to " << o->file << ", holding the changes numbered up to " << through << "\n";
        return ADMIN_OK;
    };
}

// Plans first in both modes, since the plan's versions and counts decide whether there is work and
// fill the message. A second run finds from equal to to, says so and still ends with ADMIN_OK.
command_run declare_migrate(CLI::App& c)
{
    struct options {
        std::string store_url;
        bool dry_run = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_flag("--dry-run", o->dry_run,
               "Say what the migration would do and, for a SQLite store, how long it takes on a copy of it; change "
               "nothing");
    return [o] {
        const store::migration_plan plan = store::plan_migration(o->store_url, o->dry_run, store_settings());
        if (plan.from == 0) {
            input_error("the store holds no keyresp fleet (a store is made by provision or import)");
        }
        // The store's schema is ahead of this program's, so there is no step forward to make; this
        // must be settled before the messages below, which speak of going from the lower number to
        // the higher.
        if (plan.from > plan.to) {
            schema::refuse_newer(plan.from);
        }
        if (plan.from == plan.to) {
            std::cout << "schema " << plan.to << ": nothing to migrate\n";
            return ADMIN_OK;
        }
        const std::string what = "schema " + std::to_string(plan.from) + " to " + std::to_string(plan.to) + ", " +
                                 std::to_string(plan.units) + " units and " + std::to_string(plan.challenges) +
                                 " challenges, in one transaction";
        if (o->dry_run) {
            std::cout << "would migrate " << what;
            // The time is optional in the plan. With it the operator reads a measured duration, to
            // one decimal; without it, a warning about locks.
            if (plan.seconds_on_a_copy) {
                std::cout << "; on a copy of this store it took " << std::fixed << std::setprecision(1)
                          << *plan.seconds_on_a_copy << " s";
            } else {
                std::cout << "; verifiers' requests wait for its locks meanwhile";
            }
            std::cout << "; nothing changed\n";
            return ADMIN_OK;
        }
        // store_settings() is a const reference, so the flag is set on a copy, and the process's
        // shared settings stay without it. Opening with migrate set is what does the work; the
        // opened store is not used further.
        store_options settings = store_settings();
        settings.migrate = true;
        store::open(o->store_url, false, settings);
        std::cout << "migrated " << what << "\n";
        return ADMIN_OK;
    };
}

// Collects the changes that the restored copy lacks from one or more files, then hands them to the
// store's fence() in a single call together with the audit line. Everything that can be refused
// from the options or the files is refused before that call.
command_run declare_fence(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string since;
        std::optional<unsigned> per_minute;
        std::vector<std::string> replay;
        bool without_changes = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--replay", o->replay,
                 "Another changes file to replay as well (each machine's that changed a PostgreSQL store); repeat");
    c.add_flag("--without-changes", o->without_changes,
               "Fence although the store's changes file is lost: unit numbers move on by 2^32, and what else changed "
               "since the copy stays undone (docs/security.md)");
    c.add_option("--since", o->since,
                 "When the restored copy was taken, as UTC (2027-06-30T00:00:00Z); default: the time the copy holds");
    c.add_option("--unit-challenges-per-minute", o->per_minute,
                 "A limit on one unit's challenges a minute to count with when it is higher than every one the "
                 "verifiers recorded (needed for a copy from before they recorded theirs)")
        ->check(CLI::Range(1u, 100000u));
    return [o] {
        // Stays empty when --since is not given, which leaves the choice of time to the store. A
        // text that does not parse ends the run before the store is opened.
        std::optional<int64_t> since;
        if (!o->since.empty()) {
            since = parse_utc_time(o->since);
            if (!since) {
                input_error("--since is a UTC time: 2027-06-30T00:00:00Z");
            }
        }
        // Read once, so that the fence and its audit line bear the same time.
        const int64_t now = clock_ms();
        const auto st = store::open(o->store_url, false, store_settings());
        std::vector<std::string> files = o->replay;
        // The store's own file goes in front of those given with --replay. --without-changes
        // leaves out only the store's own file: files named with --replay are still read.
        if (!st->changes_file().empty() && !o->without_changes) {
            files.insert(files.begin(), st->changes_file());
        }
        if (files.empty() && !o->without_changes) {
            input_error("no changes file to replay: name the store's with --changes (or others with --replay), or "
                        "fence --without-changes");
        }
        // Only what the copy may lack is held: a file the oldest copy kept
        // compacts is still read a line at a time. Unnumbered lines came
        // before the count began.
        const uint64_t held = st->changes_counted();
        std::vector<journal_entry> changes;
        for (const std::string& f : files) {
            const std::vector<journal_entry> more =
                journal::read(f, [held](const journal_entry& e) { return e.seq == 0 || e.seq > held; });
            // Entries are joined file after file, in the order of `files`; they are neither sorted
            // nor rid of duplicates here.
            changes.insert(changes.end(), more.begin(), more.end());
        }
        const fence_outcome out =
            st->fence(since, now, o->per_minute, {now, operator_name(), "fence", "all units"}, changes,
                      o->without_changes);
        std::cout << out.replayed << " changes since the copy replayed, " << out.units << " units moved on by up to "
                  << out.records << " records (" << out.per_minute << " challenges a unit a minute, "
                  << out.per_minute_from << "), " << out.challenges << " open challenges closed\n";
        return ADMIN_OK;
    };
}

// Without --compact this only reports: the store's count and the number of lines in its file. With
// it, the file is shortened up to a number that comes from exactly one of two options.
command_run declare_changes(CLI::App& c)
{
    struct options {
        std::string store_url;
        bool compact = false;
        std::optional<uint64_t> through;
        std::string oldest_copy;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_flag("--compact", o->compact,
               "Drop the lines that the oldest copy kept holds already (its number: --through, or --oldest-copy)");
    c.add_option("--through", o->through, "The count of changes the oldest copy kept holds (backup prints it)");
    c.add_option("--oldest-copy", o->oldest_copy, "The oldest SQLite copy kept, whose count is read from it");
    return [o] {
        const auto st = store::open(o->store_url, false, store_settings());
        if (st->changes_file().empty()) {
            input_error("the store has no changes file: name it with --changes");
        }
        if (!o->compact) {
            uint64_t lines = 0;
            // The filter does the counting. The comma expression adds one and then yields false,
            // so no entry is kept, and a long file is counted without holding its entries in
            // memory.
            journal::read(st->changes_file(), [&lines](const journal_entry&) { return ++lines, false; });
            std::cout << "the store holds the changes numbered up to " << st->changes_counted() << "; "
                      << st->changes_file() << " holds " << lines << " lines\n";
            return ADMIN_OK;
        }
        // True when both options are given or neither is: has_value() and "not empty" are then
        // equal. Exactly one of them passes.
        if (o->through.has_value() == !o->oldest_copy.empty()) {
            input_error("--compact needs the oldest copy kept: --through N or --oldest-copy FILE");
        }
        // The 0 stands only until the next step: without --through, the test above has made sure
        // that --oldest-copy is there to replace it.
        uint64_t through = o->through.value_or(0);
        if (!o->oldest_copy.empty()) {
            through = store::changes_counted_in_copy(o->oldest_copy, store_settings());
        }
        // A copy cannot hold changes its store has not counted yet: 620 against a store at 500
        // means the wrong file or a mistyped number. Equal counts pass, as for a copy made just
        // now. The test must come before compact(), which drops lines on the strength of this
        // number.
        if (through > st->changes_counted()) {
            input_error("the copy holds changes up to " + std::to_string(through) + ", more than the store (" +
                        std::to_string(st->changes_counted()) + "): it is no copy of this store");
        }
        const journal::compacted out = journal::compact(st->changes_file(), through);
        // Recorded after compacting because the line states how many were dropped; if compact()
        // throws, no audit line claims that it was done.
        st->record_audit({clock_ms(), operator_name(), "changes-compact",
                          "through " + std::to_string(through) + ": " + std::to_string(out.dropped) + " lines dropped"});
        std::cout << out.dropped << " lines dropped (held by every copy up to change " << through << "), "
                  << out.kept << " kept\n";
        return ADMIN_OK;
    };
}
