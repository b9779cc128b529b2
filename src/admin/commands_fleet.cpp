// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Subcommands that keep the fleet: its units in the store (made,
// imported) and the challenges it forgets.
#include "admin/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "admin/error.h"
#include "admin/operator.h"
#include "admin/progress.h"
#include "admin/records.h"
#include "codec/formats.h"
#include "custody/fleet_source.h"
#include "files/files.h"
#include "fleet/fleet.h"
#include "store/store.h"

// Run on a serial before it goes into a store call or a file name; key_file_paths builds
// SERIAL.bin from it.
void check_serial(const std::string& serial)
{
    if (!plain_name(serial)) {
        input_error("a serial is 1 to 64 letters, digits and ._:- characters");
    }
}

namespace {

// A process runs one command: its store's options are the process's, and
// so is the person its changes are audited as.
store_options admin_options;
// Stays nullopt when --operator is not given; operator_name passes it on either way.
std::optional<std::string> admin_operator;

}  // namespace

void add_store(CLI::App& c, std::string& url)
{
    c.add_option("--store", url, "The fleet's store: sqlite:PATH or postgresql://...")->required();
    add_store_settings(c);
}

// The options write to the process-wide variables above, not to a command's own struct. Several
// subcommands can declare them because one process runs one command.
void add_store_settings(CLI::App& c)
{
    c.add_option("--changes", admin_options.changes,
                 "The store's changes file, which a fence after a restore replays (default: the SQLite file's name "
                 "with .changes; none for PostgreSQL)");
    c.add_option("--operator", admin_operator,
                 "Who says they make the change: the audit trail names it beside the user who logged in (whoever "
                 "sudo or runuser made this process), as NAME (login USER)")
        ->check([](const std::string& name) {
            // CLI11 takes an empty string from a validator as success and any other text as the
            // error to show.
            return plain_name(name) ? std::string() : "--operator is 1 to 64 letters, digits and ._:- characters";
        });
}

// Called from a catch block when a batch fails, before the exception goes on. It removes the files
// of that batch alone: with from 200 and written 3, paths 200, 201 and 202. Earlier batches are
// registered and keep theirs. The caller must count a file in written only once it is complete.
void undo_batch(const std::vector<std::string>& paths, size_t from, size_t written,
                const std::vector<std::string>& serials, const char* done, progress& shown)
{
    // A file whose unit the store does not know answers nothing.
    for (size_t i = 0; i < written; i++) {
        unlink(paths[from + i].c_str());
    }
    shown.finish();
    // With from at 0 no batch was finished, so there is no earlier unit to tell of. Otherwise
    // serials[from] is the first unit not done, where a new run can begin.
    if (from > 0) {
        std::cerr << "keyresp-admin: the " << from << " units listed above are " << done << "; from "
                  << serials[from] << " on, none is\n";
    }
}

std::string operator_name()
{
    return audited_person(this_process(admin_operator));
}

// The operator is filled in here, at each call, because --operator has no value until the command
// line is parsed. Call it from the running command, not while declaring options. The result refers
// to the shared variable, not to a copy.
const store_options& store_settings()
{
    admin_options.who = operator_name();
    return admin_options;
}

// Joins the --serial values, first and in their order, with the lines of the list. Order matters
// to the callers, which pair serials with paths and unit numbers by index. Duplicates are kept.
std::vector<std::string> serials_given(const std::vector<std::string>& given, const std::string& list,
                                       const std::string& what)
{
    std::vector<std::string> serials = given;
    if (!list.empty()) {
        std::ifstream file;
        if (list != "-") {
            file.open(list);
            if (!file) {
                input_error(list + ": " + std::strerror(errno));
            }
        }
        // The file object is declared outside the inner if so that it outlives this reference; for
        // \"-\" it is never opened and standard input is read instead.
        std::istream& in = list == "-" ? std::cin : file;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                serials.push_back(line);
            }
        }
    }
    // This also catches a list that holds nothing but empty lines, since those are skipped above.
    if (serials.empty()) {
        input_error("no serial to " + what + ": give --serial or --serials");
    }
    // The whole list is checked before the caller gets it, so one bad name stops the command
    // before it writes files or opens the store.
    for (const std::string& s : serials) {
        check_serial(s);
    }
    return serials;
}

// Gives one path for each serial, at the same index. The callers run it before they open the key
// or the store, so that a wrong option or an existing file costs nothing.
std::vector<std::string> key_file_paths(const std::vector<std::string>& serials, const std::string& output,
                                        const std::string& folder, uint32_t count, bool force)
{
    // The first test is true when both or neither are given. The second keeps several units from
    // being written to the same OUTPUT.
    if (output.empty() == folder.empty() || (!output.empty() && serials.size() != 1)) {
        input_error("give OUTPUT for one unit, or --folder for any number");
    }
    // Renewal does not make --count required, so a count left out arrives as 0 and is refused
    // here.
    if (count < KEY_RECORD_MIN_COUNT || count > KEY_RECORD_MAX_COUNT) {
        input_error("--count must be 1,024 to 419,430");
    }
    std::vector<std::string> paths;
    for (const std::string& serial : serials) {
        paths.push_back(output.empty() ? folder + "/" + serial + ".bin" : output);
        // Each path is looked at before the first file is written, so a file in the way of the
        // last unit does not stop a run halfway.
        if (!force) {
            refuse_existing(paths.back());
        }
    }
    return paths;
}

void add_serials(CLI::App& c, std::vector<std::string>& serials)
{
    // Each --serial takes exactly one value and repeats add up. Without these limits CLI11 would
    // let a vector option swallow the words after it, such as OUTPUT.
    c.add_option("--serial", serials, "A unit's serial (again for more units)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
}

void add_fleet_key(CLI::App& c, std::string& path)
{
    c.add_option("--fleet-key", path,
                 "The fleet key file (made by fleet-key), or the pkcs11: URI of the token that holds its keys")
        ->required();
}

namespace {

// Challenges a prune deletes in one transaction: the store's writer is
// never held for the whole backlog.
constexpr int64_t PRUNE_BATCH = 10000;

}  // namespace

command_run declare_provision(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string fleet_key;
        std::vector<std::string> serials;
        std::string serial_list;
        uint32_t count = 0;
        std::string output;
        std::string folder;
        bool force = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    add_fleet_key(c, o->fleet_key);
    add_serials(c, o->serials);
    c.add_option("--serials", o->serial_list, "A file of serials, one a line (-: standard input)");
    c.add_option("--count", o->count, "Number of records a unit, 1,024 to 419,430")->required();
    c.add_option("--folder", o->folder, "The folder to write each unit's key-record file in, as SERIAL.bin");
    c.add_option("OUTPUT", o->output, "The key-record file to write, for one unit");
    c.add_flag("--force", o->force, "Provision existing serials anew (their old records fail) and replace their files");
    return [o] {
        const std::vector<std::string> serials = serials_given(o->serials, o->serial_list, "provision");
        const std::vector<std::string> paths = key_file_paths(serials, o->output, o->folder, o->count, o->force);
        const fleet f = fleet_source(o->fleet_key).open();
        const auto st = store::open(o->store_url, true, store_settings());
        st->bind_fleet(f, true);
        // Numbers first, for every serial in one short transaction (a
        // serial that exists is refused before anything is written); then
        // a batch's files, then its units in one transaction, then its
        // lines. A crash in between leaves numbers that nobody uses, never
        // one used twice.
        const std::vector<uint64_t> numbers = st->reserve_unit_numbers(serials, o->force);
        // Progress goes to standard error, so standard output holds just the lines of finished
        // units.
        progress shown("provision", "units", serials.size(), progress::on_terminal(false), std::cerr);
        // Serials are taken in steps of UNITS_A_TRANSACTION, and min cuts the last step short:
        // with steps of 100, 250 serials make 0 to 100, 100 to 200 and 200 to 250. The indexes run
        // over the whole list, so paths, numbers and serials stay in step.
        for (size_t from = 0; from < serials.size(); from += UNITS_A_TRANSACTION) {
            const size_t to = std::min(serials.size(), from + UNITS_A_TRANSACTION);
            std::vector<new_unit> units;
            try {
                for (size_t i = from; i < to; i++) {
                    write_new_file(paths[i], f.key_file(numbers[i], o->count), o->force);
                    // Added only after the file is written, so that units.size() is the number of
                    // files undo_batch has to remove.
                    units.push_back({serials[i], numbers[i], o->count});
                    shown.step();
                }
                // Registered only once the batch's files are all written: the store then never
                // names a unit of this batch whose file was not made.
                st->register_units(units, o->force, operator_name());
            } catch (...) {
                undo_batch(paths, from, units.size(), serials, "provisioned", shown);
                throw;
            }
            shown.clear();
            // Printed after the transaction, so a unit is listed only when it is registered;
            // undo_batch's \"listed above\" relies on this.
            for (size_t i = from; i < to; i++) {
                std::cout << "unit " << serials[i] << ": " << o->count << " records written to " << paths[i] << "\n";
            }
            std::cout.flush();
        }
        return ADMIN_OK;
    };
}

command_run declare_import(CLI::App& c)
{
    struct options {
        std::string store_url;
        std::string fleet_key;
        std::string serial;
        std::string key_file;
        bool force = false;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    add_fleet_key(c, o->fleet_key);
    c.add_option("--serial", o->serial, "The unit's serial")->required();
    c.add_option("KEYFILE", o->key_file, "The unit's key-record file")->required();
    c.add_flag("--force", o->force, "Import over an existing serial (its old records fail)");
    return [o] {
        check_serial(o->serial);
        // The file is read before the key and the store are opened, so one that cannot be read
        // stops the import early.
        const byte_string file = read_key_file(o->key_file);
        const fleet f = fleet_source(o->fleet_key).open();
        const auto st = store::open(o->store_url, true, store_settings());
        st->bind_fleet(f, true);
        progress shown("import", "records", file.size() / KEY_RECORD_SIZE, progress::on_terminal(false), std::cerr);
        uint32_t before = 0;
        // The callback is given a running total while step takes an increase: totals of 1000 and
        // then 2500 become steps of 1000 and 1500.
        const unit_status u = st->import_unit(f, o->serial, file, o->force, operator_name(), [&](uint32_t done) {
            shown.step(done - before);
            before = done;
        });
        shown.finish();
        std::cout << "unit " << u.serial << ": " << u.records << " records imported from " << o->key_file << "\n";
        return ADMIN_OK;
    };
}

command_run declare_prune(CLI::App& c)
{
    struct options {
        std::string store_url;
        int64_t older_than_s = 86400;
    };
    auto o = std::make_shared<options>();
    add_store(c, o->store_url);
    c.add_option("--older-than", o->older_than_s, "Seconds since expiry (default 86400)")
        ->check(CLI::Range(int64_t{0}, int64_t{10} * 365 * 86400));
    return [o] {
        const auto st = store::open(o->store_url, false, store_settings());
        // The option is in seconds and the clock in milliseconds: the default 86400 puts the cut
        // 86,400,000 ms back. It is taken once, so that challenges expiring during the run do not
        // prolong it.
        const int64_t cut = clock_ms() - o->older_than_s * 1000;
        int64_t gone = 0;
        // A full batch means there may be more, a shorter one ends the loop. A backlog of 25,000
        // goes as 10,000, 10,000 and 5,000; one of exactly 20,000 needs a third call that deletes
        // 0. Starting at PRUNE_BATCH gets the first call made.
        for (int64_t batch = PRUNE_BATCH; batch == PRUNE_BATCH;) {
            batch = st->prune_challenges(cut, PRUNE_BATCH, operator_name());
            gone += batch;
        }
        std::cout << gone << " challenges forgotten\n";
        return ADMIN_OK;
    };
}
